/*
 * Lets a publisher offer capabilities over a WebSocket and serves the HTTP routes for node
 * visibility, derived tags and removing a capability. After an authorised hello, each offered
 * capability becomes a WsBridgedCap in the node's registry. Executing one queues a task frame on
 * the shared Connection and waits on a reply channel filed under the task id; the session's read
 * loop later finds that channel and delivers the result. A single writer coroutine sends the
 * queued frames. The queue stays open while the session or a bridged capability still counts as a
 * sender.
 */
#include "cli/api/caps.h"

#include <cctype>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/caps_store.h"
#include "cli/indexer_glue.h"
#include "cli/std_streams.h"
#include "codec/codec.h"
#include "codec/text_forms.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/sharded_map.h"
#include "core/uuid.h"
#include "http/json_body.h"
#include "http/server.h"
#include "protocol/sdk_frames.h"

namespace zelk::cli::api::caps {

using codec::field;
ZELK_DEFINE_STRUCT(AccessReq, "AccessReq", field("level", &AccessReq::level));

namespace {

constexpr const char* kCapsTarget = "zelk::api::caps";
constexpr std::string_view kAdminTokenHeader = "X-Zelk-Admin-Token";
// The timeout message in WsBridgedCap::execute spells out 30s, so the two have to change together.
constexpr std::chrono::seconds kCallLimit{30};

}  // namespace

namespace detail {

// What a waiting call receives: the result and summary, or the agent's error message.
struct ReplyOk {
  // A reply holds either this struct or a plain string, and the string alternative means failure.
  // That is how execute tells the two apart.
  nlohmann::json result;
  std::optional<std::string> summary;
};
using Reply = std::variant<ReplyOk, std::string>;
using ReplyChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Reply)>;
using WakeChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One connection's pending calls and its queue of outgoing frames. The session and every cap
// of the connection are senders; the queue closes when the last sender is gone or the writer
// has stopped.
struct Connection {
  // Keyed by task id and used without `mutex`. Whoever removes an entry owns the outcome of that
  // call: the read loop when a reply comes in, or execute when it gives up.
  ShardedMap<std::string, std::shared_ptr<ReplyChannel>> pending;

  // Guards the four fields below it. `wake()` takes no lock itself, so it has to be called with
  // this one held.
  std::mutex mutex;
  std::deque<protocol::ServerFrame> frames;
  // Starts at 0 without the queue being closed; only the drop from 1 to 0 closes it.
  std::size_t senders = 0;
  bool closed = false;
  std::shared_ptr<WakeChannel> waiter;

  // The waiter is taken out as it is signalled, so it fires once. With nobody waiting this does
  // nothing, which is fine because next() checks the queue before it sleeps.
  void wake() {
    if (waiter) std::exchange(waiter, nullptr)->try_send(boost::system::error_code{});
  }
  void add_sender() {
    std::lock_guard lock(mutex);
    ++senders;
  }
  void drop_sender() {
    std::lock_guard lock(mutex);
    // Closing this way keeps the frames already queued, so the writer still sends them before it
    // sees the end. close() throws them away instead.
    if (--senders == 0) {
      closed = true;
      wake();
    }
  }
  // False when the queue is closed (the frame is dropped).
  bool push(protocol::ServerFrame frame) {
    std::lock_guard lock(mutex);
    if (closed) return false;
    frames.push_back(std::move(frame));
    wake();
    return true;
  }
  // For a writer that has stopped: the remaining frames can't be sent any more, and push() returns
  // false from here on.
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    frames.clear();
    wake();
  }
  // The next frame; none once the queue is closed and empty.
  boost::asio::awaitable<std::optional<protocol::ServerFrame>> next() {
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<WakeChannel> wake_on;
      {
        std::lock_guard lock(mutex);
        // Frames are looked at before `closed`, which is what lets a queue closed by its last
        // sender drain completely.
        if (!frames.empty()) {
          protocol::ServerFrame f = std::move(frames.front());
          frames.pop_front();
          co_return f;
        }
        if (closed) co_return std::nullopt;
        // The waiter is set under the same lock as the empty check, so a push can't slip in unseen
        // between them. The channel has room for one signal, so a wake that comes before the
        // receive below is kept, not lost.
        wake_on = std::make_shared<WakeChannel>(ex, 1);
        waiter = wake_on;
      }
      boost::system::error_code ec;
      co_await wake_on->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }
};

}  // namespace detail

