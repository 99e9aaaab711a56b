/*
 * Serves the local API's task and inbox routes: listing, detail, cancel, live event stream, audit
 * tree, and replies to waiting inbox entries. handler_for picks a coroutine for a method and route
 * pattern and gives it copies of the state it needs. A stream starts in stream_task, which takes
 * past events and a live subscription together and hands both to a detached pump that writes
 * server-sent events into a body pipe. Tree requests walk the audit table level by level under the
 * database mutex. An inbox reply removes the entry first and then takes its one-shot sender, so a
 * sender runs at most once.
 */
#include "cli/api/tasks.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <set>

#include "agent/bridge/bridge_exec.h"
#include "cli/store.h"
#include "codec/codec.h"
#include "core/datetime.h"
#include "core/sqlite.h"
#include "http/json_body.h"
#include "http/server.h"

namespace zelk::cli::api::tasks {

namespace tr = agent::task_registry;

namespace {

// Goes out as the message of the closing error event when a subscriber fell behind. Reconnecting
// helps because a new subscription begins with the retained events again.
constexpr std::string_view kLagMessage =
    "subscriber lagged; reconnect with GET /task/:id/stream to resync";

// Maps an event to its stream name and JSON data. The names are string literals, so the returned
// view stays valid after the event is gone. The last branch takes whatever alternative is left and
// reads phase and idle_for_ms, so a new event type without those fields fails to compile here,
// while one that has them would go out as a heartbeat.
std::pair<std::string_view, nlohmann::json> event_parts(const tr::TaskEvent& event) {
  return std::visit(
      [](const auto& e) -> std::pair<std::string_view, nlohmann::json> {
        using E = std::decay_t<decltype(e)>;
        nlohmann::json data = nlohmann::json::object();
        if constexpr (std::is_same_v<E, tr::ChunkEvent>) {
          data["text"] = e.text;
          return {"chunk", std::move(data)};
        } else if constexpr (std::is_same_v<E, tr::ProgressEvent>) {
          data["stage"] = e.stage;
          // An absent detail is written as null, not left out, so a client finds the key in every
          // progress event; reason in a phase change is treated the same way.
          data["detail"] = e.detail ? *e.detail : nlohmann::json();
          return {"progress", std::move(data)};
        } else if constexpr (std::is_same_v<E, tr::ResultEvent>) {
          data["result"] = e.result;
          data["summary"] = e.summary;
          data["latencyMs"] = e.latency_ms;
          return {"result", std::move(data)};
        } else if constexpr (std::is_same_v<E, tr::ErrorEvent>) {
          data["code"] = e.code;
          data["message"] = e.message;
          return {"error", std::move(data)};
        } else if constexpr (std::is_same_v<E, tr::PhaseTransition>) {
          data["at"] = format_rfc3339(e.at);
          data["from"] = std::string(tr::as_string(e.from));
          data["to"] = std::string(tr::as_string(e.to));
          data["reason"] = e.reason ? nlohmann::json(*e.reason) : nlohmann::json();
          return {"phase-change", std::move(data)};
        } else {
          data["phase"] = std::string(tr::as_string(e.phase));
          data["idleForMs"] = e.idle_for_ms;
          return {"heartbeat", std::move(data)};
        }
      },
      static_cast<const tr::TaskEvent::variant&>(event));
}

// Builds one frame, for example event: chunk, then data: {"text":"hi"}, then a blank line that
// ends the event. The data must be a single line, since a raw line break would cut it short;
// compact dump() output meets this because JSON escapes line breaks inside strings.
std::string sse_text(std::string_view name, std::string_view data) {
  std::string out;
  out.append("event: ").append(name).append("\ndata: ").append(data).append("\n\n");
  return out;
}

// Whether the task has its outcome now.
bool has_outcome(const tr::TaskRegistry& registry, const std::string& id) {
  auto handle = registry.handle(id);
  if (!handle) return true;  // the entry went away: nothing more will come
  // The outcome is read under the cell's own mutex because the task may be setting it at the same
  // moment.
  std::lock_guard lock(handle->cell->mutex);
  return handle->cell->entry.outcome.has_value();
}

}  // namespace

std::string task_event_to_sse(const tr::TaskEvent& event) {
  auto [name, data] = event_parts(event);
  try {
    return sse_text(name, data.dump());
  } catch (const nlohmann::json::exception&) {
    // A lone blank line carries no event name or data, so a client dispatches nothing and the
    // stream goes on with the next event.
    return "\n";  // text that is not UTF-8 cannot be written as JSON
  }
}

// Both loops of pump_task_events stop on this. A phase change does not count, whatever phase it
// leads to, so the stream stays open for the result or error itself.
bool is_terminal(const tr::TaskEvent& event) {
  return std::holds_alternative<tr::ResultEvent>(event) ||
         std::holds_alternative<tr::ErrorEvent>(event);
}

boost::asio::awaitable<void> pump_task_events(std::vector<tr::TaskEvent> past, bool finished,
                                              tr::TaskSubscription live,
                                              std::shared_ptr<http::BodySink> sink) {
  // The replay finishes before the subscription is read, which keeps the order: events arriving
  // meanwhile wait in `live`. A failed send means the reader is gone, so the coroutine returns at
  // once without finishing the body.
  for (const auto& event : past) {
    std::string piece = task_event_to_sse(event);
    const bool sent = co_await sink->send(std::move(piece));
    if (!sent) co_return;
  }
  if (finished) {
    // The outcome came before the stream started; what arrived since the copy was taken
    // (at most the final event) is already waiting in the subscription.
    while (auto event = live.try_next()) {
      std::string piece = task_event_to_sse(*event);
      const bool sent = co_await sink->send(std::move(piece));
      if (!sent || is_terminal(*event)) break;
    }
    sink->finish();
    co_return;
  }
  for (;;) {
    auto event = co_await live.next();
    if (!event) break;  // the task's entry is gone
    // The lag is checked before the fetched event is forwarded, so that event is dropped and the
    // client gets an explicit error in place of a stream with a silent gap.
    if (live.lagged() > 0) {
      nlohmann::json data = {{"code", 503}, {"message", kLagMessage}};
      std::string piece = sse_text("error", data.dump());
      const bool sent = co_await sink->send(std::move(piece));
      (void)sent;
      break;
    }
    std::string piece = task_event_to_sse(*event);
    const bool sent = co_await sink->send(std::move(piece));
    if (!sent || is_terminal(*event)) break;
  }
  sink->finish();
}

boost::asio::awaitable<http::Response> stream_task(state::AppState state, http::Request req) {
  const std::string id(req.param("id").value_or(""));
  // Subscribing must come before has_outcome. If the task ends between the two calls, its final
  // event is already in the subscription and the pump drains it; if it ends later, `finished` is
  // false and the pump waits for it. With the order reversed, a task ending in between would look
  // unfinished although its final event was already among the past ones, and the pump would wait
  // for another.
  auto subscribed = state.tasks.subscribe(id);
  if (!subscribed) co_return http::Response::text(404, "no task: " + id);
  std::vector<tr::TaskEvent> past = std::move(subscribed->first);
  tr::TaskSubscription live = std::move(subscribed->second);
  const bool finished = has_outcome(state.tasks, id);

  http::BodyPipeOptions options;
  options.capacity = 64;
  options.idle = std::chrono::seconds(10);
  // The piece starts with a colon, which makes it a comment in the event stream format: it keeps
  // the connection busy but raises no event in the client.
  options.idle_piece = std::string(kKeepAlive);
  auto pipe = http::make_body_pipe(std::move(options));
  auto ex = co_await boost::asio::this_coro::executor;
  // The pump runs on its own beside the response, which is returned at once with the reading end
  // of the pipe. Everything it needs is moved or copied into its parameters, so it does not depend
  // on this coroutine's locals, which are destroyed when the response is returned.
  boost::asio::co_spawn(ex, pump_task_events(std::move(past), finished, std::move(live), pipe.sink),
                        boost::asio::detached);
  co_return http::sse_response(pipe.source);
}

using codec::field;
// Ties the JSON keys to the members; inbox_reply relies on this when it reads its body through
// http::json_body.
ZELK_DEFINE_STRUCT(ReplyReq, "ReplyReq", field("id", &ReplyReq::id),
                   field("response", &ReplyReq::response));

namespace {

using nlohmann::ordered_json;

// Counts rows over the whole tree, the root's own row included, not per level.
constexpr std::size_t kTreeLimit = 500;

// Reparses codec output into a value that keeps the key order of the text. Plain nlohmann::json
// would sort the keys, and a nested object would then differ in order from what the codec wrote.
ordered_json ordered(const std::string& compact) {
  return ordered_json::parse(compact);
}

// A task without an outcome is reported as running, not as null, so both cases reach the client
// through the codec in its status form.
ordered_json status_json(const std::optional<tr::TaskOutcome>& outcome) {
  if (!outcome) return ordered(codec::to_json(tr::TaskStatusJson(tr::TaskRunning{})));
  return ordered(codec::to_json(*outcome));
}

// Keys are written in the order they are assigned here. peerId is left out when the task has none,
// and get_task, which builds on this row, has to allow for that.
ordered_json task_row(const tr::TaskSummary& t) {
  ordered_json o;
  o["id"] = t.id;
  o["capability"] = t.capability;
  if (t.peer_id) o["peerId"] = *t.peer_id;
  o["status"] = status_json(t.outcome);
  o["createdAt"] = format_rfc3339(t.created_at);
  o["updatedAt"] = format_rfc3339(t.updated_at);
  o["phase"] = std::string(tr::as_string(t.phase));
  o["lastActivityAt"] = format_rfc3339(t.last_activity_at);
  return o;
}

boost::asio::awaitable<http::Response> list_tasks(tr::TaskRegistry tasks) {
  auto rows = tasks.list();
  // Newest first; the stable sort keeps tasks with equal creation times in the order the registry
  // listed them.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const tr::TaskSummary& a, const tr::TaskSummary& b) {
                     return a.created_at > b.created_at;
                   });
  ordered_json out = ordered_json::array();
  for (const auto& t : rows) out.push_back(task_row(t));
  co_return http::Response::json(200, out.dump());
}

