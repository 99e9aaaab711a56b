#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "net/byte_stream.h"
#include "p2p/multiaddr.h"
#include "p2p/peer_id.h"
#include "transport/node_command.h"
#include "transport/node_config.h"
#include "transport/node_event.h"
#include "transport/pipe_phase.h"
#include "transport/relay_status.h"

// The way into a running transport node. The transport task alone owns the swarm; everything
// else reaches it through a NodeHandle, whose operations queue NodeCommands on a bounded
// channel (32) and wait for one-shot replies, and hears from it through the bounded event
// channel (64).
//
// Every operation is a coroutine that may be awaited from any executor and any thread (a
// plain thread can run one with co_spawn and use_future). None sets a time limit: callers
// race them against their own timers (the waits support cancellation).
namespace zelk::transport::node {

inline constexpr std::size_t kCommandCapacity = 32;
inline constexpr std::size_t kEventCapacity = 64;
inline constexpr std::string_view kStreamProtocol = "/zelk/stream/1.0.0";

// The receiving end of the event channel. Dropping it makes the transport task discard its
// events instead of waiting for room.
class EventReceiver {
 public:
  struct Impl;
  EventReceiver();  // a closed placeholder
  explicit EventReceiver(std::shared_ptr<Impl> impl);
  EventReceiver(EventReceiver&&) noexcept;
  EventReceiver& operator=(EventReceiver&&) noexcept;
  ~EventReceiver();

  // The next event; nothing once the transport task has ended (or on a placeholder).
  boost::asio::awaitable<std::optional<NodeEvent>> recv();

  // Taking events where they lie in the channel, for a receiver that handles them in place:
  // the event at the head, or nothing while none is queued (or on a placeholder). It stays
  // in the channel, counting against its bound, and valid until pop().
  NodeEvent* front();
  // Destroys the event at the head, making room for the transport task.
  void pop();
  // pop(), then front(): the next event in place, or nothing while none is queued.
  NodeEvent* next();
  // Waits until an event is queued (true), or the transport task has ended and every event
  // was taken (false; at once on a placeholder).
  boost::asio::awaitable<bool> ready();
  // Whether an agent request that comes while this receiver waits in ready() on the thread
  // that reads it is handed over there and then, inside the transport's read (its answer can
  // then leave with the stream's acceptance), rather than a round of the loop later. Yes
  // until said otherwise; a receiver that handles several requests a turn says no.
  void take_requests_at_once(bool yes);

 private:
  std::shared_ptr<Impl> impl_;
};

// Streams the peers opened to us for one protocol, in arrival order.
class IncomingStreams {
 public:
  struct Impl;
  explicit IncomingStreams(std::shared_ptr<Impl> impl);
  IncomingStreams(IncomingStreams&&) noexcept;
  IncomingStreams& operator=(IncomingStreams&&) noexcept;
  ~IncomingStreams();

  struct Stream {
    std::unique_ptr<net::ByteStream> stream;
    p2p::PeerId peer;
  };
  // The next stream; fails once the node has stopped.
  boost::asio::awaitable<Result<Stream>> next();

 private:
  std::shared_ptr<Impl> impl_;
};

// The raw-stream layer of the swarm. Copies are cheap and independent; streams it hands out
// may be used from any executor (one reader and one writer at a time).
class StreamControl {
 public:
  struct Impl;
  explicit StreamControl(std::shared_ptr<Impl> impl);

  // Opens an outbound stream for `protocol`; errors are the layer's own texts.
  boost::asio::awaitable<Result<std::unique_ptr<net::ByteStream>>> open(p2p::PeerId peer,
                                                                        std::string protocol) const;
  // Takes the streams peers open for `protocol` (once per protocol).
  boost::asio::awaitable<Result<IncomingStreams>> accept(std::string protocol) const;

 private:
  std::shared_ptr<Impl> impl_;
};

class AgentExchange;

class NodeHandle {
 public:
  struct Impl;

  // Builds the swarm from the settings, listens, dials the bootstrap peers and spawns the
  // transport task on a strand of `ex`. Fails with "tcp transport", "websocket transport",
  // "relay client" or "listen_on <addr>" as context.
  static boost::asio::awaitable<Result<NodeHandle>> start(boost::asio::any_io_executor ex,
                                                          NodeConfig config);

  explicit NodeHandle(std::unique_ptr<Impl> impl);
  NodeHandle(NodeHandle&&) noexcept;
  NodeHandle& operator=(NodeHandle&&) noexcept;
  // The last handle gone closes the command channel: the task handles what is queued, then
  // ends.
  ~NodeHandle();

  const p2p::PeerId& local_peer_id() const;
  // The live event receiver, leaving a closed placeholder behind.
  EventReceiver take_events();
  EventReceiver& events();
  StreamControl streams() const;
  const std::shared_ptr<pipe_phase::PipeTable>& pipes() const;
  // The strand the transport task runs on.
  boost::asio::any_io_executor executor() const;

