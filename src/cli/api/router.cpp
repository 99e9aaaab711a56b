#include "cli/api/router.h"

#include <string_view>

#include "agent/approval.h"
#include "agent/approval_api.h"
#include "agent/approval_gate.h"
#include "agent/consent_api.h"
#include "agent/node.h"
#include "cli/admin_auth.h"
#include "cli/api/admin/approvals.h"
#include "cli/api/call.h"
#include "cli/api/caps.h"
#include "cli/api/info.h"
#include "cli/api/json_rejection.h"
#include "cli/api/state.h"
#include "cli/api/tasks.h"

namespace zelk::api {

namespace asio = boost::asio;

http::Response not_available() {
  return http::Response::json(501, R"({"error":"not available yet"})");
}

namespace {

asio::awaitable<http::Response> stub(http::Request) {
  co_return not_available();
}

http::Handler info_handler(std::shared_ptr<agent::node::AgentNode> node) {
  return [node](http::Request req) { return info::node_info(node, std::move(req)); };
}

// One row of the route table.
struct Row {
  std::string_view method;
  std::string_view path;
  bool admin;
};

// The route table, in registration order. Rows without a handler of their own below answer
// 501 until their handlers exist.
constexpr Row kRoutes[] = {
    {"GET", "/health", false},
    {"GET", "/info", false},
    {"GET", "/capabilities", false},
    {"POST", "/capabilities/register", true},
    {"DELETE", "/capabilities/{id}", true},
    {"PUT", "/capabilities/{id}/strategy", true},
    {"GET", "/capabilities/{id}/tags", false},
    {"POST", "/capabilities/{id}/tags", true},
    {"DELETE", "/capabilities/{id}/tags", true},
    {"POST", "/access", true},
    {"GET", "/access", false},
    {"POST", "/admin/reload-caps", true},
    {"POST", "/admin/set-env", true},
    {"GET", "/admin/metrics", true},
    {"GET", "/admin/relay-status", true},
    {"GET", "/admin/auto-update", true},
    {"POST", "/admin/auto-update/check", true},
    {"GET", "/admin/pipes", true},
    {"GET", "/admin/lifecycle-config", true},
    {"GET", "/describe", false},
    {"GET", "/stats", false},
    {"GET", "/status/load", false},
    {"GET", "/log", false},
    {"GET", "/log/{id}", false},
    {"GET", "/reputation", false},
    {"GET", "/find", false},
    {"POST", "/call", false},
    {"POST", "/chat/invoke", false},
    {"GET", "/action", false},
    {"POST", "/action/route", true},
    {"POST", "/action/{id}/complete", true},
    {"GET", "/tasks", false},
    {"GET", "/tasks/{id}/tree", false},
    {"GET", "/task/{id}", false},
    {"GET", "/task/{id}/stream", false},
    {"POST", "/task/{id}/cancel", false},
    {"GET", "/sessions", false},
    {"DELETE", "/sessions/{id}", false},
    {"POST", "/cleanup-zombies", false},
    {"GET", "/inbox/list", false},
    {"POST", "/inbox/reply", false},
    {"GET", "/attachments/pending", false},
    {"POST", "/attachments/save", false},
    {"DELETE", "/attachments/{token}", false},
    {"GET", "/register", false},
    {"GET", "/peers", false},
    {"POST", "/peers/probe", false},
    {"GET", "/dht/get", false},
    {"GET", "/ui", false},
    {"GET", "/ui/", false},
    {"GET", "/approvals", false},
    {"POST", "/approvals/{id}/approve", true},
    {"POST", "/approvals/{id}/deny", true},
    {"POST", "/approvals/policy", true},
    {"GET", "/approvals/policy", false},
    {"GET", "/approvals/chain", false},
    {"GET", "/approvals/watch", false},
    {"POST", "/approvals/chain/{id}/accept", true},
    {"POST", "/approvals/chain/{id}/reject", true},
    {"POST", "/approvals/chain/{id}/pick", true},
    {"GET", "/sessions/{id}/files", false},
    {"GET", "/sessions/{id}/export", false},
    {"POST", "/sessions/restore", true},
    {"POST", "/workflow/compile", true},
    {"POST", "/workflow/save", true},
    {"POST", "/workflow/run", true},
    {"GET", "/workflow/list", false},
    {"GET", "/workflow/run/{id}", false},
    {"GET", "/quota/usage", false},
};

// The handlers built so far, by "METHOD path".
http::Handler handler_for(std::string_view method, std::string_view path,
                          const cli::api::state::AppState& state) {
  if (auto h = cli::api::call::handler_for(method, path, state)) return h;
  if (auto h = cli::api::admin::approvals::handler_for(method, path, state)) return h;
  if (method == "GET" && path == "/health") return info::health;
  if (method == "GET" && path == "/info" && state.node) return info_handler(state.node);
  auto db = state.db;
  if (method == "GET" && path == "/log")
    return [db](http::Request req) { return info::list_audit(db, std::move(req)); };
  if (method == "GET" && path == "/log/{id}")
    return [db](http::Request req) { return info::get_audit(db, std::move(req)); };
  if (method == "GET" && path == "/quota/usage")
    return [db](http::Request req) { return info::quota_usage(db, std::move(req)); };
  if (method == "GET" && path == "/register")
    return
        [state](http::Request req) { return cli::api::caps::ws_register(state, std::move(req)); };
  if (method == "GET" && path == "/task/{id}/stream")
    return
        [state](http::Request req) { return cli::api::tasks::stream_task(state, std::move(req)); };
  return stub;
}

}  // namespace

http::Router router(const cli::api::state::AppState& state) {
  http::Router r;
  for (const auto& row : kRoutes) {
    auto handler = handler_for(row.method, row.path, state);
    if (row.admin)
      r.route(row.method, row.path, std::move(handler),
              {admin_auth::require_admin_token(state.admin_token)});
    else
      r.route(row.method, row.path, std::move(handler));
  }
  // The gateway routes, open to any origin.
  http::Router gateway;
  gateway.get("/gateway/health", stub);
  gateway.post("/gateway/inbound", stub);
  gateway.layer(http::permissive_cors());
  r.merge(std::move(gateway));
  r.layer(rewrite_json_rejection);
  r.layer(admin_auth::check_origin);
  r.layer(admin_auth::check_host());

  // The serving side's approval and consent routes check their own header.
  const auto& node = state.node_state;
  if (state.approval_api && node) {
    auto links = agent::approval::global_shared_map();
    if (!links) links = std::make_shared<agent::approval::LinkMap>();
    auto held = node->approval_waiters ? node->approval_waiters->pending
                                       : std::make_shared<agent::approval::HeldTable>();
    agent::approval::ApprovalRouterState approvals{
        state.approval_api, std::make_shared<agent::approval::ApprovalWaiters>(
                                agent::approval::ApprovalWaiters{held, links})};
    r.merge(agent::approval_api::router(std::move(approvals)));
  }
  if (node && node->consent) r.merge(agent::consent_api::router(node->consent));
  return r;
}

}  // namespace zelk::api
