// The road of `zelk call` without a daemon: a short-lived node of this process dials the
// peer and sends one task request.
#include <chrono>
#include <cstdio>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/node.h"
#include "cli/cmds/call.h"
#include "codec/codec.h"
#include "core/uuid.h"
#include "p2p/multiaddr.h"
#include "protocol/agent_request.h"
#include "protocol/agent_response.h"
#include "protocol/failure_kind.h"
#include "transport/node_handle.h"

namespace zelk::cli::cmds::call {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

void print_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed at once, so the peer id line shows before the dial and the long wait, even when stdout
  // is a pipe and therefore fully buffered.
  std::fflush(stdout);
}

// The peer id of the last /p2p/ component (for a relay circuit, the final peer).
std::optional<p2p::PeerId> last_peer_id(const p2p::Multiaddr& addr) {
  // Overwritten by each later match, so /p2p/A/p2p-circuit/p2p/B yields B, the peer that has to
  // answer, and not the relay A. A component whose bytes do not form a peer id is passed over.
  std::optional<p2p::PeerId> found;
  for (const auto& c : addr.components()) {
    if (c.protocol != p2p::Protocol::p2p) continue;
    auto id = p2p::PeerId::from_bytes(c.value);
    if (id) found = std::move(*id);
  }
  return found;
}

// Carries the whole Result through the race with the timer, so that the variant's index says which
// side finished and the Result separately says whether the request succeeded.
struct Answered {
  Result<protocol::AgentResponse> response;
};

asio::awaitable<Answered> ask(std::shared_ptr<transport::node::NodeHandle> transport,
                              p2p::PeerId target, protocol::AgentRequest request) {
  auto sending = transport->send_agent_request(target, std::move(request));
  Result<protocol::AgentResponse> response = co_await std::move(sending);
  // Runs after success and failure alike, and its own result is dropped: it cannot change the
  // answer already held in response. It still counts against the caller's time limit, since ask is
  // raced as a whole.
  auto marking = transport->mark_sticky(target);
  (void)co_await std::move(marking);
  co_return Answered{std::move(response)};
}

asio::awaitable<void> sleep_for(std::chrono::seconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_after(d);
  boost::system::error_code ec;
  // The error code is received and ignored, so a timer cancelled because the answer came first
  // ends this coroutine quietly and does not throw.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The reference parameters must outlive the coroutine. They do, because run_ephemeral keeps the
// objects in its own frame and awaits this call to its end.
asio::awaitable<Result<void>> call_through(agent::node::AgentNode& node, const p2p::Multiaddr& addr,
                                           const p2p::PeerId& target, const std::string& cap,
                                           json input, std::uint64_t timeout_secs) {
  using namespace asio::experimental::awaitable_operators;
  const auto& state = node.state();
  print_out("client peerId: " + state->local_peer_text + "\n");
  auto dialing = state->transport->dial(addr);
  Result<void> dialed = co_await std::move(dialing);
  if (!dialed) co_return std::move(dialed).error();
  // This pause comes before the timer below is created, so it is not taken from timeout_secs;
  // neither is the dial.
  co_await sleep_for(std::chrono::seconds(2));

  protocol::TaskRequest req;
  req.task_id = uuid::v4();
  req.capability = cap;
  req.input = std::move(input);
  if (state->reverse_attachments)
    req.protocol_features.emplace_back(protocol::kFeatureAttachmentsRecv);
  protocol::AgentRequest request{std::move(req)};

  // The cap of 2^32 seconds keeps the timer arithmetic in range: about 4.3e18 nanoseconds still
  // fit in a signed 64-bit count, which ends near 9.2e18, whereas a huge timeout_secs would
  // overflow.
  const auto limit = std::chrono::seconds(std::min<std::uint64_t>(timeout_secs, 1ull << 32));
  auto asking = ask(state->transport, target, std::move(request));
  auto timing = sleep_for(limit);
  // The operator finishes with the first side to succeed and cancels the other. Index 0 is the
  // answer, index 1 the expired timer.
  std::variant<Answered, std::monostate> raced = co_await (std::move(asking) || std::move(timing));
  if (raced.index() == 1) co_return Error("call timeout (" + std::to_string(timeout_secs) + "s)");
  Result<protocol::AgentResponse>& response = std::get<0>(raced).response;
  if (!response) co_return std::move(response).error();

  if (auto* done = std::get_if<protocol::TaskCompleted>(&*response)) {
    print_out("\n=== result ===\n" + done->result.dump(2) + "\n=== summary ===\n" + done->summary +
              "\n");
    co_return ok();
  }
  if (auto* failed = std::get_if<protocol::TaskFailed>(&*response)) {
    protocol::print_version_mismatch_hint(failed->error, target);
    co_return Error("task failed: " + failed->error);
  }
  co_return protocol::unexpected_response(*response);
}

}  // namespace

asio::awaitable<Result<void>> run_ephemeral(std::string peer, std::string cap, std::string input,
                                            std::uint64_t timeout_secs) {
  // Address and input are checked before a node exists, so a typing mistake is reported without
  // opening a socket.
  auto addr = p2p::Multiaddr::parse(peer);
  if (!addr) co_return std::move(addr).error().context("parse --peer multiaddr");
  std::optional<p2p::PeerId> target = last_peer_id(*addr);
  if (!target) co_return Error("multiaddr must contain /p2p/<peer-id> suffix");
  json value = json::parse(input, nullptr, false);
  if (value.is_discarded()) {
    try {
      // The first parse ran without exceptions and gives no reason for the failure. Parsing the
      // same text again makes the library throw, and its message with the position goes to the
      // user.
      const json reparsed = json::parse(input);  // throws the parser's own message
    } catch (const json::parse_error& e) {
      co_return Error(e.what()).context("parse --input JSON");
    }
    co_return Error("invalid JSON").context("parse --input JSON");
  }

  transport::node::NodeConfig config;
  // Port 0 lets the system choose a free port, so this node does not collide with another one on
  // the same machine.
  config.listen_addrs = {p2p::Multiaddr::parse("/ip4/0.0.0.0/tcp/0").value()};
  config.dht_server = false;
  auto ex = co_await asio::this_coro::executor;
  auto starting = agent::node::AgentNode::start(ex, std::move(config));
  Result<agent::node::AgentNode> started = co_await std::move(starting);
  if (!started) co_return std::move(started).error();
  agent::node::AgentNode node = std::move(*started);
  auto calling = call_through(node, *addr, *target, cap, std::move(value), timeout_secs);
  // The outcome is kept aside until the node is shut down, so a failed dial, a timeout or a failed
  // task still goes through the shutdown. The node is moved into it and must not be used
  // afterwards.
  Result<void> outcome = co_await std::move(calling);
  auto stopping = agent::node::AgentNode::shutdown(std::move(node));
  co_await std::move(stopping);
  co_return outcome;
}

}  // namespace zelk::cli::cmds::call
