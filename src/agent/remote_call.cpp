#include "agent/remote_call.h"

#include <array>
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/dispatch/workspace_snapshot.h"
#include "codec/codec.h"
#include "core/uuid.h"
#include "protocol/exchange.h"
#include "protocol/failure_kind.h"

namespace zelk::agent::remote_call {
namespace {

using ReplyQueue = runtime::AsyncQueue<Result<protocol::AgentResponse>>;

// How long a finished call waits for the peer's stream to show up before it stops relaying.
constexpr auto kStreamGrace = std::chrono::milliseconds(1000);

// Fills `req` (a fresh one, in place where it is to go), all but the task id, which the
// caller draws (call_remote writes it straight into the encoding).
void fill_request(protocol::TaskRequest& req, const node::NodeState& node, std::string cap_id,
                  nlohmann::json input, std::optional<std::string> session_id) {
  req.capability = std::move(cap_id);
  req.input = std::move(input);
  req.session_id = std::move(session_id);
  if (node.reverse_attachments)
    req.protocol_features.emplace_back(protocol::kFeatureAttachmentsRecv);
}

// A peer reads a request up to the agent protocol's limit and drops a longer one unanswered,
// which the caller would only see as a broken exchange. A request that carries a workspace
// snapshot (the one input that grows that large) is measured before it goes out, and refused
// here with a text that says why. `size`: its encoded size, computed only when needed.
template <class Size>
std::optional<std::string> refusal_before_sending(const protocol::TaskRequest& task, Size size_of) {
  if (!dispatch::carries_workspace_snapshot(task.input)) return std::nullopt;
  const std::uint64_t limit = protocol::kAgentProtocol.request_limit;
  const std::uint64_t size = size_of();
  if (size <= limit) return std::nullopt;
  return dispatch::snapshot_too_large_text(task.input, size, limit);
}

std::optional<std::string> refusal_before_sending(const protocol::AgentRequest& request) {
  const auto* task = std::get_if<protocol::TaskRequest>(&request);
  if (!task) return std::nullopt;
  return refusal_before_sending(*task, [&] { return codec::to_cbor(request).size(); });
}

// Takes the answer's parts where they are (the answer itself is not moved first).
capability::ExecOutput output_of(protocol::TaskCompleted&& done) {
  capability::ExecOutput out;
  out.summary = std::move(done.summary);
  out.attachments = std::move(done.attachments);
  out.result = std::move(done.result);
  return out;
}

boost::asio::awaitable<void> send_in_background(std::shared_ptr<node::NodeState> node,
                                                p2p::PeerId peer, protocol::AgentRequest request,
                                                std::string stream_id,
                                                std::shared_ptr<ReplyQueue> reply) {
  runtime::QueueSender<Result<protocol::AgentResponse>> sender(reply);
  auto sending = node->transport->send_agent_request(peer, std::move(request));
  Result<protocol::AgentResponse> response = co_await std::move(sending);
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex);
  const auto give_up = std::chrono::steady_clock::now() + kStreamGrace;
  while (node->streams->sink_unclaimed(stream_id) && std::chrono::steady_clock::now() < give_up) {
    timer.expires_after(std::chrono::milliseconds(20));
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  if (node->streams->sink_unclaimed(stream_id)) node->streams->remove(stream_id);
  reply->try_push(std::move(response));
}

class RemoteStream : public capability::ExecStream {
 public:
  RemoteStream(std::shared_ptr<node::NodeState> node, std::string stream_id,
               std::shared_ptr<runtime::ChunkQueue> chunks, std::shared_ptr<ReplyQueue> reply)
      : node_(std::move(node)),
        stream_id_(std::move(stream_id)),
        chunks_(std::move(chunks)),
        reply_(std::move(reply)) {}
  ~RemoteStream() override {
    chunks_->close_receiver();
    node_->streams->remove(stream_id_);
  }

  boost::asio::awaitable<std::optional<capability::ExecStreamItem>> next() override {
    using capability::ExecuteError;
    if (ended_) co_return std::nullopt;
    if (!relay_done_) {
      std::optional<Bytes> chunk = co_await chunks_->pop();
      if (chunk) {
        std::string text(chunk->begin(), chunk->end());
        if (!codec::is_valid_utf8(text)) {
          ended_ = true;
          co_return capability::Failed{
              ExecuteError::failed("non-utf8 chunk: invalid utf-8 sequence")};
        }
        co_return capability::Chunk{std::move(text)};
      }
      relay_done_ = true;
    }
    ended_ = true;
    node_->streams->remove(stream_id_);
    std::optional<Result<protocol::AgentResponse>> reply = co_await reply_->pop();
    if (!reply)
      co_return capability::Failed{ExecuteError::failed("join: task ended without a reply")};
    if (!*reply)
      co_return capability::Failed{
          ExecuteError::failed("send_agent_request: " + reply->error().message())};
    if (auto* done = std::get_if<protocol::TaskCompleted>(&**reply))
      co_return capability::Done{output_of(std::move(*done))};
    if (auto* failed = std::get_if<protocol::TaskFailed>(&**reply))
      co_return capability::Failed{ExecuteError::failed(failed->error)};
    co_return capability::Failed{ExecuteError::failed("unexpected response")};
  }

