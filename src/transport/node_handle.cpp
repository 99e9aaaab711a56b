/*
 * Turns calls made on any executor into work on the transport task's strand and brings the results
 * back. Most NodeHandle operations move a command into a shared queue; those that need an answer
 * pair it with a one-shot box and wait on that box once the command is queued. Agent requests and
 * responses, raw streams and is_connected() have more direct routes to the task or the swarm.
 * Events travel the other way, through the box an EventReceiver reads. Shutdown consumes the
 * handle: it queues the command, releases the handle's state, then waits for the task to finish.
 */
#include "transport/node_handle.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "codec/codec.h"
#include "p2p/raw_streams.h"
#include "transport/detail/handle_impl.h"
#include "transport/detail/reply.h"
#include "transport/detail/task.h"

namespace zelk::transport::node {

namespace asio = boost::asio;
namespace cmd = node_command;

// Shared between an IncomingStreams object and its pending next() calls, so a wait keeps the
// acceptor alive after the object itself is gone. The strand must be set before destruction,
// because the destructor posts to it.
struct IncomingStreams::Impl {
  ~Impl() {
    // The last owner may let go on any thread. Moving the acceptor into a posted handler makes the
    // release happen on the strand, where the rest of its work runs.
    asio::post(strand, [s = std::move(incoming)]() mutable { s.reset(); });
  }
  std::shared_ptr<p2p::raw_streams::Incoming> incoming;
  asio::any_io_executor strand;
};

namespace {

// The common error for a queue that refuses a command and for a reply that never comes; the text
// tells the caller which operation and which step it was.
Error channel_closed(std::string_view text) {
  return Error("channel closed").context(text);
}

// A stream of the swarm used from any executor: every operation runs on the swarm's strand.
class StrandStream final : public net::ByteStream {
 public:
  StrandStream(std::unique_ptr<net::ByteStream> inner, asio::any_io_executor strand)
      : inner_(std::move(inner)), strand_(std::move(strand)) {}
  // Posted, so the inner stream is destroyed on the strand and not on the destroying thread. It
  // also runs after a reset() posted earlier, whose handler holds only a raw pointer.
  ~StrandStream() override {
    asio::post(strand_, [s = std::move(inner_)]() mutable { s.reset(); });
  }

  // The inner read runs on the strand, and the caller resumes on its own executor with the result.
  // The buffer is only a view, so its memory must stay valid until the await ends.
  asio::awaitable<net::IoResult> read_some(std::span<std::uint8_t> buf) override {
    auto op = asio::co_spawn(strand_, inner_->read_some(buf), asio::use_awaitable);
    co_return co_await std::move(op);
  }
  // Follows the same route as read_some(): the bytes are not copied for the hop, so the caller
  // keeps them alive and unchanged until the result arrives.
  asio::awaitable<net::IoResult> write_some(std::span<const std::uint8_t> buf) override {
    auto op = asio::co_spawn(strand_, inner_->write_some(buf), asio::use_awaitable);
    co_return co_await std::move(op);
  }
  asio::awaitable<boost::system::error_code> shutdown_write() override {
    auto op = asio::co_spawn(strand_, inner_->shutdown_write(), asio::use_awaitable);
    co_return co_await std::move(op);
  }
  void reset() override {
    // Returns before the reset has happened. A raw pointer is enough, since the destructor's
    // release is posted to the same strand later and therefore runs after this handler.
    auto* inner = inner_.get();
    asio::post(strand_, [inner] { inner->reset(); });
  }