namespace {

using detail::Connection;

bool token_matches(const std::string& expected, std::string_view given) {
  // An empty expected token would otherwise match an empty given one.
  if (expected.empty()) return false;  // no token configured: nobody may register
  // The comparison takes constant time, so its duration doesn't tell how much of the token was
  // right.
  return crypto::constant_time_equal(as_bytes(expected), as_bytes(given));
}

// Writes to the socket directly, which works only because refusals happen before the writer
// starts. Once pump_outbound runs, frames have to go through the connection's queue.
boost::asio::awaitable<void> refuse(http::WebSocket& ws, const std::string& message) {
  const protocol::ServerFrame frame(protocol::RefusalFrame{message});
  std::string text = codec::to_json(frame);
  auto sent = co_await ws.send_text(std::move(text));
  (void)sent;
  auto closed = co_await ws.close();
  (void)closed;
}

// The writer of one connection: sends the queued frames in order until the queue closes or a
// write fails, then closes the socket and reports on `done`.
boost::asio::awaitable<void> pump_outbound(std::shared_ptr<Connection> conn,
                                           std::shared_ptr<http::WebSocket> ws,
                                           std::shared_ptr<detail::WakeChannel> done) {
  for (;;) {
    auto frame = co_await conn->next();
    if (!frame) break;
    std::string text = codec::to_json(*frame);
    auto sent = co_await ws->send_text(std::move(text));
    if (!sent) break;
  }
  // Must come before the socket is closed, which can take time: a call made meanwhile then fails
  // at once instead of queueing a frame that nobody will send.
  conn->close();  // later calls fail with "publisher disconnected"
  auto closed = co_await ws->close();
  (void)closed;
  // The session waits for this signal before it returns, so it has to be the last step.
  done->try_send(boost::system::error_code{});
}

// The caps this connection registered, each with the object it registered.
using OwnedCaps = std::vector<std::pair<std::string, agent::capability::CapabilityPtr>>;

std::variant<agent::capability::CapabilityPtr, std::string> register_publisher_cap(
    const protocol::PublisherCapability& cap, agent::node::NodeState& node,
    const std::shared_ptr<Connection>& conn) {
  protocol::CapabilityKind kind = protocol::CapabilityKind::tool;
  // A missing kind means tool. An unknown one returns the error text, and register_all lists that
  // capability as rejected while the others go ahead.
  if (cap.kind) {
    if (*cap.kind == "tool")
      kind = protocol::CapabilityKind::tool;
    else if (*cap.kind == "agent")
      kind = protocol::CapabilityKind::agent;
    else if (*cap.kind == "workflow")
      kind = protocol::CapabilityKind::workflow;
    else
      return "unknown kind: " + *cap.kind;
  }
  auto bridged = std::make_shared<const WsBridgedCap>(publisher_descriptor(cap, kind), conn);
  node.caps.register_capability(bridged);
  log::info(kCapsTarget, "[ws-register] registered bridged cap: " + cap.id);
  // The caller gets the very object that was registered, not just its id. At disconnect the
  // session compares pointers to see whether the registry entry is still its own.
  return agent::capability::CapabilityPtr(std::move(bridged));
}

// Serves both the hello and later register frames. Each offer is judged on its own, and a single
// ready frame answers the whole batch with the accepted ids and the refused ones with their
// reasons.
void register_all(const std::vector<protocol::PublisherCapability>& offered,
                  agent::node::NodeState& node, const std::shared_ptr<Connection>& conn,
                  OwnedCaps& owned) {
  protocol::ReadyFrame ready;
  for (const auto& cap : offered) {
    auto done = register_publisher_cap(cap, node, conn);
    if (auto* ptr = std::get_if<agent::capability::CapabilityPtr>(&done)) {
      ready.registered.push_back(cap.id);
      owned.emplace_back(cap.id, std::move(*ptr));
    } else {
      ready.rejected.push_back({cap.id, std::get<std::string>(done)});
    }
  }
  conn->push(protocol::ServerFrame(std::move(ready)));
}

void complete(Connection& conn, const std::string& task_id, detail::Reply reply) {
  // Taking the entry out claims the call, so a second reply for the same task id finds nothing and
  // is ignored.
  auto entry = conn.pending.remove(task_id);
  if (!entry) return;  // timed out already, or never ours
  entry->second->try_send(boost::system::error_code{}, std::move(reply));
}

}  // namespace