 private:
  std::shared_ptr<node::NodeState> node_;
  std::string stream_id_;
  std::shared_ptr<runtime::ChunkQueue> chunks_;
  std::shared_ptr<ReplyQueue> reply_;
  bool relay_done_ = false;
  bool ended_ = false;
};

}  // namespace

namespace {

// The answer of a call that went out: the cap's output, or what failed.
boost::asio::awaitable<Result<capability::ExecOutput>> await_answer(
    std::shared_ptr<node::NodeState> node, p2p::PeerId peer, std::string cap_id,
    transport::node::AgentExchange sending) {
  Result<protocol::AgentResponse> response = co_await std::move(sending);
  if (!response) co_return std::move(response).error();
  if (auto* done = std::get_if<protocol::TaskCompleted>(&*response))
    co_return output_of(std::move(*done));
  if (auto* failed = std::get_if<protocol::TaskFailed>(&*response)) {
    if (node::is_schema_stale_error(failed->error))
      node->schema_cache->invalidate(peer.to_string(), cap_id);
    protocol::print_version_mismatch_hint(failed->error, peer);
    co_return Error("task failed: " + failed->error);
  }
  co_return protocol::unexpected_response(*response);
}

boost::asio::awaitable<Result<capability::ExecOutput>> refused_call(std::string text) {
  co_return Error(std::move(text));
}

}  // namespace

boost::asio::awaitable<Result<capability::ExecOutput>> call_remote(
    std::shared_ptr<node::NodeState> node, p2p::PeerId peer, std::string cap_id,
    nlohmann::json input, std::optional<std::string> session_id) {
  // Not a coroutine itself: the request is built and handed to the transport (whose exchange
  // starts when awaited) here, so that the coroutine that waits for the answer keeps neither
  // the request nor its parts in its frame.
  // Encoded with the node's certificate read where it is kept, not copied into the request.
  protocol::TaskRequest req;
  fill_request(req, *node, std::move(cap_id), std::move(input), std::move(session_id));
  // The task id goes straight into the encoding: no text of its own is made and freed.
  std::array<char, 36> task_id;
  uuid::v4(task_id);
  const auto* cert = node->owner_cert ? &*node->owner_cert : nullptr;
  Bytes encoded =
      protocol::task_request_cbor(req, cert, std::string_view(task_id.data(), task_id.size()));
  if (auto refused = refusal_before_sending(req, [&] { return encoded.size(); }))
    return refused_call(std::move(*refused));
  // A peer that answered is marked sticky by the transport as the response arrives.
  auto sending = node->transport->send_encoded_agent_request(peer, std::move(encoded), true);
  // The input is not needed past its encoding: emptied before the request is freed, it is
  // freed without the library's stack of members (see empty_members).
  codec::empty_members(req.input);
  // The request is sent as its bytes: the cap's id goes on from it to the answer's checks.
  return await_answer(std::move(node), std::move(peer), std::move(req.capability),
                      std::move(sending));
}

boost::asio::awaitable<std::unique_ptr<capability::ExecStream>> call_streaming(
    std::shared_ptr<node::NodeState> node, p2p::PeerId peer, std::string cap_id,
    nlohmann::json input, std::optional<std::string> session_id) {
  protocol::AgentRequest request(std::in_place_type<protocol::TaskRequest>);
  auto& req = std::get<protocol::TaskRequest>(request);
  req.task_id = uuid::v4();
  fill_request(req, *node, std::move(cap_id), std::move(input), std::move(session_id));
  std::string stream_id = uuid::v4();
  req.stream_id = stream_id;
  if (auto refused = refusal_before_sending(request)) {
    std::deque<capability::ExecStreamItem> items;
    items.emplace_back(capability::Failed{capability::ExecuteError::failed(std::move(*refused))});
    co_return std::make_unique<capability::ListStream>(std::move(items));
  }
  auto chunks = node->streams->register_sink(stream_id, 32);
  auto reply = std::make_shared<ReplyQueue>(1);
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, send_in_background(node, peer, std::move(request), stream_id, reply),
                        boost::asio::detached);
  co_return std::make_unique<RemoteStream>(node, std::move(stream_id), std::move(chunks),
                                           std::move(reply));
}

}  // namespace zelk::agent::remote_call