boost::asio::awaitable<http::Response> get_task(tr::TaskRegistry tasks, http::Request req) {
  const std::string id(req.param("id").value_or(""));
  auto snap = tasks.snapshot(id);
  if (!snap) co_return http::Response::text(404, "no task: " + id);
  ordered_json row = task_row(snap->summary);
  ordered_json o;
  // The check matters for peerId: indexing a missing key on a non-const JSON object would insert
  // it as null, and the detail would then show a peerId that the list leaves out. The remaining
  // keys of the row are copied further down, to place them after the events.
  for (const char* key : {"id", "capability", "peerId", "status", "createdAt", "updatedAt"})
    if (row.contains(key)) o[key] = row[key];
  ordered_json events = ordered_json::array();
  for (const auto& e : snap->events) events.push_back(ordered(codec::to_json(e)));
  o["events"] = std::move(events);
  o["phase"] = row["phase"];
  ordered_json history = ordered_json::array();
  for (const auto& p : snap->phase_history) history.push_back(ordered(codec::to_json(p)));
  o["phaseHistory"] = std::move(history);
  o["lastActivityAt"] = row["lastActivityAt"];
  o["idleForMs"] = snap->idle_for_ms;
  co_return http::Response::json(200, o.dump());
}

boost::asio::awaitable<http::Response> cancel_task(tr::TaskRegistry tasks, http::Request req) {
  std::string id(req.param("id").value_or(""));
  auto cancelling = tasks.cancel(std::move(id));
  // An awaitable can be moved but not copied, so the stored one must be moved into co_await. A
  // false result covers both an unknown id and a task that has already ended, hence the single 404
  // text.
  const bool cancelled = co_await std::move(cancelling);
  if (!cancelled) co_return http::Response::text(404, "task not found or already terminal");
  co_return http::Response::json(200, R"({"ok":true})");
}

