/*
 * Lets the owner see and decide calls that wait for approval. chain_approval_gate builds a
 * PendingChainCall and suspends in the queue of state.chain_approvals; the accept, reject and pick
 * routes resolve that entry by id, which wakes the gate with the decision. The listing and the
 * event stream read the same queue. Inbound approvals and their policy are separate data, kept in
 * node_state, and are listed or edited here but not decided.
 */
#include "cli/api/admin/approvals.h"

#include <cerrno>
#include <csignal>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent/approval.h"
#include "agent/approval_gate.h"
#include "cli/admin_auth.h"
#include "cli/api/events.h"
#include "cli/api/tasks.h"
#include "cli/api/workflow.h"
#include "codec/codec.h"
#include "core/files.h"
#include "core/paths.h"
#include "http/json_body.h"
#include "workflow/room.h"

namespace zelk::cli::api::admin::approvals {

namespace asio = boost::asio;
using chain_approval::PendingChainCall;

namespace {

// Wall-clock time, because the value is shown to clients as receivedAt and becomes part of the
// call id.
std::int64_t approvals_epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The first `n` characters (UTF-8 sequences) of a text.
std::string first_chars(std::string_view s, std::size_t n) {
  // The lead byte gives the width of a sequence: 110xxxxx shifted right by 5 is 6 and means two
  // bytes, 1110xxxx by 4 is 14 and means three, 11110xxx by 3 is 30 and means four. A stray byte
  // counts as one character.
  std::size_t i = 0, chars = 0;
  while (i < s.size() && chars < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    ++chars;
  }
  // A sequence cut off at the end of the text can push i past the size, hence the min.
  return std::string(s.substr(0, std::min(i, s.size())));
}

// The members of a held call as the listing writes them, sorted by name.
nlohmann::json held_call_json(const PendingChainCall& c) {
  nlohmann::json alts = nlohmann::json::array();
  for (const auto& a : c.alternates) {
    // JSON has no number for NaN or infinity, so such a similarity is written as null.
    nlohmann::json sim = std::isfinite(a.similarity) ? nlohmann::json(a.similarity) : nullptr;
    alts.push_back({{"capId", a.cap_id},
                    {"peerId", a.peer_id},
                    {"short", a.short_description},
                    {"similarity", sim}});
  }
  nlohmann::json o = {{"alternates", alts},
                      {"dstCap", c.dst_cap},
                      {"dstPeer", c.dst_peer},
                      {"id", c.id},
                      {"inputPreview", c.input_preview},
                      {"receivedAt", c.received_at},
                      {"srcAgent", c.src_agent},
                      {"srcTaskId", c.src_task_id}};
  if (c.session_id) o["sessionId"] = *c.session_id;
  return o;
}

// Unlike the 403 answers of the admin guards, dump is strict here: text that is not valid UTF-8
// makes it throw, and the client gets a 500 with the reason.
http::Response approvals_json(int status, const nlohmann::json& body) {
  try {
    return http::Response::json(status, body.dump());
  } catch (const nlohmann::json::exception& e) {
    return http::Response::text(500, e.what());
  }
}

http::Response not_held(const std::string& id) {
  return http::Response::text(404, "no pending chain approval id=" + id);
}

struct ChainPickReq {
  std::string peer_id;
  std::string cap_id;
};
struct PolicyReq {
  std::string cap;
  bool required = false;
};

asio::awaitable<http::Response> list_chain(state::AppState state, http::Request) {
  nlohmann::json pending = nlohmann::json::array();
  for (const auto& c : state.chain_approvals->list_pending()) pending.push_back(held_call_json(c));
  co_return approvals_json(200, {{"count", pending.size()}, {"pending", pending}});
}

// Turns one of three route words into a decision for the queue; anything but accept or reject is
// handled as a pick. A false from resolve becomes a 404. The view in `what` must outlive the
// coroutine, which holds because handler_for passes string literals.
asio::awaitable<http::Response> chain_decide(state::AppState state, http::Request req,
                                             std::string_view what) {
  const std::string id(req.param("id").value_or(""));
  if (what == "accept") {
    if (!state.chain_approvals->resolve(id, chain_approval::ChainAccept{})) co_return not_held(id);
    co_return approvals_json(200, {{"accepted", id}});
  }
  if (what == "reject") {
    if (!state.chain_approvals->resolve(id, chain_approval::ChainReject{})) co_return not_held(id);
    co_return approvals_json(200, {{"rejected", id}});
  }
  auto body = http::json_body<nlohmann::json>(req);
  if (!body) co_return std::move(body.refusal());
  const nlohmann::json& b = *body;
  // The body is checked before resolve is called, so a malformed pick leaves the call held and the
  // owner can try again.
  for (const char* key : {"peerId", "capId"}) {
    if (!b.is_object() || !b.contains(key))
      co_return http::Response::text(422, std::string("required field `") + key + "` is missing");
    if (!b[key].is_string())
      co_return http::Response::text(
          422, std::string("invalid value for `") + key + "`: expected a string");
  }
  chain_approval::ChainPick pick{b["peerId"].get<std::string>(), b["capId"].get<std::string>()};
  if (!state.chain_approvals->resolve(id, pick)) co_return not_held(id);
  co_return approvals_json(200, {{"capId", pick.cap_id}, {"peerId", pick.peer_id}, {"picked", id}});
}

// Sends the calls already held, then new events until the receiver ends or a send fails. All
// parameters are owned by the coroutine, as it outlives the request handler that starts it. An
// event that cannot be encoded is skipped and the stream goes on.
asio::awaitable<void> chain_event_stream(std::vector<PendingChainCall> held,
                                         events::ChainEventReceiver receiver,
                                         std::shared_ptr<http::BodySink> sink) {
  for (const auto& c : held) {
    const events::ChainApprovalEvent ev(c);
    auto piece = events::to_sse_event(events::event_name(ev), ev);
    if (!piece) continue;
    const bool sent = co_await sink->send(std::move(*piece));
    if (!sent) co_return;
  }
  for (;;) {
    std::optional<events::ChainApprovalEvent> ev = co_await receiver.next();
    if (!ev) break;
    auto piece = events::to_sse_event(events::event_name(*ev), *ev);
    if (!piece) continue;
    const bool sent = co_await sink->send(std::move(*piece));
    if (!sent) co_return;
  }
  sink->finish();
}

asio::awaitable<http::Response> watch(state::AppState state, http::Request) {
  // Subscribing must come before listing. In the other order, a call held between the two steps
  // would be in neither the list nor the events; this way it may show up twice, so clients should
  // tell calls apart by id.
  events::ChainEventReceiver receiver = state.chain_approvals->events().subscribe();
  std::vector<PendingChainCall> held = state.chain_approvals->list_pending();
  http::BodyPipeOptions options;
  options.capacity = 64;
  options.idle = std::chrono::seconds(10);
  options.idle_piece = std::string(tasks::kKeepAlive);
  auto pipe = http::make_body_pipe(std::move(options));
  auto ex = co_await asio::this_coro::executor;
  // The stream runs detached so that the response can be returned at once; sink and source are the
  // two ends of the same pipe.
  asio::co_spawn(ex, chain_event_stream(std::move(held), std::move(receiver), pipe.sink),
                 asio::detached);
  co_return http::sse_response(pipe.source);
}

asio::awaitable<http::Response> list_inbound(state::AppState state, http::Request) {
  std::vector<std::shared_ptr<agent::approval::HeldApproval>> held;
  if (state.node_state->approval_waiters)
    state.node_state->approval_waiters->pending->for_each(
        [&](const std::string&, const std::shared_ptr<agent::approval::HeldApproval>& h) {
          held.push_back(h);
        });
  // Oldest first; approvals created in the same millisecond keep the order in which the map was
  // visited.
  std::stable_sort(held.begin(), held.end(), [](const auto& a, const auto& b) {
    return a->created_at_ms < b->created_at_ms;
  });
  nlohmann::json pending = nlohmann::json::array();
  for (const auto& h : held)
    pending.push_back({{"capability", h->cap_id},
                       {"from", h->peer_id},
                       {"id", h->id},
                       {"receivedAt", h->created_at_ms},
                       {"summary", h->summary},
                       {"taskId", h->task_id}});
  co_return approvals_json(200, {{"count", pending.size()}, {"pending", pending}});
}

// An id counts as requiring approval by being in the map; the stored bool is ignored.
asio::awaitable<http::Response> get_policy(state::AppState state, http::Request) {
  nlohmann::json caps = nlohmann::json::array();
  if (state.node_state->approval_map)
    state.node_state->approval_map->for_each(
        [&](const std::string& id, const bool&) { caps.push_back(id); });
  co_return approvals_json(200, {{"requiresApproval", caps}});
}

asio::awaitable<http::Response> set_policy(state::AppState state, http::Request req) {
  auto body = http::json_body<nlohmann::json>(req);
  if (!body) co_return std::move(body.refusal());
  const nlohmann::json& b = *body;
  if (!b.is_object() || !b.contains("cap"))
    co_return http::Response::text(422, "required field `cap` is missing");
  if (!b.contains("required"))
    co_return http::Response::text(422, "required field `required` is missing");
  if (!b["cap"].is_string() || !b["required"].is_boolean())
    co_return http::Response::text(422,
                                   "invalid value: `cap` must be a string and `required` a "
                                   "boolean");
  const std::string cap = b["cap"].get<std::string>();
  const bool required = b["required"].get<bool>();
  if (state.node_state->approval_map) {
    // Clearing the requirement removes the entry. Storing false would not do, since get_policy
    // lists ids without looking at the value.
    if (required)
      state.node_state->approval_map->insert(cap, true);
    else
      state.node_state->approval_map->remove(cap);
  }
  co_return approvals_json(200, {{"cap", cap}, {"required", required}});
}

asio::awaitable<http::Response> legacy(http::Request) {
  co_return legacy_decision_response();
}

}  // namespace

// A room of this daemon's room store whose driver process is alive: the owner's own room
// driver, which calls through this daemon.
static bool room_driven_here(const std::string& room_id) {
  if (!core::is_plain_name(room_id)) return false;
  auto snap = zelk::workflow::room::RoomSnapshot::load(room_id);
  // Process id 0 must be ruled out: kill would take it as the caller's own process group and
  // report success.
  if (!snap || !snap->driver_pid || *snap->driver_pid == 0) return false;
  // Signal 0 delivers nothing and just tests that the process exists. EPERM also means it exists,
  // but belongs to another user.
  return ::kill(static_cast<pid_t>(*snap->driver_pid), 0) == 0 || errno == EPERM;
}

// A workflow run of this daemon's run store that is still running.
static bool workflow_run_here(const std::string& run_id) {
  // The id comes from the parent task id of the call and becomes a file name below, so it must be
  // a plain name without path parts.
  if (!core::is_plain_name(run_id)) return false;
  auto text = read_file(zelk::cli::api::workflow::runs_dir() / (run_id + ".json"));
  if (!text) return false;
  // Parsing without exceptions gives a discarded value on bad JSON, which is_object then turns
  // into false.
  auto snap = nlohmann::json::parse(*text, nullptr, false);
  return snap.is_object() && snap.value("status", "") == "running";
}

http::Response legacy_decision_response() {
  const std::string reason =
      "legacy endpoint deprecated; use POST /approvals/{id}/decide with JSON body "
      "{\"decision\":\"allow\"} or {\"decision\":\"deny\"}";
  return approvals_json(410, {{"reason", reason}, {"status", "resolved"}});
}

// The coroutine may stay suspended until the owner answers, and it writes to `req` afterwards, so
// the caller must keep `req` alive until the result is there. The exemptions come first, so an
// exempt call never enters the queue.
asio::awaitable<std::optional<call::CallFailure>> chain_approval_gate(
    std::optional<std::string> parent_task_id, state::AppState state, call::CallReq& req) {
  if (!parent_task_id) co_return std::nullopt;
  auto& queue = *state.chain_approvals;
  const std::string& parent = *parent_task_id;
  // Only rooms that this daemon runs pass unheld: a caller cannot skip the owner's approval by
  // naming a room in its header.
  if (parent.rfind("room:", 0) == 0) {
    // The prefix "room:" is five characters long, so "room:abc" gives the room id abc.
    const std::string room = parent.substr(5);
    if (queue.runs_room(room) || room_driven_here(room)) co_return std::nullopt;
  }
  // The node calls of a workflow run that this daemon is running (the owner started it, or
  // a caller of one of its workflow caps) are the run's own steps, not forwarded calls.
  if (workflow_run_here(parent)) co_return std::nullopt;

  // The target shown to the owner. For a multiaddress the last p2p component wins, since the loop
  // overwrites: /p2p/A/p2p-circuit/p2p/B gives B, the destination and not the relay. Text that
  // does not parse is shown as it is.
  std::string dst_peer;
  if (req.peer && !req.peer->empty()) {
    dst_peer = *req.peer;
    if (auto addr = p2p::Multiaddr::parse(*req.peer)) {
      for (const auto& c : addr->components())
        if (c.protocol == p2p::Protocol::p2p) dst_peer = c.value_text();
    }
  } else if (req.peer_id && !req.peer_id->empty()) {
    dst_peer = *req.peer_id;
  } else {
    co_return std::nullopt;
  }

  PendingChainCall call;
  // A parent unknown to the task store is named by the start of its id: "task-12345" becomes
  // "task-123".
  if (auto snap = state.tasks.snapshot(parent))
    call.src_agent = snap->summary.capability;
  else
    call.src_agent = first_chars(parent, 8);

  // Offers the hits of the session's earlier search as alternatives for a pick. Without a session
  // or a fresh cache entry the list stays empty and the call is still held.
  if (req.session_id && !req.session_id->empty() && state.find_cache.entries) {
    const auto now = std::chrono::steady_clock::now();
    bool stale = false;
    if (auto entry = state.find_cache.entries->get(*req.session_id)) {
      if (entry->stored_at > now || now - entry->stored_at <= state.find_cache.ttl)
        call.alternates = entry->hits;
      else
        stale = true;
    }
    // The removal waits until `entry` has gone out of scope, so the lookup result is no longer
    // held when the cache changes.
    if (stale) state.find_cache.entries->remove(*req.session_id);
  }
  const std::uint64_t seq = queue.next_sequence();
  // The sequence number keeps ids apart when two calls arrive in the same millisecond, as in
  // capv-1700000000000-7 and capv-1700000000000-8.
  call.id = "capv-" + std::to_string(approvals_epoch_ms()) + "-" + std::to_string(seq);
  call.src_task_id = parent;
  call.dst_peer = dst_peer;
  call.dst_cap = req.capability;
  call.session_id = req.session_id;
  call.input_preview = chain_approval::input_preview(req.input);
  call.received_at = approvals_epoch_ms();

  // From here the call belongs to the queue; `call` is moved from and must not be read again.
  auto holding = queue.hold_and_wait(std::move(call));
  chain_approval::ChainDecision decision = co_await std::move(holding);
  if (std::holds_alternative<chain_approval::ChainAccept>(decision)) co_return std::nullopt;
  if (auto* pick = std::get_if<chain_approval::ChainPick>(&decision)) {
    // A set peer takes precedence over peer_id, as in the choice of target above, so the old
    // address has to go or the pick would not take effect.
    req.peer.reset();
    req.peer_id = pick->peer_id;
    req.capability = pick->cap_id;
    co_return std::nullopt;
  }
  if (std::holds_alternative<chain_approval::ChainReject>(decision))
    co_return call::CallFailure{403, "chain-call rejected by operator"};
  // The decision left over after accept, pick and reject is the timeout.
  co_return call::CallFailure{408, "chain-call approval timed out"};
}

// Paths are compared as route patterns, with {id} as literal text, and not as request paths.
// Without a chain approval queue none of the routes are served, the policy and inbound ones
// included. The lambdas copy `state`, so a handler does not depend on the caller's object.
http::Handler handler_for(std::string_view method, std::string_view path,
                          const state::AppState& state) {
  if (!state.chain_approvals) return {};
  if (method == "GET" && path == "/approvals/chain")
    return [state](http::Request req) { return list_chain(state, std::move(req)); };
  if (method == "GET" && path == "/approvals/watch")
    return [state](http::Request req) { return watch(state, std::move(req)); };
  for (std::string_view what : {"accept", "reject", "pick"}) {
    if (method == "POST" && path == "/approvals/chain/{id}/" + std::string(what))
      return [state, what](http::Request req) { return chain_decide(state, std::move(req), what); };
  }
  if (method == "GET" && path == "/approvals")
    return [state](http::Request req) { return list_inbound(state, std::move(req)); };
  if (method == "GET" && path == "/approvals/policy")
    return [state](http::Request req) { return get_policy(state, std::move(req)); };
  if (method == "POST" && path == "/approvals/policy")
    return [state](http::Request req) { return set_policy(state, std::move(req)); };
  if (method == "POST" && (path == "/approvals/{id}/approve" || path == "/approvals/{id}/deny"))
    return legacy;
  return {};
}

}  // namespace zelk::cli::api::admin::approvals