protocol::CapabilityDescriptor publisher_descriptor(const protocol::PublisherCapability& cap,
                                                    protocol::CapabilityKind kind) {
  protocol::CapabilityDescriptor d;
  d.id = cap.id;
  d.type = kind;
  d.description = cap.description;
  // The optional fields get usable defaults: the short description falls back to the full one, and
  // a missing schema becomes one that accepts an object of any shape.
  d.short_description = cap.short_description.value_or(cap.description);
  const nlohmann::json object_schema = {{"type", "object"}};
  d.input_schema = cap.input_schema.value_or(object_schema);
  d.output_schema = cap.output_schema.value_or(object_schema);
  if (!cap.task_examples.empty()) d.task_examples = cap.task_examples;
  return d;
}

WsBridgedCap::WsBridgedCap(protocol::CapabilityDescriptor descriptor,
                           std::shared_ptr<detail::Connection> conn)
    : descriptor_(std::move(descriptor)), conn_(std::move(conn)) {
  // Matched by the destructor. The count follows the lifetime of the object, so a capability that
  // is still referenced somewhere keeps the queue open even after it was unregistered.
  conn_->add_sender();
}

WsBridgedCap::~WsBridgedCap() {
  conn_->drop_sender();
}

boost::asio::awaitable<agent::capability::ExecResult> WsBridgedCap::execute(
    nlohmann::json input) const {
  using agent::capability::ExecuteError;
  auto ex = co_await boost::asio::this_coro::executor;
  const std::string task_id = uuid::v4();
  // Room for one reply lets the read loop deliver without waiting, even if the answer comes before
  // this coroutine has begun to receive.
  auto slot = std::make_shared<detail::ReplyChannel>(ex, 1);
  // The slot has to be filed before the frame is queued. The other way round, a quick answer could
  // arrive while the id is still unknown and be dropped.
  conn_->pending.insert(task_id, slot);
  protocol::TaskFrame task{task_id, descriptor_.id, std::move(input), std::nullopt, std::nullopt};
  if (!conn_->push(protocol::ServerFrame(std::move(task)))) {
    conn_->pending.remove(task_id);
    co_return ExecuteError::failed("publisher disconnected");
  }
  // Cancelling the slot gives the receiver an error that doesn't say why. This flag records that
  // the timer was the cause, so the right message can be chosen. The handler shares ownership of
  // flag and slot because it may run after this coroutine has ended.
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  boost::asio::steady_timer timer(ex);
  timer.expires_after(kCallLimit);
  timer.async_wait([slot, timed_out](boost::system::error_code ec) {
    if (ec) return;
    timed_out->store(true);
    slot->cancel();
  });
  auto received = co_await slot->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  timer.cancel();
  const boost::system::error_code ec = std::get<0>(received);
  detail::Reply& reply = std::get<1>(received);
  if (ec) {
    // No reply claimed the entry, so it is removed here; otherwise it would stay in the map for as
    // long as the connection does. A late answer then finds nothing.
    conn_->pending.remove(task_id);
    if (timed_out->load())
      co_return ExecuteError::failed("task " + task_id + " timed out after 30s");
    co_return ExecuteError::failed("publisher dropped reply channel");
  }
  if (auto* failure = std::get_if<std::string>(&reply)) co_return ExecuteError::failed(*failure);
  auto& ok = std::get<detail::ReplyOk>(reply);
  agent::capability::ExecOutput out;
  out.summary = ok.summary.value_or("");
  out.result = std::move(ok.result);
  co_return out;
}