// Reads the rows of a prepared statement into `nodes`, at most up to the tree limit.
Result<std::vector<store::AuditEntry>> read_rows(sqlite::Statement& st, std::size_t room) {
  std::vector<store::AuditEntry> rows;
  // Room is tested before each step, so a full result does not fetch a further row. A step has
  // three outcomes: an error, which discards the rows read so far, a row, or the end of the
  // result.
  while (rows.size() < room) {
    auto row = st.step();
    if (!row) return row.error();
    if (!*row) break;
    auto entry = store::AuditEntry::from_row(st);
    if (!entry) return entry.error();
    rows.push_back(std::move(*entry));
  }
  return rows;
}

// The walk goes breadth first: one query for the row of the id itself, then one query per level
// for the rows whose parent is in the previous level. flush_audit runs before the mutex is taken,
// and the lock is then held across all the queries, so no other holder of that mutex can act
// between two levels. A database error at any level fails the whole walk; no partial tree is
// returned.
Result<std::vector<store::AuditEntry>> walk_tree(store::AuditDb& db, const std::string& id) {
  store::flush_audit(db);
  std::lock_guard lock(db.mutex);
  std::vector<store::AuditEntry> nodes;
  {
    auto st = db.db.prepare("SELECT " + std::string(store::kSelectColumns) +
                            " FROM audit WHERE task_id = ?1 OR id = ?1 LIMIT 1");
    if (!st) return st.error();
    ZELK_TRY(st->bind(1, std::string_view(id)));
    auto root = read_rows(*st, 1);
    if (!root) return root.error();
    for (auto& r : *root) nodes.push_back(std::move(r));
  }
  // Starts from the requested id, not from the row found above, so children are still found when
  // the task has no row of its own.
  std::vector<std::string> frontier{id};
  // Holds the task ids already queued, so each is expanded once and a loop such as t1 to t2 and
  // back to t1 ends. It limits expansion only: a row with a known task id is still added to the
  // nodes.
  std::set<std::string> seen{id};
  while (nodes.size() < kTreeLimit && !frontier.empty()) {
    // For a frontier of three ids this gives ?1,?2,?3. Only the numbers enter the SQL text; the
    // ids themselves are bound below. SQLite counts parameters from 1, hence i + 1 in the bind.
    // After the first round each id stems from a row already in nodes, so the list stays below
    // kTreeLimit.
    std::string placeholders;
    for (std::size_t i = 1; i <= frontier.size(); ++i) {
      if (i > 1) placeholders += ",";
      placeholders += "?" + std::to_string(i);
    }
    auto st =
        db.db.prepare("SELECT " + std::string(store::kSelectColumns) +
                      " FROM audit WHERE parent_task_id IN (" + placeholders + ") ORDER BY ts ASC");
    if (!st) return st.error();
    for (std::size_t i = 0; i < frontier.size(); ++i)
      ZELK_TRY(st->bind(static_cast<int>(i + 1), std::string_view(frontier[i])));
    // Passes on only the room that is left: with 480 nodes collected, this level may add 20 rows,
    // the oldest ones, as the query sorts by ts.
    auto level = read_rows(*st, kTreeLimit - nodes.size());
    if (!level) return level.error();
    std::vector<std::string> next;
    for (auto& row : *level) {
      // The task id is copied before the row is moved into nodes on the next line; the other way
      // round it would be read from a moved-from row. A row without a task id is listed but has no
      // children to look for.
      if (row.task_id && seen.insert(*row.task_id).second) next.push_back(*row.task_id);
      nodes.push_back(std::move(row));
    }
    frontier = std::move(next);
  }
  return nodes;
}

