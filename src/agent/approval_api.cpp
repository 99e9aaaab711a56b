/*
 * Serves the approval routes: each route coroutine parses what it needs and passes it to a plain
 * function that checks the token first and then works on the shared state. Filing a request may be
 * answered at once from stored tool permissions; otherwise it becomes a queue row. Deciding runs
 * in a fixed order: translate a gate id to its row id, mark the row, store the grant or tool
 * permission, then release the held call. The queue's mutex is taken for short scopes and is not
 * held while a grant is stored or a call released.
 */
#include "agent/approval_api.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/auth_token.h"
#include "agent/bridge/permission.h"
#include "agent/consent.h"
#include "codec/codec.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/trace.h"
#include "http/json_body.h"

namespace zelk::agent::approval_api {

using approval::ApprovalDecision;
using approval_queue::PendingApprovalView;

namespace {

constexpr std::string_view kAuthHeader = "x-zelk-auth";
constexpr std::string_view kL1Kind = "l1_peer_cap";
constexpr std::string_view kL2Kind = "l2_tool";

Response denied(const Request& req) {
  return Response::json_error(401, "denied");
}

Response forbidden(const Request& req) {
  return Response::json_error(403, "denied");
}

// An empty id is left out of the body, as when a stored permission answers and no row exists. The
// replace handler matters because dump would otherwise throw on an id that is not valid UTF-8.
Response decision_answer(const Request& req, ApprovalDecision d, std::string_view id) {
  nlohmann::json body = nlohmann::json::object();
  body["decision"] = d == ApprovalDecision::allow ? "allow" : "deny";
  if (!id.empty()) body["id"] = id;
  return Response::json(200, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response resolved_upstream(const Request& req) {
  return Response::json(410,
                        R"({"error":"approval already resolved upstream","status":"resolved"})");
}

Response requires_tool(const Request& req) {
  return Response::json_error(400, "kind=l2_tool requires `tool`");
}

// The view of a freshly filed row, read back under the queue's lock.
std::optional<PendingApprovalView> view_of_row(approval_queue::GuardedApprovalQueue& queue,
                                               const std::string& id) {
  // Takes the lock itself, so create_pending calls it after its own lock scope has ended.
  std::lock_guard lock(queue.mutex);
  auto row = queue.queue.get(id);
  if (!row) return std::nullopt;
  return PendingApprovalView::of(*row);
}

// Answers a tool use from the stored permissions: a response, or none to go on and ask the
// owner.
std::optional<Response> answer_from_permissions(const approval::ApprovalApiState& api,
                                                const Request& req,
                                                const approval::CreatePendingBody& body) {
  // The tool is dereferenced for the key just below, so its absence has to be answered first.
  if (!body.tool) return requires_tool(req);
  auto key = bridge::BridgePermissionKey::make(
      body.cap_id, *body.tool,
      body.session_id ? std::optional<std::string_view>(*body.session_id) : std::nullopt);
  // A key that cannot be built ends in 403 before the store is consulted or anything is audited.
  if (std::holds_alternative<bridge::BridgePermissionKeyError>(key)) return forbidden(req);
  const auto& k = std::get<bridge::BridgePermissionKey>(key);
  const auto d = api.bridge_permissions->check(k);
  // The audit log is optional and does not affect the answer. An ask has its own record; the other
  // outcomes share one call whose flag is true for deny and false for allow.
  if (api.audit) {
    if (d == bridge::BridgePermissionDecision::ask)
      bridge::BridgePermissionStore::audit_ask(*api.audit, k);
    else
      bridge::BridgePermissionStore::audit_decision(*api.audit, k,
                                                    d == bridge::BridgePermissionDecision::deny);
  }
  if (d == bridge::BridgePermissionDecision::allow)
    return decision_answer(req, ApprovalDecision::allow, {});
  if (d == bridge::BridgePermissionDecision::deny) return forbidden(req);
  return std::nullopt;
}

// Hands the decision to the held call linked to approval `id`, if any: none when there was
// nothing to release (or it was released), a 410 answer when the call no longer waits.
std::optional<Response> release_held_call(const approval::ApprovalWaiters& waiters,
                                          const Request& req, std::string_view id,
                                          ApprovalDecision decision) {
  if (!waiters.links) return std::nullopt;
  // Removing the link claims it, so a repeated decision on the same row finds none and releases
  // nothing. The gate leaves the link behind when a call times out, which is how a late decision
  // gets here, misses the held entry and is answered 410.
  auto link = waiters.links->remove(id);
  if (!link) return std::nullopt;
  std::shared_ptr<approval::HeldApproval> entry;
  // An absent key and a stored null pointer both become null here, so one check covers them.
  if (waiters.held) entry = waiters.held->get_cloned(link->second).value_or(nullptr);
  if (!entry) return resolved_upstream(req);
  auto sender = entry->take_reply();
  if (!sender) return resolved_upstream(req);
  // The optional can hold an empty std::function, and calling that would throw, so the inner value
  // is tested too.
  if (*sender) (*sender)(decision);
  return std::nullopt;
}

// The call the approval gate holds under gate id `id` ("apv-..."), if any.
std::optional<std::shared_ptr<approval::HeldApproval>> held_by_gate_id(
    const approval::ApprovalRouterState& state, std::string_view id) {
  // Queue ids come from uuid::v7 and cannot start with this prefix, so a row id skips the table
  // lookup.
  if (!state.waiters || !state.waiters->held || !id.starts_with("apv-")) return std::nullopt;
  auto entry = state.waiters->held->get_cloned(id);
  if (!entry || !*entry) return std::nullopt;
  return entry;
}

// A held call for which the gate could file no queue row (no queue was reachable): the
// decision goes to the call alone; there is no row to decide and no grant to store.
Response release_unfiled_call(approval::HeldApproval& held, const Request& req, std::string_view id,
                              ApprovalDecision decision) {
  // Taking the sender decides the race between two requests for the same call: the first delivers
  // its decision, the second finds the slot empty and answers 410.
  auto sender = held.take_reply();
  if (!sender) return resolved_upstream(req);
  if (*sender) (*sender)(decision);
  core::trace::emit(
      decision == ApprovalDecision::allow ? "approval.api.allow" : "approval.api.deny",
      {{"request_id", id}});
  return decision_answer(req, decision, id);
}

}  // namespace

bool check_auth(const approval::ApprovalApiState& state, const Request& req) {
  if (!state.auth_token) return false;
  const auto values = req.headers.get_all(kAuthHeader);
  // A missing header and a repeated one are both refused, so there is no question of which of
  // several values counts.
  if (values.size() != 1) return false;
  return auth_token::matches(values.front(), *state.auth_token);
}

Response list_pending(const approval::ApprovalRouterState& state, const Request& req) {
  if (!check_auth(*state.api, req)) return denied(req);
  std::vector<PendingApprovalView> views;
  {
    auto& queue = *state.api->queue;
    std::lock_guard lock(queue.mutex);
    // The views are copies, so sorting and writing them below needs no lock.
    views = approval_queue::pending_views(queue.queue, now_utc());
  }
  // Compares the formatted time texts, not time points; rows with equal texts keep the order in
  // which pending_views returned them.
  std::stable_sort(views.begin(), views.end(),
                   [](const auto& a, const auto& b) { return a.requested_at < b.requested_at; });
  // The array is assembled by hand because write_json appends one object to the given string; with
  // no views the result is "[]".
  std::string body = "[";
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (i > 0) body += ',';
    PendingApprovalView::write_json(views[i], body);
  }
  body += ']';
  return Response::json(200, std::move(body));
}

Response create_pending(const approval::ApprovalRouterState& state, const Request& req,
                        const approval::CreatePendingBody& body) {
  if (!check_auth(*state.api, req)) return denied(req);
  const approval::ApprovalApiState& api = *state.api;
  // An absent kind compares unequal here and goes on to the queue as a peer cap request. Without a
  // permission store a tool request is queued too, with no stored answer consulted.
  if (body.kind == kL2Kind && api.bridge_permissions) {
    if (auto answer = answer_from_permissions(api, req, body)) return std::move(*answer);
  }

  std::string id;
  {
    std::lock_guard lock(api.queue->mutex);
    if (!body.kind || *body.kind == kL1Kind) {
      id = api.queue->queue.enqueue(body.peer_id, body.cap_id, body.action);
    } else if (*body.kind == kL2Kind) {
      // Still needed although answer_from_permissions checks the same thing: that function is
      // skipped when there is no permission store, and the tool is dereferenced on the next line.
      if (!body.tool) return requires_tool(req);
      id = api.queue->queue.enqueue_l2(body.peer_id, body.cap_id, body.action,
                                       approval_queue::L2ToolRequest{*body.tool, body.session_id});
    } else {
      return Response::json_error(400, "unknown kind `" + *body.kind + "`");
    }
  }
  // The lock has been released since the row was filed, so the row is looked up again by id
  // instead of being kept by reference.
  auto view = view_of_row(*api.queue, id);
  if (!view)  // rows leave only through the hour-long time-out: this cannot happen
    return Response::json_error(500, "just-enqueued row must exist");
  std::string out;
  PendingApprovalView::write_json(*view, out);
  return Response::json(201, std::move(out));
}

Response decide_approval(const approval::ApprovalRouterState& state, const Request& req,
                         std::string_view id, const approval::DecideBody& body) {
  if (!check_auth(*state.api, req)) return denied(req);
  const approval::ApprovalApiState& api = *state.api;
  const ApprovalDecision decision = body.decision;

  // The owner's list of held calls (GET /approvals) shows the gate's ids, not the queue's:
  // a gate id that names a waiting call stands for the queue row the gate filed for it.
  std::string row_id(id);
  if (auto held = held_by_gate_id(state, id)) {
    if (!(*held)->request_id) return release_unfiled_call(**held, req, id, decision);
    // From here on the row id drives the grant, the link lookup and the trace, while the answer
    // still echoes the id the client sent.
    row_id = *(*held)->request_id;
  }

  std::optional<approval_queue::ApprovalRow> row;
  {
    // Deciding and reading back happen under one lock, so the copy shows the row just as this
    // decision left it. An unknown id leaves the copy empty and ends in 404 before any grant is
    // stored or call released.
    std::lock_guard lock(api.queue->mutex);
    if (api.queue->queue.decide(row_id, decision) == approval_queue::DecideResult::decided)
      row = api.queue->queue.get(row_id);
  }
  if (!row) return Response::json_error(404, "not_found");

  // The presence of l2 selects the kind of record. For a peer cap only an allow is stored, and
  // only with a consent store present and the peer not on the deny list; a deny mints nothing. For
  // a tool both decisions are passed on.
  if (!row->l2) {
    if (decision == ApprovalDecision::allow && api.consent &&
        !consent::actor_denied(consent::deny_list_path(), row->peer_id))
      api.consent->mint({row_id, row->peer_id, row->cap_id}, approval::approval_grant_ttl_secs());
  } else {
    bridge::mint_l2_from_approval(api.bridge_permissions.get(), *row, decision);
  }

  // Comes after the grant is stored, so the grant is in place before the held call resumes. A 410
  // from here undoes neither the grant nor the row's new status.
  if (state.waiters) {
    if (auto gone = release_held_call(*state.waiters, req, row_id, decision))
      return std::move(*gone);
  }

  core::trace::emit(
      decision == ApprovalDecision::allow ? "approval.api.allow" : "approval.api.deny",
      {{"request_id", row_id}});
  return decision_answer(req, decision, id);
}

namespace {

boost::asio::awaitable<Response> list_route(
    std::shared_ptr<const approval::ApprovalRouterState> state, Request req) {
  co_return list_pending(*state, req);
}

// The state and the request are taken by value so that they live in the coroutine frame,
// independent of the lambda that started it.
boost::asio::awaitable<Response> create_route(
    std::shared_ptr<const approval::ApprovalRouterState> state, Request req) {
  auto body = http::json_body<approval::CreatePendingBody>(req);
  if (!body) co_return std::move(body.refusal());
  co_return create_pending(*state, req, *body);
}

boost::asio::awaitable<Response> decide_route(
    std::shared_ptr<const approval::ApprovalRouterState> state, Request req) {
  auto body = http::json_body<approval::DecideBody>(req);
  if (!body) co_return std::move(body.refusal());
  // The parameter is copied into the frame, and decide_approval gets a view of that copy; a
  // missing parameter becomes an empty id.
  const std::string id(req.param("id").value_or(""));
  co_return decide_approval(*state, req, id, *body);
}

}  // namespace

http::Router router(approval::ApprovalRouterState state) {
  // One const state is shared by the three handlers, and each call copies the pointer into its
  // coroutine, which keeps the state alive until that request ends.
  auto shared = std::make_shared<const approval::ApprovalRouterState>(std::move(state));
  http::Handler list = [shared](Request req) { return list_route(shared, std::move(req)); };
  http::Handler create = [shared](Request req) { return create_route(shared, std::move(req)); };
  http::Handler decide = [shared](Request req) { return decide_route(shared, std::move(req)); };
  http::Router r;
  for (std::string_view prefix : {"", "/v1"}) {
    const std::string base(prefix);
    r.get(base + "/approvals/pending", list);
    r.post(base + "/approvals/pending", create);
    r.post(base + "/approvals/{id}/decide", decide);
  }
  return r;
}

}  // namespace zelk::agent::approval_api
