#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/sharded_map.h"
#include "protocol/cap_list.h"

namespace zelk::http {
class WebSocket;
}

// The agent SDK: a local process offers caps to the network through the daemon's
// registration socket (GET /register, a WebSocket of JSON frames), serves the tasks that
// callers send to them, and keeps a cap registered across daemon restarts.
//
// Every connection sends the owner's admin token (`.admin-token` of the state directory) with
// its opening handshake, but only to a loopback address or over TLS.
namespace zelk::sdk {

// The per-cap task callback: takes the task's input, resolves to the result or an error.
using TaskHandler = std::shared_ptr<
    const std::function<boost::asio::awaitable<Result<nlohmann::json>>(nlohmann::json)>>;

TaskHandler make_handler(
    std::function<boost::asio::awaitable<Result<nlohmann::json>>(nlohmann::json)> fn);

// The reverse-tool part of a capability entry that the caller supplies.
struct ReverseToolOptions {
  std::optional<std::vector<std::string>> requires_reverse_tools;
  std::optional<std::vector<std::string>> optional_reverse_tools;
  std::optional<std::string> workspace_mode;
};

// A complete capability entry: kind "tool", both schemas {"type":"object"}, the options
// copied, nothing else.
protocol::PublisherCapability with_defaults(std::string id, std::string description,
                                            const ReverseToolOptions& options);

// The `summary` of a result frame: the first 200 characters of a string's own text, else of
// the value's compact JSON text.
std::string json_preview_200(const nlohmann::json& value);

// The default socket URL, used when neither the caller nor ZELK_DAEMON_URL names one.
inline constexpr std::string_view kDefaultDaemonUrl = "ws://127.0.0.1:7878/register";

// The socket URL: the caller's, else ZELK_DAEMON_URL unchanged, else none (the default).
std::optional<std::string> resolve_daemon_url(std::optional<std::string> given);

// The owner's admin token: `.admin-token` in the state directory, white space trimmed; none
// when missing, unreadable, not UTF-8 or blank. Read anew at every call.
std::optional<std::string> read_admin_token();

// Whether the token may travel to this URL: wss://, or ws:// to a loopback host.
bool token_allowed_for(std::string_view url);

// An asynchronous mutex usable from any thread of a multi-threaded runtime.
class AsyncMutex {
 public:
  explicit AsyncMutex(boost::asio::any_io_executor ex);
  ~AsyncMutex();
  boost::asio::awaitable<void> lock();
  void unlock();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The sending half of a registration socket; every frame is sent while holding `mutex`.
struct Sink {
  std::shared_ptr<http::WebSocket> ws;
  AsyncMutex mutex;
  explicit Sink(std::shared_ptr<http::WebSocket> socket, boost::asio::any_io_executor ex);
  // Sends one text message under the mutex; the send's outcome.
  boost::asio::awaitable<Result<void>> send(std::string text);
};

// A one-shot outcome of a reverse tool call.
struct Waiter {
  std::function<void(Result<nlohmann::json>)> complete;
};

// One task in progress.
struct RunningTask {
  std::string task_id;
  std::optional<std::string> reverse_tool_token;
  std::shared_ptr<Sink> sink;
  std::shared_ptr<ShardedMap<std::string, std::shared_ptr<Waiter>>> pending;
};
using RunningTasks = ShardedMap<std::string, std::shared_ptr<RunningTask>>;

// One earlier turn of the caller's session.
struct HistoryItem {
  std::string role;
  nlohmann::json content;
};

// What a context handler learns of a task, read from the reserved members of its input.
struct TaskContext {
  std::optional<std::string> session_id;
  std::vector<HistoryItem> session_history;
  std::string caller_peer_id;
  std::optional<std::string> caller_owner_fingerprint;
  bool allow_host_fs_bypass = false;
  std::vector<std::string> exclude_peer_ids;
  std::optional<std::string> task_id;
  std::uint32_t prior_turn_count = 0;
  std::vector<std::string> reverse_tools;
  std::optional<std::string> reverse_tool_policy;
  std::optional<std::string> reverse_tool_token;
  std::vector<std::string> auto_approve_prefixes;
  std::optional<std::string> workspace_dir;
  std::shared_ptr<RunningTask> task;
};

// The context of an input; an input that is not an object gives every default.
TaskContext task_context(const nlohmann::json& input);

using ContextHandler =
    std::shared_ptr<const std::function<boost::asio::awaitable<Result<nlohmann::json>>(
        nlohmann::json, TaskContext)>>;

// One live registration socket; copies share it.
struct SdkConnection {
  std::shared_ptr<Sink> sink;
  std::shared_ptr<ShardedMap<std::string, TaskHandler>> handlers;
  std::shared_ptr<ShardedMap<std::string, ContextHandler>> context_handlers;
  std::shared_ptr<std::atomic<bool>> ready;

  // Polls `ready` 50 times 100 ms apart; fails with "daemon never sent 'ready' within 5s".
  boost::asio::awaitable<Result<void>> wait_ready() const;
};

// Opens the socket (the given URL, else the default), sends the hello with the caps, starts
// the frame loop and returns without waiting for "ready". Fails with "connect <url>: ...".
boost::asio::awaitable<Result<SdkConnection>> connect(
    std::vector<protocol::PublisherCapability> capabilities, std::optional<std::string> daemon_url);

// Reads the daemon's frames until the socket ends: sets `ready`, answers pings, starts one
// task runner per task frame, delivers reverse tool results.
boost::asio::awaitable<void> frame_loop(
    std::shared_ptr<http::WebSocket> ws, std::shared_ptr<Sink> sink,
    std::shared_ptr<std::atomic<bool>> ready,
    std::shared_ptr<ShardedMap<std::string, TaskHandler>> handlers,
    std::shared_ptr<ShardedMap<std::string, ContextHandler>> context_handlers,
    std::shared_ptr<RunningTasks> running_tasks);

// Runs one task through its handler and sends the result or error frame.
boost::asio::awaitable<void> run_task(TaskContext context, std::string task_id, std::string cap_id,
                                      nlohmann::json input,
                                      std::shared_ptr<RunningTasks> running_tasks,
                                      std::shared_ptr<Sink> sink, ContextHandler context_handler,
                                      TaskHandler handler);

// The frame a task runner sends for a handler's outcome (none: no handler).
std::string task_outcome_frame(const std::string& task_id, const std::string& cap_id,
                               const std::optional<Result<nlohmann::json>>& outcome);

// Keeps one cap registered: connects, re-registers after every disconnect (back-off 500 ms
// doubling to 30 s between failed attempts), sends a keep-alive every 5 s. Stopped by
// setting `stop`; the task ends within one keep-alive period or back-off wait.
struct SuperviseHandle {
  std::shared_ptr<std::atomic<bool>> stop;
};
SuperviseHandle supervise(boost::asio::any_io_executor ex, std::string cap_id,
                          std::string description, ReverseToolOptions options, TaskHandler handler,
                          std::optional<std::string> daemon_url);

// The next back-off after a failed attempt waited `current` ms.
std::uint64_t next_backoff(std::uint64_t current);

// One connection attempt with the one cap; the handler stored under its id.
boost::asio::awaitable<Result<SdkConnection>> register_handler(
    std::string cap_id, std::string description, ReverseToolOptions options, TaskHandler handler,
    std::optional<std::string> daemon_url);

}  // namespace zelk::sdk