// The first `n` characters (code points) of a UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n) {
  // Bytes of the form 10xxxxxx continue a character, and every other byte starts one. The cut is
  // made only where a new character starts, so none is split: for "é!" with n = 1, the two bytes
  // of é count as one, and the cut falls at index 2, before the exclamation mark. A text with n
  // characters or fewer comes back whole.
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) {
      if (count == n) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

boost::asio::awaitable<http::Response> inbox_list(std::shared_ptr<state::Inbox> inbox) {
  nlohmann::json requests = nlohmann::json::array();
  // Without an inbox the answer is still 200 with an empty list, so a client need not tell the two
  // cases apart.
  if (inbox)
    inbox->items.for_each([&](const std::string&, const state::InboxItem& item) {
      requests.push_back({{"capability", item.capability},
                          {"from", item.from},
                          {"id", item.id},
                          {"message", item.message},
                          {"receivedAt", item.received_at}});
    });
  nlohmann::json out = {{"requests", std::move(requests)}};
  co_return http::Response::json(200, out.dump());
}

}  // namespace

// The db pointer is dereferenced without a check, so it must not be null. The 404 is reached only
// when the id has neither a row of its own nor any child row; a task known solely as a parent
// still gives a tree. The count is that of the returned nodes, so it stays at 500 when the limit
// cuts the tree.
boost::asio::awaitable<http::Response> task_tree(std::shared_ptr<store::AuditDb> db,
                                                 http::Request req) {
  const std::string id(req.param("id").value_or(""));
  auto nodes = walk_tree(*db, id);
  if (!nodes) co_return http::Response::text(500, nodes.error().message());
  if (nodes->empty()) co_return http::Response::text(404, "no task tree for " + id);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& n : *nodes) list.push_back(codec::to_value(n));
  nlohmann::json out = {{"count", nodes->size()}, {"nodes", std::move(list)}, {"root", id}};
  co_return http::Response::json(200, out.dump());
}

