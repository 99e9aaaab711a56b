#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/runtime.h"
#include "p2p/websocket/transport.h"
#include "transport/detail/diagnostics.h"
#include "transport/detail/task.h"

namespace zelk::transport::node {

namespace asio = boost::asio;

namespace {

using StartResult = Result<NodeHandle>;

asio::awaitable<void> bootstrap_dial(p2p::Host host, p2p::Multiaddr addr) {
  auto op = host.dial(addr);
  auto r = co_await std::move(op);
  if (!r)
    detail::warn("[transport] bootstrap dial " + addr.to_string() +
                 " failed: " + r.error().message());
}

asio::awaitable<std::optional<StartResult>> start_on_strand(asio::any_io_executor strand,
                                                            NodeConfig config) {
  // 1. identity
  p2p::Keypair keypair = config.keypair ? *config.keypair : p2p::Keypair::generate();
  // 2. TCP with Noise and Yamux: the host's own transport.
  p2p::HostConfig hc;
  hc.keypair = keypair;
  hc.idle_timeout = std::chrono::seconds(60);
  hc.connect_timeout = std::chrono::seconds(10);
  hc.listen_backlog = 1024;
  p2p::Host host(strand, hc);
  const p2p::PeerId peer_id = host.local_peer_id();
  // 3. WebSocket, without a TLS identity of our own.
  auto ws = p2p::websocket::make_transport(strand);
  if (!ws) {
    host.stop();
    co_return StartResult(std::move(ws).error().context("websocket transport"));
  }
  host.add_transport(std::move(*ws));
  // 4. relay client, with hole punching (in the behaviour)
  std::unique_ptr<p2p::relay::Client> relay_client;
  if (config.enable_relay_client) relay_client = std::make_unique<p2p::relay::Client>(host);
  // 5, 6. behaviour and swarm
  detail::Swarm swarm{host, detail::build_behaviour(host, std::move(relay_client), config), {}, 1};
  // 7. listen
  for (const auto& addr : config.listen_addrs) {
    auto op = host.listen(addr);
    auto bound = co_await std::move(op);
    if (!bound) {
      host.stop();
      co_return StartResult(std::move(bound).error().context("listen_on " + addr.to_string()));
    }
    swarm.listeners.push_back({swarm.next_listener_id++, std::move(*bound)});
  }
  // 8. bootstrap dials: started, not awaited
  for (const auto& addr : config.bootstrap_peers)
    asio::co_spawn(strand, bootstrap_dial(host, addr), asio::detached);
  // 9. channels and shared state
  auto events = std::make_shared<EventBox>(kEventCapacity);
  auto commands = std::make_shared<CommandBox>(kCommandBoxCapacity);
  auto pipes = std::make_shared<pipe_phase::PipeTable>();
  auto finished = std::make_shared<FinishedBox>(1);
  auto stream_impl = std::make_shared<StreamControl::Impl>();
  stream_impl->host = host.weak();
  stream_impl->strand = strand;
  // 10. the transport task
  auto task = std::make_shared<detail::Task>(std::move(swarm), config.bootstrap_peers,
                                             config.relay_addrs, events, commands, pipes, finished);
  asio::co_spawn(strand, task->run(), asio::detached);
  // 11.
  detail::info("[transport] node started, peerId = " + peer_id.to_string());
  auto impl = std::make_unique<NodeHandle::Impl>(
      EventReceiver(std::make_shared<EventReceiver::Impl>(events)), commands,
      StreamControl(stream_impl), pipes, peer_id, strand, finished, task);
  co_return StartResult(NodeHandle(std::move(impl)));
}

}  // namespace

asio::awaitable<Result<NodeHandle>> NodeHandle::start(asio::any_io_executor ex, NodeConfig config) {
  // The node's own strand keeps its work apart from other threads. A loop of the runtime is
  // run by one thread already: there the loop itself serves, and the node's callers on that
  // loop (the agent runtime's tasks) reach the host without a post, as the host's answers reach
  // them.
  // Elsewhere a strand: over the loop's own executor type when `ex` is one, so that the strand
  // fits inside an any_io_executor and the copies every awaited operation, timer and work
  // guard make of it allocate nothing (a strand over an any_io_executor does not fit, and
  // each copy went to the heap).
  asio::any_io_executor strand = ex;
  if (!net::is_runtime_loop(ex)) {
    if (const auto* loop = ex.target<asio::io_context::executor_type>())
      strand = asio::make_strand(*loop);
    else
      strand = asio::make_strand(ex);
  }
  auto op = asio::co_spawn(strand, start_on_strand(strand, std::move(config)), asio::use_awaitable);
  auto r = co_await std::move(op);
  co_return std::move(*r);
}

}  // namespace zelk::transport::node
