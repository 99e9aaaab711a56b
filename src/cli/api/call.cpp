#include "cli/api/call.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/bridge/bridge_exec.h"
#include "agent/dispatch/inband_keys.h"
#include "agent/dispatch/workspace_snapshot.h"
#include "agent/session/session_store.h"
#include "agent/stats.h"
#include "agent/task_registry/timeout_overrides.h"
#include "cli/api/admin/approvals.h"
#include "cli/api/attachments.h"
#include "cli/api/json_rejection.h"
#include "cli/api/tasks.h"
#include "codec/codec.h"
#include "core/uuid.h"
#include "http/json_body.h"
#include "net/deadline.h"
#include "transport/peer_text.h"

namespace zelk::cli::api::call {

namespace asio = boost::asio;
using codec::field;

ZELK_DEFINE_STRUCT(CallReq, "CallReq", field("peer", &CallReq::peer),
                   field("peerId", &CallReq::peer_id), field("query", &CallReq::query),
                   field("capability", &CallReq::capability).or_default(),
                   field("input", &CallReq::input), field("sessionId", &CallReq::session_id),
                   field("newSession", &CallReq::new_session).or_default(),
                   field("maxWaitSecs", &CallReq::max_wait_secs).also("max_wait_secs"),
                   field("attachments", &CallReq::attachments).or_default(),
                   field("attachSave", &CallReq::attach_save).also("attach_save"));

namespace {

// An unsigned 8-bit decimal number with at most one leading "+".
std::optional<std::uint8_t> parse_u8(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.size() > 3) return std::nullopt;
  unsigned n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > 255) return std::nullopt;
  return static_cast<std::uint8_t>(n);
}

std::uint64_t elapsed_since(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

http::Response json_reply(int status, const nlohmann::json& body) {
  try {
    return http::Response::json(status, body.dump());
  } catch (const nlohmann::json::exception& e) {
    return http::Response::text(500, e.what());
  }
}

// Visible ASCII, space and tab only.
bool header_counts(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 32 && u <= 126))) return false;
  }
  return true;
}

std::string trim_ws(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

asio::awaitable<http::Response> session_limit_reply(const state::AppState& state,
                                                    const std::string& message) {
  const auto& sessions = state.node_state->sessions;
  nlohmann::json per_client = nlohmann::json::object();
  for (const auto& [client, n] : sessions->counts_by_client()) per_client[client] = n;
  const std::size_t inflight = co_await agent::bridge::bridge_exec::inflight_count();
  std::uint64_t retry = 10;
  {
    double sum = 0;
    std::size_t n = 0;
    for (const auto& [cap, snap] : state.cap_stats->snapshot()) {
      if (snap.avg_latency_ms > 0) {
        sum += snap.avg_latency_ms;
        ++n;
      }
    }
    if (n > 0) {
      const double r = std::round(sum / static_cast<double>(n) / 1000.0);
      const std::uint64_t v = r <= 0 ? 0 : static_cast<std::uint64_t>(r);
      retry = std::clamp<std::uint64_t>(v, 2, 60);
    }
  }
  nlohmann::json body = {
      {"capacity",
       {{"maxSessions", sessions->settings().max_sessions},
        {"maxSessionsPerClient", sessions->settings().max_sessions_per_client}}},
      {"error", message},
      {"hint",
       "release a session via DELETE /sessions/<id>, retry after retryAfterSeconds, or call a "
       "different peer"},
      {"kind", "overload"},
      {"retryAfterSeconds", retry},
      {"usage",
       {{"active", sessions->len()}, {"inflightTotal", inflight}, {"perClient", per_client}}}};
  http::Response res = json_reply(503, body);
  res.headers.set("Retry-After", std::to_string(retry));
  co_return res;
}

// Wakes the audit writer when the last holder lets go.
struct AuditWake {
  explicit AuditWake(store::SharedAuditDb d) : db(std::move(d)) {}
  AuditWake(const AuditWake&) = delete;
  AuditWake& operator=(const AuditWake&) = delete;
  ~AuditWake() { store::wake_audit_writer(*db); }
  store::SharedAuditDb db;
};

// The peer id a text names, remembered for the last text read on this thread: a client calls
// the same peer again and again, and reading base58 costs far more than comparing the text.
Result<p2p::PeerId> read_peer_id(std::string_view text) {
  thread_local std::string last_text;
  thread_local std::optional<p2p::PeerId> last_id;
  if (last_id && text == last_text) return *last_id;
  auto id = p2p::PeerId::parse(text);
  if (id) {
    last_text.assign(text);
    last_id = *id;
  }
  return id;
}

// Runs the execution until it ends or `limit` passes: its outcome, or none when the limit
// passed first (the execution is then cancelled and awaited); an outcome that comes after the
// limit passed does not count.
asio::awaitable<std::optional<ExecOutcome>> within_limit(asio::awaitable<ExecOutcome> running,
                                                         std::chrono::seconds limit) {
  auto ex = co_await asio::this_coro::executor;
  net::Deadline deadline(ex, limit);
  auto bounded = deadline.run(std::move(running));
  net::Bounded<ExecOutcome> done = co_await std::move(bounded);
  if (done.cut != net::Cut::none) co_return std::nullopt;
  co_return std::move(done.value);
}

}  // namespace

