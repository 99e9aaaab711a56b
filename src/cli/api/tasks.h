#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/task_registry.h"
#include "cli/api/state.h"
#include "codec/declare.h"
#include "http/message.h"
#include "http/server.h"

// The task event stream of the local API (GET /task/{id}/stream): a task's retained events
// and then its live ones, as server-sent events, until its result or error.
namespace zelk::cli::api::tasks {

// The keep-alive comment sent after 10 seconds without an event.
inline constexpr std::string_view kKeepAlive = ": zelk-keepalive\n\n";

// One task event as one server-sent event: its name ("chunk", "progress", "result", "error",
// "phase-change", "heartbeat") and one data line of compact, key-sorted JSON. An event whose
// data cannot be written is an empty event.
std::string task_event_to_sse(const agent::task_registry::TaskEvent& event);

// Whether the event ends a stream (a result or an error).
bool is_terminal(const agent::task_registry::TaskEvent& event);

// The forwarding task of one stream: replays `past` (oldest first); unless the task had its
// outcome already, forwards live events until a result or error, the end of the task's
// entry, or a lag (then one error event with code 503). Ends the body when done; stops early
// when the client has gone.
boost::asio::awaitable<void> pump_task_events(std::vector<agent::task_registry::TaskEvent> past,
                                              bool finished,
                                              agent::task_registry::TaskSubscription live,
                                              std::shared_ptr<http::BodySink> sink);

// The body of POST /inbox/reply.
struct ReplyReq {
  std::string id;
  std::string response;
};
ZELK_CODEC(ReplyReq);

// The handler of one of this area's routes (task list, detail, cancel and stream, the task
// tree, the inbox), or an empty handler for a route it does not serve.
http::Handler handler_for(std::string_view method, std::string_view path,
                          const state::AppState& state);

// GET /tasks/{id}/tree: the audit rows of the task (its own row when there is one, found by
// task id or row id) and of the calls it started, breadth first through the rows' parent
// task ids, each level oldest first, at most 500 rows: {"count", "nodes", "root"}. 404
// "no task tree for {id}" when there is none; 500 with the database's message when a query
// fails.
boost::asio::awaitable<http::Response> task_tree(std::shared_ptr<store::AuditDb> db,
                                                 http::Request req);

// POST /inbox/reply: takes the entry out of the inbox and hands {"text": response} (summary:
// its first 500 characters) to the waiting party; {"ok": false} when there is no entry or its
// sender is taken or busy.
boost::asio::awaitable<http::Response> inbox_reply(state::AppState state, http::Request req);

// GET /task/{id}/stream: 404 "no task: {id}" for an unknown task, else a text/event-stream
// response fed by pump_task_events, with the keep-alive comment after 10 idle seconds.
boost::asio::awaitable<http::Response> stream_task(state::AppState state, http::Request req);

}  // namespace zelk::cli::api::tasks