 private:
  std::shared_ptr<net::ByteStream> inner_;
  asio::any_io_executor strand_;
};

using OpenResult = Result<std::unique_ptr<net::ByteStream>>;

// Must be spawned on the strand. The optional gives co_spawn a default-constructible result, which
// it needs to pass beside an exception. Each return here fills it, so open() unwraps it without a
// check; accept_on_strand() and next_on_strand() follow the same rule.
asio::awaitable<std::optional<OpenResult>> open_on_strand(std::shared_ptr<StreamControl::Impl> st,
                                                          p2p::PeerId peer, std::string protocol) {
  // The control refers to the host weakly, so it does not keep a stopped node running. Once
  // locked, the pointer stays in this frame across the await and holds the host until the open has
  // ended.
  auto host = st->host.lock();
  if (!host) co_return OpenResult(Error("the node has stopped", Errc::cancelled));
  auto op = p2p::raw_streams::open(*host, std::move(peer), std::move(protocol));
  auto s = co_await std::move(op);
  if (!s) co_return OpenResult(std::move(s).error());
  // The raw stream belongs to the strand; the wrapper is what lets the caller use it from another
  // executor.
  std::unique_ptr<net::ByteStream> wrapped =
      std::make_unique<StrandStream>(std::move(*s), st->strand);
  co_return OpenResult(std::move(wrapped));
}

using AcceptResult = Result<IncomingStreams>;

// Registers the protocol without suspending, yet is a coroutine so that accept() can spawn it on
// the strand. A registration error is passed to the caller unchanged.
asio::awaitable<std::optional<AcceptResult>> accept_on_strand(
    std::shared_ptr<StreamControl::Impl> st, std::string protocol) {
  auto host = st->host.lock();
  if (!host) co_return AcceptResult(Error("the node has stopped", Errc::cancelled));
  auto incoming = p2p::raw_streams::accept(*host, protocol);
  if (!incoming) co_return AcceptResult(std::move(incoming).error());
  auto impl = std::make_shared<IncomingStreams::Impl>();
  impl->incoming = std::make_shared<p2p::raw_streams::Incoming>(std::move(*incoming));
  impl->strand = st->strand;
  co_return AcceptResult(IncomingStreams(std::move(impl)));
}

}  // namespace

namespace {
using NextResult = Result<IncomingStreams::Stream>;

// Holding st by value keeps the acceptor alive for as long as the wait lasts.
asio::awaitable<std::optional<NextResult>> next_on_strand(
    std::shared_ptr<IncomingStreams::Impl> st) {
  auto in = co_await st->incoming->next();
  if (!in) co_return NextResult(std::move(in).error());
  // Only the stream member is moved out of the accepted entry, so its connection can still be read
  // for the peer id.
  IncomingStreams::Stream out{std::make_unique<StrandStream>(std::move(in->stream), st->strand),
                              in->connection.peer};
  co_return NextResult(std::move(out));
}
}  // namespace

// ---- EventReceiver ----

EventReceiver::EventReceiver() = default;
EventReceiver::EventReceiver(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
EventReceiver::EventReceiver(EventReceiver&&) noexcept = default;
EventReceiver& EventReceiver::operator=(EventReceiver&&) noexcept = default;
EventReceiver::~EventReceiver() = default;

// A receiver without an impl, such as the one take_events() leaves behind, acts as an ended
// channel: recv() gives nullopt, front() and next() give null, and ready() gives false.
asio::awaitable<std::optional<NodeEvent>> EventReceiver::recv() {
  if (!impl_) co_return std::nullopt;
  // The wait works on a local copy of the box pointer, so it does not touch impl_ again after
  // suspending.
  auto box = impl_->box;
  co_return co_await box->receive();
}

NodeEvent* EventReceiver::front() {
  return impl_ ? impl_->box->front() : nullptr;
}

void EventReceiver::pop() {
  if (impl_) impl_->box->pop_front();
}

// On an empty receiver the setting is dropped, not remembered.
void EventReceiver::take_requests_at_once(bool yes) {
  if (impl_) impl_->box->take_at_once(yes);
}

NodeEvent* EventReceiver::next() {
  return impl_ ? impl_->box->next() : nullptr;
}

namespace {
// Gives ready() an awaitable to return when there is no box, since a plain function cannot
// co_return false itself.
asio::awaitable<bool> nothing_will_come() {
  co_return false;
}
}  // namespace

// Not a coroutine: the wait is the channel's own awaitable, without a frame around it (the
// receiver may wait once per event when each one comes alone).
asio::awaitable<bool> EventReceiver::ready() {
  if (!impl_) return nothing_will_come();
  // Unlike recv(), this takes no copy of the box pointer, so nothing here extends the box's life
  // during the wait.
  return impl_->box->async_wait_ready(asio::use_awaitable);
}

// ---- IncomingStreams ----

IncomingStreams::IncomingStreams(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
IncomingStreams::IncomingStreams(IncomingStreams&&) noexcept = default;
IncomingStreams& IncomingStreams::operator=(IncomingStreams&&) noexcept = default;
IncomingStreams::~IncomingStreams() = default;

// Needs an object that has not been moved from: impl_ is used unchecked. The copy in st then
// carries the state across the hop to the strand.
asio::awaitable<Result<IncomingStreams::Stream>> IncomingStreams::next() {
  auto st = impl_;
  auto op = asio::co_spawn(st->strand, next_on_strand(st), asio::use_awaitable);
  auto r = co_await std::move(op);
  co_return std::move(*r);
}

// ---- StreamControl ----

StreamControl::StreamControl(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Peer and protocol are moved into the spawned coroutine's own frame, so the caller's arguments
// need not outlive the call. Only the open runs on the strand; the caller resumes on its own
// executor.
asio::awaitable<Result<std::unique_ptr<net::ByteStream>>> StreamControl::open(
    p2p::PeerId peer, std::string protocol) const {
  auto st = impl_;
  auto op = asio::co_spawn(st->strand, open_on_strand(st, std::move(peer), std::move(protocol)),
                           asio::use_awaitable);
  auto r = co_await std::move(op);
  co_return std::move(*r);
}

// Success means the protocol is registered, not that a stream has arrived; streams are then taken
// one at a time with next() on the returned object.
asio::awaitable<Result<IncomingStreams>> StreamControl::accept(std::string protocol) const {
  auto st = impl_;
  auto op =
      asio::co_spawn(st->strand, accept_on_strand(st, std::move(protocol)), asio::use_awaitable);
  auto r = co_await std::move(op);
  co_return std::move(*r);
}

// ---- NodeHandle ----

NodeHandle::NodeHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moving leaves impl_ null. Command sends, the agent paths and is_connected() answer that with a
// closed-channel error or false, while the plain accessors and open_stream() dereference impl_ and
// need a live handle.
NodeHandle::NodeHandle(NodeHandle&&) noexcept = default;
NodeHandle& NodeHandle::operator=(NodeHandle&&) noexcept = default;
NodeHandle::~NodeHandle() = default;

const p2p::PeerId& NodeHandle::local_peer_id() const {
  return impl_->local_peer_id;
}
EventReceiver NodeHandle::take_events() {
  // Leaves an empty receiver in place, so a second call returns one whose recv() ends at once with
  // nullopt.
  return std::exchange(impl_->events, EventReceiver());
}
EventReceiver& NodeHandle::events() {
  // The reference points into the heap-held Impl, so it survives a move of the handle but not its
  // shutdown or destruction. After take_events() it refers to the empty receiver.
  return impl_->events;
}
StreamControl NodeHandle::streams() const {
  return impl_->streams;
}
const std::shared_ptr<pipe_phase::PipeTable>& NodeHandle::pipes() const {
  return impl_->pipes;
}
asio::any_io_executor NodeHandle::executor() const {
  return impl_->strand;
}

// Success says that the command was queued, not that it was carried out. send_text is read after a
// suspension, so it must view text that outlives the wait; the callers here pass literals.
asio::awaitable<Result<void>> NodeHandle::send_command(NodeCommand command,
                                                       std::string_view send_text) const {
  if (!impl_) co_return channel_closed(send_text);
  // This copy keeps the queue alive while the send is suspended, whatever becomes of the handle's
  // impl.
  auto box = impl_->commands;
  bool queued = co_await box->send(std::move(command));
  if (!queued) co_return channel_closed(send_text);
  co_return ok();
}

namespace {

// Queues a command that carries a reply, then waits for the answer.
template <class T>
asio::awaitable<Result<T>> ask(const NodeHandle& handle, NodeCommand& command,
                               std::shared_ptr<detail::ReplyBox<T>> box, std::string_view send_text,
                               std::string_view recv_text) {
  // The command holds the Reply, and moving it away leaves no sender on this side. That matters:
  // if a copy stayed here, dropping the command unanswered would not wake the wait below.
  auto op = handle.send_command(std::move(command), send_text);
  auto sent = co_await std::move(op);
  if (!sent) co_return std::move(sent).error();
  std::optional<Result<T>> answer = co_await box->receive();
  // The two texts tell the failures apart. For get_listen_addrs(), a refused command carries "send
  // getlistenaddrs" and a dropped reply carries "recv listen addrs". An error sent by the task as
  // its answer passes through unchanged.
  if (!answer) co_return channel_closed(recv_text);
  co_return std::move(*answer);
}

}  // namespace

// The command's Reply stays empty, so the result covers queueing only and a failed dial is not
// reported here.
asio::awaitable<Result<void>> NodeHandle::dial(p2p::Multiaddr addr) const {
  auto op = send_command(cmd::Dial{std::move(addr)}, "send dial cmd");
  co_return co_await std::move(op);
}

// Waits until the dial has ended or the limit has passed, and returns ok in both cases; only a
// refused command is an error. With a limit of 500 ms and a dial that takes 2 s, it returns ok
// after about 500 ms, and the late answer is discarded.
asio::awaitable<Result<void>> NodeHandle::dial_and_settle(p2p::Multiaddr addr,
                                                          std::chrono::milliseconds limit) const {
  using namespace asio::experimental::awaitable_operators;
  auto [r, box] = detail::make_reply<void>();
  NodeCommand command = cmd::Dial{std::move(addr), std::move(r)};
  auto op = send_command(std::move(command), "send dial cmd");
  Result<void> sent = co_await std::move(op);
  if (!sent) co_return sent;
  auto ex = co_await asio::this_coro::executor;
  // Created after the command was accepted, so time spent waiting for room in the queue does not
  // count against the limit. It runs on the caller's executor.
  asio::steady_timer timer(ex, limit);
  auto ended = box->receive();
  // as_tuple delivers the timer's error code as a value, so a cancelled wait does not throw.
  auto waited = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // The first to finish ends the wait and cancels the other. Cancelling the receive stops only the
  // waiting, not the dial.
  auto first = std::move(ended) || std::move(waited);
  (void)co_await std::move(first);
  co_return ok();
}

asio::awaitable<Result<void>> NodeHandle::mark_sticky(p2p::PeerId peer) const {
  auto op = send_command(cmd::MarkSticky{std::move(peer)}, "send mark_sticky cmd");
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> NodeHandle::add_external_address(p2p::Multiaddr addr) const {
  auto op = send_command(cmd::AddExternalAddress{std::move(addr)}, "send add_external_address");
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::vector<p2p::Multiaddr>>> NodeHandle::get_listen_addrs() const {
  // The sending half goes into the command and the box stays here for ask() to wait on; the other
  // queries and requests with a queued reply use the same pairing.
  auto [r, box] = detail::make_reply<std::vector<p2p::Multiaddr>>();
  NodeCommand command = cmd::GetListenAddrs{std::move(r)};
  auto op = ask<std::vector<p2p::Multiaddr>>(*this, command, box, "send getlistenaddrs",
                                             "recv listen addrs");
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::vector<RelayStatusEntry>>> NodeHandle::get_relay_status() const {
  auto [r, box] = detail::make_reply<std::vector<RelayStatusEntry>>();
  NodeCommand command = cmd::GetRelayStatus{std::move(r)};
  auto op = ask<std::vector<RelayStatusEntry>>(*this, command, box, "send getrelaystatus",
                                               "recv relay status");
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::vector<p2p::PeerId>>> NodeHandle::get_connected_peers() const {
  auto [r, box] = detail::make_reply<std::vector<p2p::PeerId>>();
  NodeCommand command = cmd::GetConnectedPeers{std::move(r)};
  auto op = ask<std::vector<p2p::PeerId>>(*this, command, box, "send getconnectedpeers",
                                          "recv connected peers");
  co_return co_await std::move(op);
}

// Looks into the task's peer set directly, without queueing a command or suspending. False also
// covers an empty handle, a closed queue and a task that is gone, so it does not prove that the
// peer disconnected.
bool NodeHandle::is_connected(const p2p::PeerId& peer) const {
  if (!impl_ || impl_->commands->is_closed()) return false;
  auto task = impl_->task.lock();
  return task && task->connected_peers().contains(peer);
}

// The topic is copied when the coroutine body first runs, not at the call, so the viewed text must
// last until the returned awaitable is awaited. The same holds for publish().
asio::awaitable<Result<void>> NodeHandle::subscribe(std::string_view topic) const {
  auto op = send_command(cmd::Subscribe{std::string(topic)}, "send subscribe cmd");
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> NodeHandle::publish(std::string_view topic, Bytes data) const {
  auto op = send_command(cmd::Publish{std::string(topic), std::move(data)}, "send publish cmd");
  co_return co_await std::move(op);
}

// An empty optional inside a successful result is the task's own answer; a closed queue or a
// dropped reply comes back as an error instead.
asio::awaitable<Result<std::optional<Bytes>>> NodeHandle::dht_get_distributed(
    std::string key) const {
  auto [r, box] = detail::make_reply<std::optional<Bytes>>();
  NodeCommand command = cmd::DhtGetDistributed{std::move(key), std::move(r)};
  auto op = ask<std::optional<Bytes>>(*this, command, box, "send dht get distributed",
                                      "recv dht get distributed");
  co_return co_await std::move(op);
}

// Unlike publish(), this waits for the task's answer, so a failure the task reports reaches the
// caller.
asio::awaitable<Result<void>> NodeHandle::dht_put_distributed(std::string key, Bytes value) const {
  auto [r, box] = detail::make_reply<void>();
  NodeCommand command = cmd::DhtPutDistributed{std::move(key), std::move(value), std::move(r)};
  auto op = ask<void>(*this, command, box, "send dht put distributed", "recv dht put distributed");
  co_return co_await std::move(op);
}

namespace {

// Starts an agent request on the task's strand: the exchange itself when no command waits for
// the loop, otherwise the command behind those. Either way the answer goes to the reply, so
// that the caller's wait stays cancellable without stopping the exchange (whose outcome still
// reaches the pipe table). True when the exchange began here (or was answered at once): the
// exchange then keeps the strand's work counted until it has answered.
bool start_agent_exchange(const std::weak_ptr<detail::Task>& task,
                          const std::shared_ptr<CommandBox>& commands,
                          const asio::any_io_executor& strand, p2p::PeerId& peer, Bytes& encoded,
                          bool mark_sticky, Reply<protocol::AgentResponse>& reply) {
  // The arguments go by reference because the fallback needs them again: a false return has to
  // leave peer, encoded and reply intact for the command built below.
  if (detail::Task::start_agent_request(task, peer, encoded, mark_sticky, reply)) return true;
  NodeCommand command =
      cmd::SendAgentRequest{std::move(encoded), std::move(peer), std::move(reply), mark_sticky};
  // Refused: the reply is dropped with the command.
  commands->async_send(std::move(command), asio::bind_executor(strand, [](bool) {}));
  // Tells start() that no exchange is holding the loop's work yet, so the wait has to count it
  // itself.
  return false;
}

// Supplies the result for a wait whose reply was dropped unanswered, for instance because the
// queue refused the command.
Result<protocol::AgentResponse> no_agent_answer() {
  return channel_closed("recv agent response");
}

}  // namespace

// Callable on an rvalue only, as it gives away the peer and the encoded bytes: one exchange is
// started once. Whichever branch runs, the outcome passes through the box, so the handler is
// completed in a single way.
template <class Handler>
void AgentExchange::start(Handler handler) && {
  auto [r, box] = detail::make_answer<protocol::AgentResponse>();
  // At once when this thread may enter the strand (nothing is copied for that), else through a
  // dispatch that carries what the start needs. An exchange begun here runs on this thread's
  // loop, whose work it keeps counted until it answers: the wait need not.
  bool started_here = false;
  // A raw pointer into the handle, read only during this call. The handle must therefore still
  // exist when the exchange is awaited, but the wait that follows does not use it.
  NodeHandle::Impl* impl = impl_;
  if (!impl) {
    // The error is already in the box when start_take() runs below, so an empty handle needs no
    // separate completion path.
    r.send(channel_closed("send agent request"));
  } else if (net::runs_in_this_thread(impl->strand)) {
    started_here = start_agent_exchange(impl->task, impl->commands, impl->strand, peer_, encoded_,
                                        mark_sticky_, r);
  } else {
    // The lambda owns copies of the task reference, queue and strand instead of the impl pointer,
    // so the handle may be gone by the time it runs. Its result is ignored: started_here stays
    // false and the wait keeps this thread's loop counted.
    asio::dispatch(
        impl->strand, [task = impl->task, commands = impl->commands, strand = impl->strand,
                       peer = std::move(peer_), encoded = std::move(encoded_),
                       mark_sticky = mark_sticky_, reply = std::move(r)]() mutable {
          (void)start_agent_exchange(task, commands, strand, peer, encoded, mark_sticky, reply);
        });
  }
  // The answer stays in the box until it is taken, once, as what the wait ends with.
  box->start_take(std::move(handler), &no_agent_answer, !started_here);
}

// The handler of a coroutine that awaits the exchange (the form the header's operator() gives
// it): the one the exchange is made for.
template void AgentExchange::start(
    asio::detail::awaitable_async_op_handler<void(Result<protocol::AgentResponse>),
                                             asio::any_io_executor>) &&;

asio::awaitable<Result<protocol::AgentResponse>> NodeHandle::send_agent_request(
    p2p::PeerId peer, protocol::AgentRequest request, bool mark_sticky) const {
  // The request is encoded at once, and only its bytes are held while the answer is awaited.
  Bytes encoded = impl_ ? codec::to_cbor(request) : Bytes{};
  // The exchange lives in this frame until the await ends. For an empty handle it gets a null
  // pointer and empty bytes, which are not sent because start() answers with the closed-channel
  // error.
  AgentExchange exchange(impl_.get(), std::move(peer), std::move(encoded), mark_sticky);
  co_return co_await std::move(exchange);
}

// Nothing is sent until the returned exchange is awaited. The bytes must already be the CBOR form
// of an agent request, as send_agent_request() produces; they are not checked here.
AgentExchange NodeHandle::send_encoded_agent_request(p2p::PeerId peer, Bytes encoded,
                                                     bool mark_sticky) const {
  return AgentExchange(impl_.get(), std::move(peer), std::move(encoded), mark_sticky);
}

// Does not suspend. An ok result says the answer was handed towards the task, not that the id
// still had a slot or that the peer received it.
Result<void> NodeHandle::send_agent_response(InboundRequestId id,
                                             const protocol::AgentResponse& response) const {
  if (!impl_ || impl_->commands->is_closed()) return channel_closed("send agent response");
  // Fills the request's slot on the task's strand (at once, when this thread may enter it),
  // without a turn of the loop.
  Bytes encoded = codec::to_cbor(response);
  if (net::runs_in_this_thread(impl_->strand)) {
    if (auto t = impl_->task.lock()) t->answer_agent(id, std::move(encoded));
    return ok();
  }
  // Captures the task weakly, so a pending answer does not prolong its life; if the task has ended
  // by then, the bytes are discarded.
  asio::dispatch(impl_->strand, [task = impl_->task, id, encoded = std::move(encoded)]() mutable {
    if (auto t = task.lock()) t->answer_agent(id, std::move(encoded));
  });
  return ok();
}

asio::awaitable<Result<protocol::FileResponse>> NodeHandle::send_file_request(
    p2p::PeerId peer, protocol::FileRequest request) const {
  auto [r, box] = detail::make_reply<protocol::FileResponse>();
  NodeCommand command = cmd::SendFileRequest{std::move(request), std::move(peer), std::move(r)};
  auto op =
      ask<protocol::FileResponse>(*this, command, box, "send file request", "recv file response");
  co_return co_await std::move(op);
}

// Goes through the command queue, unlike send_agent_response(), so it may wait for the queue to
// accept it. The id must be the one from the inbound request's event.
asio::awaitable<Result<void>> NodeHandle::send_file_response(
    InboundRequestId id, protocol::FileResponse response) const {
  auto op = send_command(cmd::SendFileResponse{id, std::move(response)}, "send file response");
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::vector<protocol::PexPeer>>> NodeHandle::send_pex_request(
    p2p::PeerId peer, protocol::PexRequest request) const {
  auto [r, box] = detail::make_reply<std::vector<protocol::PexPeer>>();
  NodeCommand command = cmd::SendPexRequest{std::move(peer), request, std::move(r)};
  auto op = ask<std::vector<protocol::PexPeer>>(*this, command, box, "send pex request",
                                                "recv pex response");
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> NodeHandle::send_pex_response(
    InboundRequestId id, std::vector<protocol::PexPeer> peers) const {
  auto op = send_command(cmd::SendPexResponse{id, std::move(peers)}, "send pex response");
  co_return co_await std::move(op);
}

asio::awaitable<Result<protocol::CapListReply>> NodeHandle::send_cap_list_request(
    p2p::PeerId peer, protocol::CapListRequest request) const {
  auto [r, box] = detail::make_reply<protocol::CapListReply>();
  NodeCommand command = cmd::SendCapListRequest{std::move(request), std::move(peer), std::move(r)};
  auto op = ask<protocol::CapListReply>(*this, command, box, "send cap_list request",
                                        "recv cap_list response");
  co_return co_await std::move(op);
}

// Reports queueing only, like the file and pex responses; the id ties the reply to its inbound
// request.
asio::awaitable<Result<void>> NodeHandle::send_cap_list_response(
    InboundRequestId id, protocol::CapListReply reply) const {
  auto op = send_command(cmd::SendCapListResponse{id, std::move(reply)}, "send cap_list response");
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::unique_ptr<net::ByteStream>>> NodeHandle::open_stream(
    p2p::PeerId peer) const {
  StreamControl control = impl_->streams;  // a copy: no command goes through the channel
  auto op = control.open(std::move(peer), std::string(kStreamProtocol));
  auto r = co_await std::move(op);
  // Adds a prefix but keeps the code, so callers can still branch on it. A stopped node gives
  // "open stream: the node has stopped" with Errc::cancelled.
  if (!r) co_return Error("open stream: " + r.error().message(), r.error().code());
  co_return std::move(*r);
}

// Takes the handle by value, so the caller gives it up. An already empty handle returns at once.
asio::awaitable<void> NodeHandle::shutdown(NodeHandle handle) {
  if (!handle.impl_) co_return;
  // Copied out first, because impl_ is released before the final wait needs it.
  auto finished = handle.impl_->finished;
  // The send result is ignored on purpose: if the queue is already closed, the task is ending
  // anyway and the wait below still applies.
  auto op = handle.send_command(cmd::Shutdown{}, "send shutdown cmd");
  (void)co_await std::move(op);
  // Releases this handle's hold on the queue, events and streams before waiting, so none of them
  // is kept alive from here while the task winds down.
  handle.impl_.reset();
  // The task has closed its connections and let go of the swarm when this ends.
  (void)co_await finished->receive();
}

}  // namespace zelk::transport::node