Result<CallQuery> parse_call_query(std::string_view query) {
  CallQuery out;
  if (query.empty()) return out;
  std::size_t pos = 0;
  while (pos <= query.size()) {
    const auto amp = query.find('&', pos);
    const std::string_view piece =
        query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    pos = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    auto key = http::percent_decode(piece.substr(0, eq), true);
    auto value = http::percent_decode(
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1), true);
    if (!key || !value) return Error("invalid query string: bad percent escape");
    std::optional<std::uint8_t>* slot = nullptr;
    if (*key == "async") slot = &out.async;
    if (*key == "stream") slot = &out.stream;
    if (!slot) continue;
    if (slot->has_value()) return Error("invalid query string: duplicate field `" + *key + "`");
    auto n = parse_u8(*value);
    if (!n)
      return Error("invalid query string: " + *key + ": expected an unsigned 8-bit number, got `" +
                   *value + "`");
    *slot = *n;
  }
  return out;
}

std::pair<std::optional<std::string>, std::optional<std::string>> read_task_ids(
    const nlohmann::json& input) {
  std::pair<std::optional<std::string>, std::optional<std::string>> out;
  if (!input.is_object()) return out;
  if (auto it = input.find("__zelkTaskId"); it != input.end() && it->is_string())
    out.first = it->get<std::string>();
  if (auto it = input.find("__zelkParentTaskId"); it != input.end() && it->is_string())
    out.second = it->get<std::string>();
  return out;
}

TimeoutMode timeout_mode_from_env() {
  const char* v = std::getenv("ZELK_TIMEOUT_MODE");
  if (!v) return TimeoutMode::idle;
  const std::string_view s(v);
  if (s == "wall") return TimeoutMode::wall;
  if (s == "none") return TimeoutMode::none;
  return TimeoutMode::idle;
}

std::string_view lower_name(TimeoutMode mode) {
  switch (mode) {
    case TimeoutMode::wall:
      return "wall";
    case TimeoutMode::none:
      return "none";
    default:
      return "idle";
  }
}

std::string_view display_name(TimeoutMode mode) {
  switch (mode) {
    case TimeoutMode::wall:
      return "Wall";
    case TimeoutMode::none:
      return "None";
    default:
      return "Idle";
  }
}

std::string result_or_default(Result<std::string> event) {
  if (!event) return "\n";  // an event without any field
  return std::move(*event);
}