// Runs one publisher connection from hello to cleanup. Nothing is registered and no writer is
// started until the first frame has been parsed as a hello and the token accepted.
boost::asio::awaitable<void> serve_publisher_socket(state::AppState state,
                                                    std::shared_ptr<http::WebSocket> ws) {
  log::info(kCapsTarget, "[ws-register] publisher connected");
  auto first = co_await ws->receive();
  if (!first || first->binary) {
    log::warn(kCapsTarget, "[ws-register] no hello frame, closing");
    co_return;
  }
  auto parsed = codec::from_json<protocol::ClientFrame>(first->data);
  if (!parsed) {
    const std::string message = "bad hello: " + parsed.error().message();
    co_await refuse(*ws, message);
    co_return;
  }
  auto* hello = std::get_if<protocol::HelloFrame>(&*parsed);
  if (!hello) {
    const std::string message = "first frame must be 'hello'";
    co_await refuse(*ws, message);
    co_return;
  }
  const auto header = ws->request().header(kAdminTokenHeader);
  // The token may come in the request header or in the hello frame, and either is enough: a wrong
  // header doesn't rule out a correct `owner_token`.
  const bool authorized =
      (header && token_matches(state.admin_token, *header)) ||
      (hello->owner_token && token_matches(state.admin_token, *hello->owner_token));
  if (!authorized) {
    log::warn(kCapsTarget, "[ws-register] publisher without a valid admin token, closing");
    const std::string message = "admin token required";
    co_await refuse(*ws, message);
    co_return;
  }

  auto ex = co_await boost::asio::this_coro::executor;
  auto conn = std::make_shared<Connection>();
  // Without this one, a publisher that unregisters its last capability could bring the count to 0
  // and close the queue while still connected, and a later register frame would get no answer.
  conn->add_sender();  // the session's own
  // Room for one signal, so a writer that stops early, say after a failed write, isn't missed when
  // the session waits for it at the end.
  auto writer_done = std::make_shared<detail::WakeChannel>(ex, 1);
  boost::asio::co_spawn(ex, pump_outbound(conn, ws, writer_done), boost::asio::detached);

  agent::node::NodeState& node = *state.node_state;
  OwnedCaps owned;
  register_all(hello->capabilities, node, conn, owned);

  for (;;) {
    auto msg = co_await ws->receive();
    // The loop ends when nothing more can be received. Binary and unreadable frames are skipped,
    // so one bad message doesn't cost the publisher its registrations.
    if (!msg) break;
    if (msg->binary) continue;
    auto frame = codec::from_json<protocol::ClientFrame>(msg->data);
    if (!frame) {
      log::warn(kCapsTarget, "[ws-register] bad frame: " + frame.error().message());
      continue;
    }
    if (auto* reg = std::get_if<protocol::RegisterFrame>(&*frame)) {
      register_all(reg->capabilities, node, conn, owned);
    } else if (auto* unreg = std::get_if<protocol::UnregisterFrame>(&*frame)) {
      for (const auto& id : unreg->ids) {
        node.caps.unregister_capability(id);
        // The ids are also dropped from `owned`, which releases the session's reference to the
        // objects and keeps the cleanup below from dealing with them again.
        std::erase_if(owned, [&](const auto& e) { return e.first == id; });
      }
    } else if (auto* result = std::get_if<protocol::ResultFrame>(&*frame)) {
      complete(*conn, result->task_id, detail::ReplyOk{std::move(result->result), result->summary});
    } else if (auto* error = std::get_if<protocol::TaskErrorFrame>(&*frame)) {
      complete(*conn, error->task_id, std::move(error->message));
    }
  }

  // Only the caps still ours: an id that another connection or the API registered since
  // belongs to that one now.
  for (const auto& [id, mine] : owned)
    if (node.caps.get(id) == mine) node.caps.unregister_capability(id);
  // Releases the session's references to its bridged capabilities; those that nobody else holds
  // are destroyed now and give up their sender count. The session's own count goes next, and when
  // the last is gone the writer drains the queue and stops.
  owned.clear();
  conn->drop_sender();
  boost::system::error_code ec;
  // Keeps the session alive until the writer has sent what was left and closed the socket. If a
  // capability object is still held elsewhere, this lasts until it is released.
  co_await writer_done->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

boost::asio::awaitable<http::Response> ws_register(state::AppState state, http::Request req) {
  co_return http::websocket_upgrade(
      req, [state = std::move(state)](std::shared_ptr<http::WebSocket> ws) {
        return serve_publisher_socket(state, std::move(ws));
      });
}

std::optional<std::string> driver_home_env_var(std::string_view name) {
  std::string lower(name);
  // The inner cast matters: `std::tolower` is undefined for negative values, which a plain char
  // can hold for non-ASCII bytes.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Matches anywhere in the name, and the first hit wins. "Claude-Code" doesn't contain "codex"
  // and gives CLAUDE_CONFIG_DIR, while a name with both "codex" and "claude" gives CODEX_HOME.
  if (lower.find("codex") != std::string::npos) return "CODEX_HOME";
  if (lower.find("claude") != std::string::npos) return "CLAUDE_CONFIG_DIR";
  if (lower.find("gemini") != std::string::npos) return "GEMINI_HOME";
  return std::nullopt;
}

std::string_view visibility_wire(agent::node::NodeVisibility v) {
  switch (v) {
    case agent::node::NodeVisibility::gated:
      return "gated";
    case agent::node::NodeVisibility::unlisted:
      return "unlisted";
    default:
      return "public";
  }
}

namespace {

boost::asio::awaitable<http::Response> get_access(std::shared_ptr<agent::node::NodeState> node) {
  nlohmann::json out = {{"visibility", visibility_wire(node->visibility->get())}};
  co_return http::Response::json(200, out.dump());
}

boost::asio::awaitable<http::Response> set_access(std::shared_ptr<agent::node::NodeState> node,
                                                  http::Request req) {
  auto body = http::json_body<AccessReq>(req);
  if (!body) co_return std::move(body.refusal());
  using agent::node::NodeVisibility;
  std::optional<NodeVisibility> level;
  const std::string& text = body->level;
  // Two levels have a second spelling: "friends" means gated and "private" means unlisted. The
  // reply uses the wire name, so a request for "friends" is answered with "gated". Matching is
  // case-sensitive, and anything else gets a 400 and changes nothing.
  if (text == "public")
    level = NodeVisibility::public_;
  else if (text == "gated" || text == "friends")
    level = NodeVisibility::gated;
  else if (text == "unlisted" || text == "private")
    level = NodeVisibility::unlisted;
  if (!level) co_return http::Response::text(400, "unknown level " + text);
  node->visibility->set(*level);
  nlohmann::ordered_json out;
  out["ok"] = true;
  out["visibility"] = visibility_wire(node->visibility->get());
  co_return http::Response::json(200, out.dump());
}

nlohmann::json tags_value(const std::optional<protocol::DerivedTags>& tags) {
  if (!tags) return nullptr;
  return codec::to_value(*tags);
}

boost::asio::awaitable<http::Response> get_tags(std::shared_ptr<agent::node::NodeState> node,
                                                http::Request req) {
  const std::string id(req.param("id").value_or(""));
  std::optional<protocol::DerivedTags> tags;
  // An id without derived tags, known or not, isn't an error: the reply is a 200 with null tags.
  if (auto found = node->caps.derived_tags()->get(id)) tags = *found;
  nlohmann::json out = {{"id", id}, {"tags", tags_value(tags)}};
  co_return http::Response::json(200, out.dump());
}

boost::asio::awaitable<http::Response> rebuild_tags(state::AppState state, http::Request req) {
  const std::string id(req.param("id").value_or(""));
  // The id names a directory below the state directory.
  if (!core::is_plain_name(id))
    co_return http::Response::text(400, "cap id is not a plain name: " + id);
  const auto file = core::agents_md_path(id);
  auto text = read_file(file);
  if (!text)
    co_return http::Response::text(
        404, "no AGENTS.md at " + file.string() + ": " + text.error().message());
  if (!codec::is_valid_utf8(*text))
    co_return http::Response::text(
        404, "no AGENTS.md at " + file.string() + ": stream did not contain valid UTF-8");
  // The file has been read and checked as UTF-8 by now, so tags stored earlier stay untouched when
  // it is missing or unreadable.
  indexer_glue::GlueState glue{state.node_state, state.admin_token};
  auto deriving = indexer_glue::derive_tags(glue, std::move(*text));
  protocol::DerivedTags tags = co_await std::move(deriving);
  state.node_state->caps.set_derived_tags(id, tags);
  nlohmann::json out = {{"id", id}, {"ok", true}, {"tags", codec::to_value(tags)}};
  co_return http::Response::json(200, out.dump());
}

boost::asio::awaitable<http::Response> drop_tags(std::shared_ptr<agent::node::NodeState> node,
                                                 http::Request req) {
  const std::string id(req.param("id").value_or(""));
  // Dropping tags that don't exist still answers 200 with ok true; `removed` tells whether there
  // was anything to drop.
  const bool removed = node->caps.derived_tags()->remove(id).has_value();
  nlohmann::json out = {{"id", id}, {"ok", true}, {"removed", removed}};
  co_return http::Response::json(200, out.dump());
}

boost::asio::awaitable<http::Response> remove_cap(std::shared_ptr<agent::node::NodeState> node,
                                                  http::Request req) {
  const std::string id(req.param("id").value_or(""));
  if (id == "echo") co_return http::Response::text(400, "echo 是内置 cap 不能删");
  // `removed` speaks of the running registry only. The stored copy is deleted as a separate step
  // even if nothing was registered, and a failure there is printed but doesn't change the reply.
  const bool removed = node->caps.unregister_capability(id);
  if (auto gone = caps_store::remove(id); !gone)
    err_stream() << "⚠ caps_store.remove: " << gone.error().message() << "\n";
  nlohmann::json out = {{"id", id}, {"ok", true}, {"removed", removed}};
  co_return http::Response::json(200, out.dump());
}

}  // namespace

// The path is compared with the route pattern itself, so "{id}" is literal text here and the
// handlers read the real id from the request. An empty handler means that no route matched.
http::Handler handler_for(std::string_view method, std::string_view path,
                          const state::AppState& state) {
  if (method == "GET" && path == "/register")
    return [state](http::Request req) { return ws_register(state, std::move(req)); };
  auto node = state.node_state;
  // Without a node only /register gets a handler, since the routes below use the node directly.
  if (!node) return {};
  if (method == "GET" && path == "/access")
    return [node](http::Request) { return get_access(node); };
  if (method == "POST" && path == "/access")
    return [node](http::Request req) { return set_access(node, std::move(req)); };
  if (method == "GET" && path == "/capabilities/{id}/tags")
    return [node](http::Request req) { return get_tags(node, std::move(req)); };
  if (method == "POST" && path == "/capabilities/{id}/tags")
    return [state](http::Request req) { return rebuild_tags(state, std::move(req)); };
  if (method == "DELETE" && path == "/capabilities/{id}/tags")
    return [node](http::Request req) { return drop_tags(node, std::move(req)); };
  if (method == "DELETE" && path == "/capabilities/{id}")
    return [node](http::Request req) { return remove_cap(node, std::move(req)); };
  return {};
}

}  // namespace zelk::cli::api::caps
