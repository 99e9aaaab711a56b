#include "agent/approval_api.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/bridge/permission.h"
#include "agent/consent.h"
#include "codec/codec.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/trace.h"

namespace zelk::agent::approval_api {

namespace http = api_http::http;
using approval::ApprovalDecision;
using approval_queue::PendingApprovalView;

namespace {

constexpr std::string_view kAuthHeader = "x-zelk-auth";
constexpr std::string_view kL1Kind = "l1_peer_cap";
constexpr std::string_view kL2Kind = "l2_tool";

Response denied(const Request& req) {
  return api_http::json_error(req, http::status::unauthorized, "denied");
}

Response forbidden(const Request& req) {
  return api_http::json_error(req, http::status::forbidden, "denied");
}

Response decision_answer(const Request& req, ApprovalDecision d, std::string_view id) {
  nlohmann::json body = nlohmann::json::object();
  body["decision"] = d == ApprovalDecision::allow ? "allow" : "deny";
  if (!id.empty()) body["id"] = id;
  return api_http::json_response(
      req, http::status::ok, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response resolved_upstream(const Request& req) {
  return api_http::json_response(
      req, http::status::gone,
      R"({"error":"approval already resolved upstream","status":"resolved"})");
}

Response requires_tool(const Request& req) {
  return api_http::json_error(req, http::status::bad_request, "kind=l2_tool requires `tool`");
}

// The view of a freshly filed row, read back under the queue's lock.
std::optional<PendingApprovalView> view_of_row(approval_queue::GuardedApprovalQueue& queue,
                                               const std::string& id) {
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
  if (!body.tool) return requires_tool(req);
  auto key = bridge::BridgePermissionKey::make(
      body.cap_id, *body.tool,
      body.session_id ? std::optional<std::string_view>(*body.session_id) : std::nullopt);
  if (std::holds_alternative<bridge::BridgePermissionKeyError>(key)) return forbidden(req);
  const auto& k = std::get<bridge::BridgePermissionKey>(key);
  const auto d = api.bridge_permissions->check(k);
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
  auto link = waiters.links->remove(id);
  if (!link) return std::nullopt;
  std::shared_ptr<approval::HeldApproval> entry;
  if (waiters.held) entry = waiters.held->get_cloned(link->second).value_or(nullptr);
  if (!entry) return resolved_upstream(req);
  auto sender = entry->take_reply();
  if (!sender) return resolved_upstream(req);
  if (*sender) (*sender)(decision);
  return std::nullopt;
}

}  // namespace

bool check_auth(const approval::ApprovalApiState& state, const Request& req) {
  if (!state.auth_token) return false;
  auto [first, last] = req.equal_range(kAuthHeader);
  if (first == last || std::next(first) != last) return false;
  const std::string_view value(first->value().data(), first->value().size());
  const std::string& token = *state.auth_token;
  if (value.size() != token.size()) return false;
  return crypto::constant_time_equal(as_bytes(value), as_bytes(token));
}

Response list_pending(const approval::ApprovalRouterState& state, const Request& req) {
  if (!check_auth(*state.api, req)) return denied(req);
  std::vector<PendingApprovalView> views;
  {
    auto& queue = *state.api->queue;
    std::lock_guard lock(queue.mutex);
    views = approval_queue::pending_views(queue.queue, now_utc());
  }
  std::stable_sort(views.begin(), views.end(),
                   [](const auto& a, const auto& b) { return a.requested_at < b.requested_at; });
  std::string body = "[";
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (i > 0) body += ',';
    PendingApprovalView::write_json(views[i], body);
  }
  body += ']';
  return api_http::json_response(req, http::status::ok, std::move(body));
}

Response create_pending(const approval::ApprovalRouterState& state, const Request& req,
                        const approval::CreatePendingBody& body) {
  if (!check_auth(*state.api, req)) return denied(req);
  const approval::ApprovalApiState& api = *state.api;
  if (body.kind == kL2Kind && api.bridge_permissions) {
    if (auto answer = answer_from_permissions(api, req, body)) return std::move(*answer);
  }

  std::string id;
  {
    std::lock_guard lock(api.queue->mutex);
    if (!body.kind || *body.kind == kL1Kind) {
      id = api.queue->queue.enqueue(body.peer_id, body.cap_id, body.action);
    } else if (*body.kind == kL2Kind) {
      if (!body.tool) return requires_tool(req);
      id = api.queue->queue.enqueue_l2(body.peer_id, body.cap_id, body.action,
                                       approval_queue::L2ToolRequest{*body.tool, body.session_id});
    } else {
      return api_http::json_error(req, http::status::bad_request,
                                  "unknown kind `" + *body.kind + "`");
    }
  }
  auto view = view_of_row(*api.queue, id);
  if (!view)  // rows leave only through the hour-long time-out: this cannot happen
    return api_http::json_error(req, http::status::internal_server_error,
                                "just-enqueued row must exist");
  std::string out;
  PendingApprovalView::write_json(*view, out);
  return api_http::json_response(req, http::status::created, std::move(out));
}

Response decide_approval(const approval::ApprovalRouterState& state, const Request& req,
                         std::string_view id, const approval::DecideBody& body) {
  if (!check_auth(*state.api, req)) return denied(req);
  const approval::ApprovalApiState& api = *state.api;
  const ApprovalDecision decision = body.decision;

  std::optional<approval_queue::ApprovalRow> row;
  {
    std::lock_guard lock(api.queue->mutex);
    if (api.queue->queue.decide(id, decision) == approval_queue::DecideResult::decided)
      row = api.queue->queue.get(id);
  }
  if (!row) return api_http::json_error(req, http::status::not_found, "not_found");

  if (!row->l2) {
    if (decision == ApprovalDecision::allow && api.consent)
      api.consent->mint({std::string(id), row->peer_id, row->cap_id},
                        approval::approval_grant_ttl_secs());
  } else {
    bridge::mint_l2_from_approval(api.bridge_permissions.get(), *row, decision);
  }

  if (state.waiters) {
    if (auto gone = release_held_call(*state.waiters, req, id, decision)) return std::move(*gone);
  }

  core::trace::emit(
      decision == ApprovalDecision::allow ? "approval.api.allow" : "approval.api.deny",
      {{"request_id", id}});
  return decision_answer(req, decision, id);
}

std::optional<Response> ApprovalRouter::operator()(const Request& req) const {
  std::string_view path = api_http::request_path(req);
  if (path.starts_with("/v1/")) path.remove_prefix(3);
  if (!path.starts_with("/approvals/")) return std::nullopt;
  const std::string_view rest = path.substr(std::string_view("/approvals/").size());

  if (rest == "pending") {
    if (req.method() == http::verb::get) return list_pending(state_, req);
    if (req.method() == http::verb::head) {
      Response res = list_pending(state_, req);
      res.body().clear();  // the length stays what GET would send
      return res;
    }
    if (req.method() != http::verb::post) return api_http::method_not_allowed(req);
    if (auto refusal = api_http::json_content_refusal(req)) return api_http::refuse(req, *refusal);
    auto body = codec::from_json_tracked<approval::CreatePendingBody>(req.body());
    if (!body)
      return api_http::refuse(req, api_http::body_refusal(req.body(), body.error().message()));
    return create_pending(state_, req, *body);
  }

  constexpr std::string_view kDecide = "/decide";
  if (!rest.ends_with(kDecide) || rest.size() == kDecide.size()) return std::nullopt;
  const std::string_view segment = rest.substr(0, rest.size() - kDecide.size());
  if (segment.find('/') != std::string_view::npos) return std::nullopt;
  if (req.method() != http::verb::post) return api_http::method_not_allowed(req);
  auto id = api_http::decode_path_segment(segment);
  if (!id)
    return api_http::text_response(
        req, http::status::bad_request,
        "Invalid URL: Cannot parse `id` with value `" + std::string(segment) + "` to a `String`",
        "text/plain; charset=utf-8");
  if (auto refusal = api_http::json_content_refusal(req)) return api_http::refuse(req, *refusal);
  auto body = codec::from_json_tracked<approval::DecideBody>(req.body());
  if (!body)
    return api_http::refuse(req, api_http::body_refusal(req.body(), body.error().message()));
  return decide_approval(state_, req, *id, *body);
}

}  // namespace zelk::agent::approval_api