  boost::asio::awaitable<Result<void>> dial(p2p::Multiaddr addr) const;
  // Dials like `dial`, then waits until that dial has ended (the connection is up, or the
  // dial failed, which is only logged) or `limit` has passed; a peer already connected is
  // ready at once. Fails only when the command cannot be queued.
  boost::asio::awaitable<Result<void>> dial_and_settle(p2p::Multiaddr addr,
                                                       std::chrono::milliseconds limit) const;
  boost::asio::awaitable<Result<void>> mark_sticky(p2p::PeerId peer) const;
  boost::asio::awaitable<Result<void>> add_external_address(p2p::Multiaddr addr) const;
  boost::asio::awaitable<Result<std::vector<p2p::Multiaddr>>> get_listen_addrs() const;
  boost::asio::awaitable<Result<std::vector<RelayStatusEntry>>> get_relay_status() const;
  boost::asio::awaitable<Result<std::vector<p2p::PeerId>>> get_connected_peers() const;
  // Whether `peer` is among get_connected_peers() as the task would answer now, without
  // queueing a command: false once the task has ended, as the command's failure reads.
  bool is_connected(const p2p::PeerId& peer) const;
  boost::asio::awaitable<Result<void>> subscribe(std::string_view topic) const;
  boost::asio::awaitable<Result<void>> publish(std::string_view topic, Bytes data) const;
  boost::asio::awaitable<Result<std::optional<Bytes>>> dht_get_distributed(std::string key) const;
  boost::asio::awaitable<Result<void>> dht_put_distributed(std::string key, Bytes value) const;
  // With `mark_sticky`, a response (of any kind) marks the peer as `mark_sticky` does, as
  // soon as it arrives.
  boost::asio::awaitable<Result<protocol::AgentResponse>> send_agent_request(
      p2p::PeerId peer, protocol::AgentRequest request, bool mark_sticky = false) const;
  // The same for a request already encoded (the CBOR bytes of an AgentRequest), as an
  // operation that a coroutine awaits (see AgentExchange).
  AgentExchange send_encoded_agent_request(p2p::PeerId peer, Bytes encoded,
                                           bool mark_sticky = false) const;
  // Not a wait: the answer fills the request's slot before this returns when the calling
  // thread may enter the task's strand, else as soon as the strand runs it.
  Result<void> send_agent_response(InboundRequestId id,
                                   const protocol::AgentResponse& response) const;
  boost::asio::awaitable<Result<protocol::FileResponse>> send_file_request(
      p2p::PeerId peer, protocol::FileRequest request) const;
  boost::asio::awaitable<Result<void>> send_file_response(InboundRequestId id,
                                                          protocol::FileResponse response) const;
  boost::asio::awaitable<Result<std::vector<protocol::PexPeer>>> send_pex_request(
      p2p::PeerId peer, protocol::PexRequest request) const;
  boost::asio::awaitable<Result<void>> send_pex_response(
      InboundRequestId id, std::vector<protocol::PexPeer> peers) const;
  boost::asio::awaitable<Result<protocol::CapListReply>> send_cap_list_request(
      p2p::PeerId peer, protocol::CapListRequest request) const;
  boost::asio::awaitable<Result<void>> send_cap_list_response(InboundRequestId id,
                                                              protocol::CapListReply reply) const;
  // Opens a stream on "/zelk/stream/1.0.0"; failures read "open stream: <layer's text>".
  boost::asio::awaitable<Result<std::unique_ptr<net::ByteStream>>> open_stream(
      p2p::PeerId peer) const;

  // Queues any command as it is (the operations above are built on this); the three
  // commands without an operation (ListenOn, DhtPutLocal, DhtGetLocal) go this way.
  boost::asio::awaitable<Result<void>> send_command(NodeCommand command,
                                                    std::string_view send_text) const;

  // Sends Shutdown (errors ignored) and releases the handle: the transport task leaves its
  // loop and closes every connection. Returns once the task has ended.
  static boost::asio::awaitable<void> shutdown(NodeHandle handle);

 private:
  std::unique_ptr<Impl> impl_;
};

// The exchange of an agent request already encoded, as send_encoded_agent_request gives it:
// begun when a coroutine of the program (an awaitable on any_io_executor) awaits it with
// co_await, which resumes that coroutine with the answer itself. Unlike the operations that
// are coroutines, it takes no coroutine frame of its own between the exchange and the
// coroutine that awaits it. The handle it came from must outlive the start of the wait.
class AgentExchange {
 public:
  AgentExchange(AgentExchange&&) noexcept = default;
  AgentExchange& operator=(AgentExchange&&) = delete;
  ~AgentExchange() = default;

  // Asio's form of an asynchronous operation, which co_await takes: called once, with the
  // awaiting coroutine's completion handler (the only completion it is made for).
  template <boost::asio::completion_token_for<void(Result<protocol::AgentResponse>)> Token>
  auto operator()(Token&& token) && {
    return boost::asio::async_initiate<Token, void(Result<protocol::AgentResponse>)>(
        [this](auto handler) { std::move(*this).start(std::move(handler)); }, token);
  }

 private:
  friend class NodeHandle;
  AgentExchange(NodeHandle::Impl* impl, p2p::PeerId peer, Bytes encoded, bool mark_sticky)
      : impl_(impl),
        peer_(std::move(peer)),
        encoded_(std::move(encoded)),
        mark_sticky_(mark_sticky) {}
  // Defined (and instantiated for the handler of an awaiting coroutine) in node_handle.cpp.
  template <class Handler>
  void start(Handler handler) &&;

  NodeHandle::Impl* impl_;
  p2p::PeerId peer_;
  Bytes encoded_;
  bool mark_sticky_;
};

}  // namespace zelk::transport::node
