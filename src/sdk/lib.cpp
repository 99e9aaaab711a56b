/*
 * Offers capabilities to the daemon over one WebSocket and runs the tasks that come back. A
 * connection sends its hello first and then starts a detached frame loop, which looks up a handler
 * for each task frame and starts a separate runner that sends back one result or error frame. The
 * loop, the runners and the returned connection share the sink, the handler maps and the ready
 * flag through shared pointers, so a handler inserted after connecting is seen by tasks that
 * arrive later. The loop and the runners also share the table of running tasks, through which
 * reverse tool results reach the task that waits for them. On top of this, supervision repeats the
 * connection whenever an attempt or a keep-alive send fails.
 */
#include "sdk/lib.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/env_settings.h"
#include "agent/text_util.h"
#include "codec/codec.h"
#include "codec/text_forms.h"
#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "http/message.h"
#include "http/url.h"
#include "http/websocket_client.h"
#include "protocol/sdk_frames.h"
#include "protocol/stream.h"

namespace zelk::sdk {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kSdkTarget = "zelk_sdk";
constexpr std::string_view kTokenHeader = "X-Zelk-Admin-Token";

// The redirected error code makes a cancelled wait end as a plain early return instead of an
// exception in the calling coroutine.
asio::awaitable<void> sleep_ms(std::uint64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(ms));
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// A member of the wrong type counts as absent, so callers cannot tell the two cases apart.
std::optional<std::string> string_member(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Elements that are not strings are skipped rather than failing the list: ["a", 1, "b"] gives "a"
// and "b".
std::vector<std::string> string_elements(const json& obj, const char* name) {
  std::vector<std::string> out;
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Accepts two spellings of a turn: {"role": "user", "content": "hi"} and the pair ["user", "hi"].
// The role must be a string, while the content may be any JSON value, null included. Anything else
// gives none, and task_context then drops that turn.
std::optional<HistoryItem> history_item(const json& v) {
  if (v.is_object()) {
    auto role = v.find("role");
    auto content = v.find("content");
    if (role == v.end() || content == v.end() || !role->is_string()) return std::nullopt;
    return HistoryItem{role->get<std::string>(), *content};
  }
  if (v.is_array() && v.size() == 2 && v[0].is_string())
    return HistoryItem{v[0].get<std::string>(), v[1]};
  return std::nullopt;
}

void trace_line(const std::string& text) {
  log::emit({log::Level::trace, kSdkTarget, text});
}

}  // namespace

// The function sits behind a shared pointer to const, so the handler map, a supervisor and running
// tasks copy only the pointer. Pass a callable function: run_task tests the pointer alone, and
// calling an empty std::function throws.
TaskHandler make_handler(std::function<asio::awaitable<Result<json>>(json)> fn) {
  return std::make_shared<const std::function<asio::awaitable<Result<json>>(json)>>(std::move(fn));
}

protocol::PublisherCapability with_defaults(std::string id, std::string description,
                                            const ReverseToolOptions& options) {
  protocol::PublisherCapability cap;
  cap.id = std::move(id);
  cap.kind = "tool";
  cap.description = std::move(description);
  cap.input_schema = json{{"type", "object"}};
  cap.output_schema = json{{"type", "object"}};
  cap.requires_reverse_tools = options.requires_reverse_tools;
  cap.optional_reverse_tools = options.optional_reverse_tools;
  cap.workspace_mode = options.workspace_mode;
  return cap;
}

std::string json_preview_200(const json& value) {
  return protocol::result_summary(value);
}

// A given URL wins even when it is an empty string. None is passed on as none, because connect
// fills in the default itself.
std::optional<std::string> resolve_daemon_url(std::optional<std::string> given) {
  if (given) return given;
  if (auto env = agent::env_text("ZELK_DAEMON_URL")) return env;
  return std::nullopt;
}

std::optional<std::string> read_admin_token() {
  auto text = read_file(core::zelk_home() / ".admin-token");
  if (!text || !codec::is_valid_utf8(*text)) return std::nullopt;
  // The trimmed token is a view into the file's text, so it must be copied into a string before
  // that text goes out of scope.
  const std::string_view token = agent::trim_unicode(*text);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

bool token_allowed_for(std::string_view url) {
  if (url.starts_with("wss://")) return true;
  if (!url.starts_with("ws://")) return false;
  auto rest = url.substr(5);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) return false;  // no userinfo
  std::string_view host;
  // An IPv6 host contains colons itself, so it is taken from between its brackets: "[::1]:7878"
  // gives "::1". A missing closing bracket refuses the token.
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(1, close - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  if (host == "localhost") return true;
  // Apart from "localhost", a name is not an address literal, so parsing fails and the token is
  // held back.
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  return !ec && addr.is_loopback();
}

// --- AsyncMutex --------------------------------------------------------------------------

struct AsyncMutex::Impl {
  // A channel with room for one message serves as the lock: a message in the buffer means the lock
  // is held. A second sender is suspended without blocking its thread until the message is taken
  // out.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slots;
  explicit Impl(asio::any_io_executor ex) : slots(ex, 1) {}
};

AsyncMutex::AsyncMutex(asio::any_io_executor ex) : impl_(std::make_unique<Impl>(ex)) {}
// Defined here because Impl is complete only in this file, and the unique_ptr needs the complete
// type to delete it.
AsyncMutex::~AsyncMutex() = default;

asio::awaitable<void> AsyncMutex::lock() {
  boost::system::error_code ec;
  co_await impl_->slots.async_send(boost::system::error_code{},
                                   asio::redirect_error(asio::use_awaitable, ec));
}

// Taking the message out frees the slot, and a suspended lock() can then place its own. When the
// channel is empty, try_receive finds nothing and the call has no effect.
void AsyncMutex::unlock() {
  impl_->slots.try_receive([](boost::system::error_code) {});
}

Sink::Sink(std::shared_ptr<http::WebSocket> socket, asio::any_io_executor ex)
    : ws(std::move(socket)), mutex(ex) {}

// Task runners, pongs and keep-alives share one socket, and the mutex keeps their sends from
// overlapping. The outcome is stored before the unlock, so a send that reports an error still
// releases the mutex for the next sender.
asio::awaitable<Result<void>> Sink::send(std::string text) {
  co_await mutex.lock();
  auto sending = ws->send_text(std::move(text));
  Result<void> sent = co_await std::move(sending);
  mutex.unlock();
  co_return sent;
}

// --- TaskContext -------------------------------------------------------------------------

TaskContext task_context(const json& input) {
  TaskContext c;
  if (!input.is_object()) return c;
  c.session_id = string_member(input, "__sessionId");
  if (auto it = input.find("__sessionHistory"); it != input.end() && it->is_array())
    for (const auto& e : *it)
      if (auto item = history_item(e)) c.session_history.push_back(std::move(*item));
  c.caller_peer_id = string_member(input, "__callerPeerId").value_or("");
  c.caller_owner_fingerprint = string_member(input, "__callerOwnerFingerprint");
  if (auto it = input.find("__allowHostFsBypass"); it != input.end() && it->is_boolean())
    c.allow_host_fs_bypass = it->get<bool>();
  c.exclude_peer_ids = string_elements(input, "__excludePeerIds");
  // The first of these names that is present decides, even if its value is unusable: {"task_id":
  // 5, "taskId": "a"} leaves the id unset, because the loop stops at "task_id".
  for (const char* name : {"task_id", "taskId", "__taskId"}) {
    auto it = input.find(name);
    if (it == input.end()) continue;
    if (it->is_string()) c.task_id = it->get<std::string>();
    break;
  }
  // Values too large for 32 bits are clamped rather than wrapped: 5000000000 becomes 4294967295.
  // The JSON parser stores non-negative integers as unsigned; the second branch covers
  // non-negative values held as signed. Negative numbers, fractions and other types leave the
  // count at 0.
  if (auto it = input.find("__priorTurnCount"); it != input.end()) {
    if (it->is_number_unsigned()) {
      const auto v = it->get<std::uint64_t>();
      c.prior_turn_count = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      const auto v = static_cast<std::uint64_t>(it->get<std::int64_t>());
      c.prior_turn_count = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
    }
  }
  c.reverse_tools = string_elements(input, "__reverseTools");
  c.reverse_tool_policy = string_member(input, "__reverseToolPolicy");
  c.reverse_tool_token = string_member(input, "__reverseToolToken");
  c.auto_approve_prefixes = string_elements(input, "__autoApprovePrefixes");
  c.workspace_dir = string_member(input, "__zelkWorkspaceDir");
  return c;
}

// --- SdkConnection -----------------------------------------------------------------------

asio::awaitable<Result<void>> SdkConnection::wait_ready() const {
  for (int i = 0; i < 50; ++i) {
    if (ready->load()) co_return ok();
    co_await sleep_ms(100);
  }
  // One more look after the last sleep, so that a ready frame arriving during the fiftieth wait
  // still counts.
  if (ready->load()) co_return ok();
  co_return Error("daemon never sent 'ready' within 5s");
}

// The caller's executor also runs the frame loop and the tasks it starts. Success means that the
// hello was sent, not that the daemon accepted the capabilities; wait_ready covers the arrival of
// its ready frame.
asio::awaitable<Result<SdkConnection>> connect(
    std::vector<protocol::PublisherCapability> capabilities,
    std::optional<std::string> daemon_url) {
  const std::string url = daemon_url.value_or(std::string(kDefaultDaemonUrl));
  http::WebSocketOptions options;
  // The file is read only once the URL has passed the check. A missing token is no error here: the
  // handshake then goes out without the header.
  if (token_allowed_for(url))
    if (auto token = read_admin_token()) options.headers.set(kTokenHeader, *token);
  auto connecting = http::connect_websocket(url, std::move(options));
  auto opened = co_await std::move(connecting);
  if (!opened) co_return Error("connect " + url, opened.error().code());
  auto ex = co_await asio::this_coro::executor;
  SdkConnection conn;
  conn.sink = std::make_shared<Sink>(*opened, ex);
  // Both maps start empty on every connection, so handlers have to be inserted again after a
  // reconnect.
  conn.handlers = std::make_shared<ShardedMap<std::string, TaskHandler>>();
  conn.context_handlers = std::make_shared<ShardedMap<std::string, ContextHandler>>();
  conn.ready = std::make_shared<std::atomic<bool>>(false);
  auto running = std::make_shared<RunningTasks>();

  protocol::HelloFrame hello;
  hello.version = 1;
  hello.capabilities = std::move(capabilities);
  const protocol::ClientFrame frame(std::move(hello));
  // The hello is sent before the loop is started, so a failed send returns an error with no loop
  // left running behind it.
  std::string text = codec::to_json(frame);
  auto sending = conn.sink->send(std::move(text));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::move(sent).error();

  // The loop holds its own shared pointers, so it keeps working when the caller drops the
  // connection object.
  asio::co_spawn(
      ex, frame_loop(*opened, conn.sink, conn.ready, conn.handlers, conn.context_handlers, running),
      asio::detached);
  co_return conn;
}

// --- The frame loop ----------------------------------------------------------------------

namespace {

// Hands a result to the waiter registered under its id. Removing the waiter from the map is what
// makes it one-shot: whoever gets it from remove() completes it, and a second result with the same
// id finds nothing. Results for unknown tasks or ids are dropped.
void deliver_reverse_result(RunningTasks& running, const std::string& task_id,
                            protocol::ReverseToolResult result) {
  auto entry = running.get_cloned(task_id);
  if (!entry || !*entry) return;
  const auto& task = **entry;
  if (task.reverse_tool_token != result.permission_token) {
    log::warn(kSdkTarget,
              "reverse tool result token mismatch for task=" + task_id + " id=" + result.id);
    // A wrong token also ends the call, with an error, so the handler does not go on waiting for
    // an id that has been answered.
    if (auto w = task.pending->remove(result.id))
      w->second->complete(Error("reverse tool result permissionToken mismatch"));
    return;
  }
  auto w = task.pending->remove(result.id);
  if (!w) return;
  if (result.error) {
    std::string message = *result.error;
    // The code is put in front of the message as "code: message". A code whose JSON form is not a
    // string is written as its JSON text.
    if (result.error_code) {
      auto code = codec::to_value(*result.error_code);
      message = (code.is_string() ? code.get<std::string>() : code.dump()) + ": " + message;
    }
    w->second->complete(Error(message));
  } else {
    // A result with neither an error nor an output counts as success with a null value.
    w->second->complete(result.output.value_or(json(nullptr)));
  }
}

}  // namespace

asio::awaitable<void> frame_loop(
    std::shared_ptr<http::WebSocket> ws, std::shared_ptr<Sink> sink,
    std::shared_ptr<std::atomic<bool>> ready,
    std::shared_ptr<ShardedMap<std::string, TaskHandler>> handlers,
    std::shared_ptr<ShardedMap<std::string, ContextHandler>> context_handlers,
    std::shared_ptr<RunningTasks> running_tasks) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto receiving = ws->receive();
    auto msg = co_await std::move(receiving);
    // Any receive error ends the loop; cancellation is merely left out of the log.
    if (!msg) {
      if (msg.error().code() != Errc::cancelled)
        log::warn(kSdkTarget, "[sdk] read err: " + msg.error().message());
      break;
    }
    if (msg->binary) continue;
    const std::string& raw = msg->data;
    auto frame = codec::from_json<protocol::ServerFrame>(raw);
    // A frame that cannot be parsed is logged and skipped, so one bad message does not cost the
    // connection.
    if (!frame) {
      log::warn(kSdkTarget, "[sdk] bad frame: " + frame.error().message() + "; raw=" + raw);
      continue;
    }
    if (auto* r = std::get_if<protocol::ReadyFrame>(&*frame)) {
      log::info(kSdkTarget, "[sdk] ready: registered=" + std::to_string(r->registered.size()) +
                                " rejected=" + std::to_string(r->rejected.size()));
      ready->store(true);
    } else if (auto* t = std::get_if<protocol::TaskFrame>(&*frame)) {
      // Handlers are looked up when the task arrives, so later changes to the maps do not affect a
      // task already started. Both may be null; the runner then answers with "no-handler".
      ContextHandler ch = context_handlers->get_cloned(t->capability_id).value_or(nullptr);
      TaskHandler h = handlers->get_cloned(t->capability_id).value_or(nullptr);
      auto task = std::make_shared<RunningTask>();
      task->task_id = t->task_id;
      if (t->input.is_object())
        task->reverse_tool_token = string_member(t->input, "__reverseToolToken");
      task->sink = sink;
      task->pending = std::make_shared<ShardedMap<std::string, std::shared_ptr<Waiter>>>();
      // The task must be in the table before its runner starts, because reverse tool results are
      // matched to it by task id.
      running_tasks->insert(t->task_id, task);
      // The context is read from the input here, before the input is moved into the runner below.
      TaskContext context = task_context(t->input);
      context.task = task;
      // The runner is detached so that the loop can go on reading. Were the handler awaited here,
      // a reverse tool result it waits for could never be received.
      asio::co_spawn(ex,
                     run_task(std::move(context), t->task_id, t->capability_id, std::move(t->input),
                              running_tasks, sink, std::move(ch), std::move(h)),
                     asio::detached);
    } else if (auto* s = std::get_if<protocol::StreamUpdate>(&*frame)) {
      if (!s->delta || s->delta->is_null()) continue;
      auto delta = codec::from_value<protocol::StreamFrame>(*s->delta);
      if (!delta) {
        log::warn(kSdkTarget, "bad /register stream delta for task=" + s->task_id + ": " +
                                  delta.error().message());
        continue;
      }
      if (std::holds_alternative<protocol::StreamChunk>(*delta)) {
        trace_line("received reverse tool chunk frame for task=" + s->task_id);
      } else if (std::holds_alternative<protocol::TaskProgress>(*delta)) {
        trace_line("received task progress frame for task=" + s->task_id);
      } else if (std::holds_alternative<protocol::ReverseToolCall>(*delta)) {
        log::warn(kSdkTarget, "unexpected reverse-tool-call on /register stream path");
      } else {
        // By now the delta is taken to be a ReverseToolResult. A further alternative in
        // StreamFrame needs its own branch above, since std::get throws on a mismatch.
        deliver_reverse_result(*running_tasks, s->task_id,
                               std::get<protocol::ReverseToolResult>(std::move(*delta)));
      }
    } else if (std::holds_alternative<protocol::PingFrame>(*frame)) {
      const protocol::ClientFrame pong(protocol::PongFrame{});
      std::string text = codec::to_json(pong);
      auto sending = sink->send(std::move(text));
      auto sent = co_await std::move(sending);
      (void)sent;
    } else if (auto* e = std::get_if<protocol::RefusalFrame>(&*frame)) {
      log::warn(kSdkTarget, "[sdk] daemon error: " + e->message);
    }
  }
}

// Three cases: no outcome gives the error code "no-handler", a failed outcome gives
// "handler-error" with the handler's message, and a value gives a result frame carrying both the
// full value and its short summary.
std::string task_outcome_frame(const std::string& task_id, const std::string& cap_id,
                               const std::optional<Result<json>>& outcome) {
  std::optional<protocol::ClientFrame> frame;
  if (!outcome) {
    frame.emplace(protocol::TaskErrorFrame{task_id, "no handler for " + cap_id, "no-handler"});
  } else if (*outcome) {
    frame.emplace(protocol::ResultFrame{task_id, **outcome, json_preview_200(**outcome)});
  } else {
    frame.emplace(protocol::TaskErrorFrame{task_id, outcome->error().message(), "handler-error"});
  }
  return codec::to_json(*frame);
}

asio::awaitable<void> run_task(TaskContext context, std::string task_id, std::string cap_id,
                               json input, std::shared_ptr<RunningTasks> running_tasks,
                               std::shared_ptr<Sink> sink, ContextHandler context_handler,
                               TaskHandler handler) {
  std::optional<Result<json>> outcome;
  // When both kinds of handler are registered for an id, the context handler wins and the plain
  // one is not called.
  if (context_handler) {
    auto running = (*context_handler)(std::move(input), std::move(context));
    outcome.emplace(co_await std::move(running));
  } else if (handler) {
    auto running = (*handler)(std::move(input));
    outcome.emplace(co_await std::move(running));
  }
  // The pointers must live until the handler's coroutine has finished, since its function object
  // may hold state that the coroutine uses. They are released before the reply is sent.
  context_handler.reset();
  handler.reset();
  // The task leaves the table first, so new results no longer find it; then every call still
  // pending is failed. Ids are collected before anything is removed, so that the map is not
  // changed during the walk. A waiter that a late delivery has already taken is skipped, because
  // remove() returns nothing for it.
  if (auto entry = running_tasks->remove(task_id)) {
    std::vector<std::string> ids;
    entry->second->pending->for_each(
        [&](const std::string& id, const auto&) { ids.push_back(id); });
    for (const auto& id : ids)
      if (auto w = entry->second->pending->remove(id)) w->second->complete(Error("task finished"));
  }
  std::string text = task_outcome_frame(task_id, cap_id, outcome);
  auto sending = sink->send(std::move(text));
  auto sent = co_await std::move(sending);
  (void)sent;
}

// --- Supervision -------------------------------------------------------------------------

std::uint64_t next_backoff(std::uint64_t current) {
  return std::min<std::uint64_t>(current * 2, 30000);
}

namespace {

asio::awaitable<void> supervise_task(std::string cap_id, std::string description,
                                     ReverseToolOptions options, TaskHandler handler,
                                     std::optional<std::string> daemon_url,
                                     std::shared_ptr<std::atomic<bool>> stop) {
  std::uint64_t backoff = 500;
  while (!stop->load()) {
    // Built anew in each round because connect consumes the list. The URL is resolved again as
    // well, so ZELK_DAEMON_URL is consulted on each attempt when no URL was given.
    std::vector<protocol::PublisherCapability> caps{with_defaults(cap_id, description, options)};
    auto url = resolve_daemon_url(daemon_url);
    auto connecting = connect(std::move(caps), std::move(url));
    auto conn = co_await std::move(connecting);
    if (!conn) {
      log::warn(kSdkTarget, "[sdk-supervise] connect failed: " + conn.error().message() +
                                "; retry in " + std::to_string(backoff) + "ms");
      co_await sleep_ms(backoff);
      backoff = next_backoff(backoff);
      continue;
    }
    backoff = 500;
    // Each connection brings fresh maps, so the handler is stored again every time.
    conn->handlers->insert(cap_id, handler);
    log::info(kSdkTarget, "[sdk-supervise] connected; cap=" + cap_id);
    for (;;) {
      if (stop->load()) break;
      // The supervisor does not watch the frame loop. It learns of a lost connection from a failed
      // keep-alive send, which can be a full period after the socket closed.
      co_await sleep_ms(5000);
      const protocol::ClientFrame pong(protocol::PongFrame{});
      std::string text = codec::to_json(pong);
      auto sending = conn->sink->send(std::move(text));
      auto sent = co_await std::move(sending);
      if (!sent) {
        log::warn(kSdkTarget, "[sdk-supervise] disconnected, reconnecting...");
        break;
      }
    }
  }
}

}  // namespace

// The handle and the coroutine share the stop flag. Dropping the handle does not stop the
// supervision; only setting the flag to true does.
SuperviseHandle supervise(asio::any_io_executor ex, std::string cap_id, std::string description,
                          ReverseToolOptions options, TaskHandler handler,
                          std::optional<std::string> daemon_url) {
  SuperviseHandle h{std::make_shared<std::atomic<bool>>(false)};
  asio::co_spawn(ex,
                 supervise_task(std::move(cap_id), std::move(description), std::move(options),
                                std::move(handler), std::move(daemon_url), h.stop),
                 asio::detached);
  return h;
}

asio::awaitable<Result<SdkConnection>> register_handler(std::string cap_id, std::string description,
                                                        ReverseToolOptions options,
                                                        TaskHandler handler,
                                                        std::optional<std::string> daemon_url) {
  // The id is copied here, not moved, because it is needed again as the key of the handler map.
  std::vector<protocol::PublisherCapability> caps{
      with_defaults(cap_id, std::move(description), options)};
  auto url = resolve_daemon_url(std::move(daemon_url));
  auto connecting = connect(std::move(caps), std::move(url));
  auto conn = co_await std::move(connecting);
  if (!conn) co_return std::move(conn).error();
  conn->handlers->insert(cap_id, std::move(handler));
  co_return std::move(*conn);
}

}  // namespace zelk::sdk