boost::asio::awaitable<http::Response> inbox_reply(state::AppState state, http::Request req) {
  auto body = http::json_body<ReplyReq>(req);
  if (!body) co_return std::move(body.refusal());
  // Shared by the refusals below: they answer 200 with ok set to false, while a body that cannot
  // be read gets the refusal made by json_body.
  auto refused = http::Response::json(200, R"({"ok":false})");
  if (!state.inbox) co_return refused;
  // The entry leaves the inbox before its reply slot is examined, so a refusal after this point
  // does not put it back, and a second reply with the same id finds nothing.
  auto taken = state.inbox->items.remove(body->id);
  if (!taken) co_return refused;
  std::shared_ptr<state::InboxReplySlot> slot = taken->second.reply;
  if (!slot) co_return refused;
  std::optional<std::function<void(agent::capability::ExecOutput)>> sender;
  {
    // Only tries the lock, so the coroutine never blocks its thread; a slot held by someone else
    // counts as a refusal.
    std::unique_lock lock(slot->mutex, std::try_to_lock);
    if (!lock.owns_lock()) co_return refused;
    // Leaves the slot empty, so whoever locks it next finds no sender. The call itself comes after
    // the lock is released, so the sender's code does not run while the slot's mutex is held.
    sender = std::exchange(slot->sender, std::nullopt);
  }
  // Two kinds of empty are ruled out: no sender in the slot, and a std::function without a target,
  // which would throw when called.
  if (!sender || !*sender) co_return refused;
  agent::capability::ExecOutput out;
  out.result = nlohmann::json{{"text", body->response}};
  out.summary = first_chars(body->response, 500);
  (*sender)(std::move(out));
  co_return http::Response::json(200, R"({"ok":true})");
}

http::Handler handler_for(std::string_view method, std::string_view path,
                          const state::AppState& state) {
  // The path is compared with the route pattern, braces included, not with a concrete request
  // path. Each lambda captures its state by copy and passes it by value, so the coroutine owns
  // what it uses even if the handler is destroyed while a request is still running.
  auto tasks = state.tasks;
  if (method == "GET" && path == "/tasks")
    return [tasks](http::Request) { return list_tasks(tasks); };
  if (method == "GET" && path == "/task/{id}")
    return [tasks](http::Request req) { return get_task(tasks, std::move(req)); };
  if (method == "POST" && path == "/task/{id}/cancel")
    return [tasks](http::Request req) { return cancel_task(tasks, std::move(req)); };
  if (method == "GET" && path == "/task/{id}/stream")
    return [state](http::Request req) { return stream_task(state, std::move(req)); };
  // The tree sits under /tasks, unlike the other routes for a single task, which are under /task.
  if (method == "GET" && path == "/tasks/{id}/tree") {
    auto db = state.db;
    return [db](http::Request req) { return task_tree(db, std::move(req)); };
  }
  if (method == "GET" && path == "/inbox/list") {
    auto inbox = state.inbox;
    return [inbox](http::Request) { return inbox_list(inbox); };
  }
  if (method == "POST" && path == "/inbox/reply")
    return [state](http::Request req) { return inbox_reply(state, std::move(req)); };
  return {};
}

}  // namespace zelk::cli::api::tasks