Result<std::string> json_event(std::string_view name, const nlohmann::json& data) {
  try {
    return http::sse_event(data.dump(), name);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

std::variant<Target, CallFailure> resolve_target(const CallReq& req, std::string_view no_p2p_text,
                                                 std::string_view missing_text) {
  if (req.peer && !req.peer->empty()) {
    auto addr = p2p::Multiaddr::parse(*req.peer);
    if (!addr) return CallFailure{400, "bad peer: " + addr.error().message()};
    std::optional<p2p::PeerId> last;
    for (const auto& c : addr->components()) {
      if (c.protocol != p2p::Protocol::p2p) continue;
      auto id = p2p::PeerId::from_bytes(c.value);
      if (id) last = *id;
    }
    if (!last) return CallFailure{400, std::string(no_p2p_text)};
    std::string text = transport::peer_text(*last);
    return Target{*last, *addr, std::move(text)};
  }
  if (req.peer_id && !req.peer_id->empty()) {
    auto id = read_peer_id(*req.peer_id);
    if (!id) return CallFailure{400, "bad peerId: " + id.error().message()};
    // An id read from base58 text prints back as that same text (one spelling per byte
    // string), so the text is kept instead of being written again.
    return Target{std::move(*id), std::nullopt, *req.peer_id};
  }
  return CallFailure{400, std::string(missing_text)};
}

asio::awaitable<std::variant<CallOk, CallFailure>> call_remote(const state::AppState& state,
                                                               CallReq& req) {
  auto [task_id, parent_task_id] = read_task_ids(req.input);

  // Only a call with a parent task can be held for the owner's approval.
  if (parent_task_id) {
    auto gating = admin::approvals::chain_approval_gate(parent_task_id, state, req);
    std::optional<CallFailure> refused = co_await std::move(gating);
    if (refused) co_return *refused;
  }

  const TimeoutMode mode = timeout_mode_from_env();
  const std::uint64_t task_limit = agent::task_registry::task_timeout_secs(state.task_timeout_secs);
  std::optional<std::uint64_t> limit;
  switch (mode) {
    case TimeoutMode::idle:
      limit = req.max_wait_secs.value_or(task_limit);
      break;
    case TimeoutMode::wall:
      limit = req.max_wait_secs ? std::min(task_limit, *req.max_wait_secs) : task_limit;
      break;
    case TimeoutMode::none:
      break;
  }

  auto target = resolve_target(req, "peer multiaddr 缺 /p2p/<id>", "缺 peer (multiaddr) 或 peerId");
  if (auto* failed = std::get_if<CallFailure>(&target)) co_return *failed;
  Target tgt = std::get<Target>(std::move(target));

  const auto start = std::chrono::steady_clock::now();
  const std::string& cap_id = req.capability;
  std::optional<std::string> session_id =
      req.new_session ? std::optional<std::string>(uuid::v4()) : req.session_id;
  auto node = state.node_state;
  const bool self = tgt.peer == node->local_peer_id;
  const std::string& peer_text = tgt.peer_text;

  // The input is not read again: it goes to the execution as it is.
  auto executing = execute_or_send(node, cap_id, session_id, std::move(req.input), self,
                                   std::move(tgt.peer), std::move(tgt.address));
  std::optional<ExecOutcome> outcome;
  if (limit) {
    // Seconds beyond what the clock can hold are as good as no limit.
    const std::uint64_t capped = std::min<std::uint64_t>(*limit, 100ull * 365 * 24 * 3600);
    auto limited =
        within_limit(std::move(executing), std::chrono::seconds(static_cast<std::int64_t>(capped)));
    outcome = co_await std::move(limited);
  } else {
    outcome = co_await std::move(executing);
  }

  if (!outcome) {
    if (!self) {
      const std::uint64_t latency = elapsed_since(start);
      state::audit_outbound_call(*state.cap_stats, *state.db, cap_id, false, latency, task_id,
                                 parent_task_id);
      state.reputation->add_failure(peer_text, "max_wait timeout " + std::to_string(*limit) + "s");
    }
    co_return CallFailure{504, "call timed out after " + std::to_string(*limit) +
                                   "s (mode=" + std::string(display_name(mode)) +
                                   "; ZELK_TIMEOUT_MODE=none disables this)"};
  }
  if (auto* dial = std::get_if<DialFailed>(&*outcome)) co_return CallFailure{502, dial->diagnosis};
  if (auto* err = std::get_if<Error>(&*outcome)) {
    const std::uint64_t latency = elapsed_since(start);
    const std::string text = err->message();
    if (!self) {
      state::audit_outbound_call(*state.cap_stats, *state.db, cap_id, false, latency, task_id,
                                 parent_task_id);
      if (text.find("session limit reached") != std::string::npos) {
        state.reputation->add_overload(peer_text);
      } else {
        const int times = text.find("protocol-version-mismatch") != std::string::npos ? 3 : 1;
        for (int i = 0; i < times; ++i) state.reputation->add_failure(peer_text, text);
      }
    }
    std::string message = text;
    if (is_dial_error(text))
      message = dial_failure_hint(local_outbound_ip("/p2p/" + peer_text, text));
    co_return CallFailure{500, std::move(message)};
  }

  agent::capability::ExecOutput out = std::get<agent::capability::ExecOutput>(std::move(*outcome));
  const std::uint64_t latency = elapsed_since(start);
  std::shared_ptr<void> after_answer;
  if (!self) {
    // The row is queued now, so every reader sees it; only the writer's wake-up waits until
    // the answer is out.
    state::audit_outbound_call(*state.cap_stats, *state.db, cap_id, true, latency, task_id,
                               parent_task_id, false);
    after_answer = std::make_shared<AuditWake>(state.db);
    state.reputation->add_success(peer_text, latency);
  }
  std::optional<std::string> reply_session = session_id;
  if (!reply_session && self)
    reply_session = node->sessions->find_for_caller(node->local_peer_text, cap_id);

  // The request id only names attachments the answer brings back.
  std::string request_id;
  if (!out.attachments.empty()) request_id = task_id ? *task_id : "call-" + uuid::v4();
  if (out.attachments.empty()) {
    attachments::strip_reserved_keys(out.result);
  } else {
    auto saving = attachments::staged_save(
        request_id, attachments::attach_save_mode(req.attach_save), out, state);
    co_await std::move(saving);
  }
  co_return CallOk{std::move(out.result), std::move(out.summary), latency, std::move(reply_session),
                   std::move(after_answer)};
}

namespace {

// Dumps the text `s` with the serializer as a JSON string value: the text is lent to a string
// value kept on this thread for the purpose (swapped in and back out), so no value is built
// on the heap for each answer.
void dump_text(nlohmann::detail::serializer<nlohmann::json>& out, std::string& s) {
  thread_local nlohmann::json lent = std::string();
  auto& held = lent.get_ref<std::string&>();
  held.swap(s);
  struct GiveBack {
    std::string& a;
    std::string& b;
    ~GiveBack() { a.swap(b); }
  } give_back{held, s};
  out.dump(lent, false, false, 0);
}

// The body of a plain call's answer, members in this order: result, summary, latencyMs,
// sessionId. One serializer writes every value into the one text, as dump() would write each
// (a text that is no valid UTF-8 throws the same error); the text is given room for the
// usual answer at once.
std::string ok_body(CallOk& ok) {
  std::string text;
  text.reserve(256 + ok.summary.size() + (ok.session_id ? ok.session_id->size() : 0));
  text = "{\"result\":";
  nlohmann::detail::serializer<nlohmann::json> out(
      nlohmann::detail::output_adapter<char, std::string>(text), ' ');
  out.dump(ok.result, false, false, 0);
  text += ",\"summary\":";
  dump_text(out, ok.summary);
  text += ",\"latencyMs\":";
  char digits[24];
  text.append(digits,
              static_cast<std::size_t>(
                  std::to_chars(digits, digits + sizeof digits, ok.latency_ms).ptr - digits));
  if (ok.session_id) {
    text += ",\"sessionId\":";
    dump_text(out, *ok.session_id);
  }
  text += '}';
  return text;
}

// A 4xx answer of the route with a JSON rejection shortened as the API's rewrite layer would
// shorten it: the route does this itself (none of its answers that could be 4xx is streamed),
// so that no coroutine of the layer's has to await its answer.
http::Response with_rejection_shortened(http::Response res) {
  zelk::api::rewrite_json_rejection_now(res);
  return res;
}

// handle_call on a state shared with the route, held until the answer is built; a 4xx answer
// comes with its JSON rejection shortened (with_rejection_shortened).
asio::awaitable<http::Response> handle_call_on(std::shared_ptr<const state::AppState> shared,
                                               http::Headers headers, CallQuery query,
                                               CallReq req) {
  const state::AppState& state = *shared;
  if (state.draining && state.draining->load()) {
    nlohmann::json body = {
        {"error", "daemon is shutting down"},
        {"hint", "this daemon is draining in-flight calls; retry later or use another peer"},
        {"kind", "shutdown"},
        {"retryAfterSeconds", 30}};
    http::Response res = json_reply(503, body);
    res.headers.set("Retry-After", "30");
    co_return res;
  }

  if (!req.attachments.empty()) {
    nlohmann::json list = codec::to_value(req.attachments);
    req.attachments.clear();
    if (req.input.is_object()) {
      req.input["__attachments"] = std::move(list);
    } else {
      nlohmann::json wrapped = nlohmann::json::object();
      wrapped["input"] = std::move(req.input);
      wrapped["__attachments"] = std::move(list);
      req.input = std::move(wrapped);
    }
  }

  if (req.workspace_snapshot) {
    nlohmann::json snap = codec::to_value(*req.workspace_snapshot);
    req.workspace_snapshot.reset();
    if (!req.input.is_object()) {
      nlohmann::json wrapped = nlohmann::json::object();
      wrapped["input"] = std::move(req.input);
      req.input = std::move(wrapped);
    }
    req.input[agent::dispatch::inband::kWorkspaceSnapshot] = std::move(snap);
    agent::dispatch::check_workspace_snapshot(req.input);
  }

  if (auto parent = headers.get("X-Zelk-Parent-Task"); parent && header_counts(*parent)) {
    if (!req.input.is_object()) {
      // Keep what the client sent: a non-object input travels under "input".
      nlohmann::json wrapped = nlohmann::json::object();
      wrapped["input"] = std::move(req.input);
      req.input = std::move(wrapped);
    }
    if (!req.input.contains("__zelkParentTaskId"))
      req.input["__zelkParentTaskId"] = std::string(*parent);
  }

  if (!req.peer && !req.peer_id && req.capability.empty() && req.query) {
    const std::string q = trim_ws(*req.query);
    if (!q.empty() && state.node) {
      auto finding = state.node->find(q, 3);
      std::vector<agent::node::FindHit> hits = co_await std::move(finding);
      const agent::node::FindHit* chosen = nullptr;
      for (const auto& hit : hits)
        if (hit.similarity >= 0.3f) {
          chosen = &hit;
          break;
        }
      if (!chosen) {
        nlohmann::json body = {
            {"error", "no capability matched query"},
            {"hint",
             "lower threshold via CLI `zelk find --query` and pass explicit --cap + --peer"},
            {"kind", "query_no_match"},
            {"query", q}};
        co_return with_rejection_shortened(json_reply(404, body));
      }
      req.peer_id = chosen->peer_id;
      req.capability = chosen->capability.id;
    }
  }

  auto ex = co_await asio::this_coro::executor;
  if (query.async == 1) {
    std::optional<std::string> label = req.peer ? req.peer : req.peer_id;
    state::AppState owned = state;
    agent::task_registry::CreatedTask created = owned.tasks.create(req.capability, label);
    const std::string id = created.id;
    asio::co_spawn(ex, run_async_call(std::move(owned), std::move(req), id, std::move(created)),
                   asio::detached);
    co_return json_reply(200, nlohmann::json{{"taskId", id}, {"status", "running"}});
  }
  if (query.stream == 1) {
    http::BodyPipeOptions options;
    options.capacity = 64;
    options.idle = std::chrono::seconds(10);
    options.idle_piece = std::string(tasks::kKeepAlive);
    auto pipe = http::make_body_pipe(std::move(options));
    std::string cap = req.capability;
    asio::co_spawn(ex, run_streamed_call(state, std::move(req), std::move(cap), pipe.sink),
                   asio::detached);
    co_return http::sse_response(pipe.source);
  }

  auto calling = call_remote(state, req);
  std::variant<CallOk, CallFailure> done = co_await std::move(calling);
  if (auto* failed = std::get_if<CallFailure>(&done)) {
    if (failed->message.find("session limit reached") != std::string::npos) {
      auto replying = session_limit_reply(state, failed->message);
      http::Response res = co_await std::move(replying);
      co_return res;
    }
    co_return with_rejection_shortened(http::Response::text(failed->status, failed->message));
  }
  auto& ok = std::get<CallOk>(done);
  std::string text;
  try {
    text = ok_body(ok);
  } catch (const nlohmann::json::exception& e) {
    co_return http::Response::text(500, e.what());
  }
  http::Response res = http::Response::json(200, std::move(text));
  res.after_answer = std::move(ok.after_answer);
  co_return res;
}

}  // namespace

asio::awaitable<http::Response> handle_call(state::AppState state, http::Headers headers,
                                            CallQuery query, CallReq req) {
  return handle_call_on(std::make_shared<const state::AppState>(std::move(state)),
                        std::move(headers), query, std::move(req));
}

// The chat's workspace travels beside the ten members of the request, so the array form of
// the body keeps its ten values: only an object body can carry it.
static Result<std::optional<protocol::WorkspaceSnapshot>> read_workspace_snapshot(
    std::string_view body) {
  if (body.find("\"workspaceSnapshot\"") == std::string_view::npos)
    return std::optional<protocol::WorkspaceSnapshot>{};
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return std::optional<protocol::WorkspaceSnapshot>{};
  auto it = doc.find("workspaceSnapshot");
  if (it == doc.end() || it->is_null()) return std::optional<protocol::WorkspaceSnapshot>{};
  auto snap = codec::from_value<protocol::WorkspaceSnapshot>(*it);
  if (!snap) return Error("workspaceSnapshot: " + snap.error().message());
  return std::optional<protocol::WorkspaceSnapshot>(std::move(*snap));
}

namespace {

// call_route on a state shared by every request of the route (instead of a copy each). Not a
// coroutine itself: the request is read here, where it lies (what goes on is moved out of it),
// and a call goes on in handle_call_on's coroutine without one more coroutine around it. Its
// refusals, like handle_call_on's answers, come with JSON rejections shortened.
asio::awaitable<http::Response> route_call(const std::shared_ptr<const state::AppState>& state,
                                           http::Request& req) {
  auto query = parse_call_query(req.query);
  if (!query)
    return http::answer_now(
        with_rejection_shortened(http::Response::text(400, query.error().message())));
  auto body = http::json_body<CallReq>(req);
  if (!body) return http::answer_now(with_rejection_shortened(std::move(body.refusal())));
  auto snapshot = read_workspace_snapshot(req.body);
  if (!snapshot)
    return http::answer_now(
        with_rejection_shortened(http::Response::text(400, snapshot.error().message())));
  body->workspace_snapshot = std::move(*snapshot);
  return handle_call_on(state, std::move(req.headers), *query, std::move(*body));
}

}  // namespace

asio::awaitable<http::Response> call_route(state::AppState state, http::Request req) {
  const auto shared = std::make_shared<const state::AppState>(std::move(state));
  return route_call(shared, req);
}

http::Handler handler_for(std::string_view method, std::string_view path,
                          const state::AppState& state) {
  if (method == "POST" && path == "/call") {
    auto shared = std::make_shared<const state::AppState>(state);
    return [shared](http::Request&& req) { return route_call(shared, req); };
  }
  return {};
}

}  // namespace zelk::cli::api::call
