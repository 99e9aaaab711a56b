/*
 * Builds the daemon's HTTP router from one constant table of method, path and admin flag. For each
 * row the route areas are asked in turn for a handler, and a row that none of them serves gets the
 * 501 stub. The order of calls in router() decides which guards a route has: a layer covers the
 * routes already in the router when it is added, so moving a route, merge or layer call changes
 * the protection of routes without any error.
 */
#include "cli/api/router.h"

#include <cassert>
#include <string_view>

#include "agent/approval.h"
#include "agent/approval_api.h"
#include "agent/approval_gate.h"
#include "agent/consent_api.h"
#include "agent/node.h"
#include "cli/admin_auth.h"
#include "cli/api/admin/approvals.h"
#include "cli/api/admin/auto_update.h"
#include "cli/api/admin/core.h"
#include "cli/api/attachments.h"
#include "cli/api/call.h"
#include "cli/api/caps.h"
#include "cli/api/chat.h"
#include "cli/api/chat_actions.h"
#include "cli/api/info.h"
#include "cli/api/json_rejection.h"
#include "cli/api/sessions.h"
#include "cli/api/state.h"
#include "cli/api/tasks.h"
#include "cli/api/ui.h"
#include "cli/api/workflow.h"
#include "cli/gateway.h"

namespace zelk::api {

namespace asio = boost::asio;

http::Response not_available() {
  return http::Response::json(501, R"({"error":"not available yet"})");
}

namespace {

asio::awaitable<http::Response> stub(http::Request) {
  co_return not_available();
}

// One row of the route table. The texts are held in the rows (no pointers), so the table
// stays in read-only pages that the loader need not fix up in every process at start.
struct Row {
  // The sizes include the closing NUL: "DELETE" takes 7 of the 8 characters. A longer method or
  // path than the array holds does not compile, so a long new path means raising the size here.
  char method_text[8];
  char path_text[40];
  bool admin;
  // The array converts as a C string, so the view ends at the first NUL and leaves out the
  // padding; comparisons with literals depend on that.
  std::string_view method() const { return method_text; }
  std::string_view path() const { return path_text; }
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

// Capability registration, search, the hash-table read and the chat round table.
http::Handler disc_handler_for(std::string_view method, std::string_view path,
                               const cli::api::state::AppState& state) {
  // The path is compared with the table's pattern text, "{id}" included, not with a request's
  // path. Each handler captures its own copy of the state, so it does not depend on the caller's
  // reference after the router is built.
  if (method == "POST" && path == "/capabilities/register")
    return
        [state](http::Request req) { return cli::api::caps::register_cap(state, std::move(req)); };
  if (method == "PUT" && path == "/capabilities/{id}/strategy")
    return
        [state](http::Request req) { return cli::api::caps::set_strategy(state, std::move(req)); };
  if (method == "GET" && path == "/find")
    return [state](http::Request req) { return info::find(state, std::move(req)); };
  if (method == "GET" && path == "/dht/get")
    return [state](http::Request req) { return info::dht_get(state, std::move(req)); };
  if (method == "POST" && path == "/chat/invoke")
    return
        [state](http::Request req) { return cli::api::chat::chat_invoke(state, std::move(req)); };
  return {};
}

// The handlers built so far, by "METHOD path".
http::Handler handler_for(std::string_view method, std::string_view path,
                          const cli::api::state::AppState& state) {
  // The first area that returns a non-empty handler wins, so if two areas claimed the same method
  // and path, the earlier one in this list would serve it. An empty handler means "not mine" and
  // passes the question on.
  if (auto h = cli::api::call::handler_for(method, path, state)) return h;
  if (auto h = cli::api::admin::approvals::handler_for(method, path, state)) return h;
  if (auto h = cli::api::admin::auto_update::handler_for(method, path, state)) return h;
  if (auto h = info::handler_for(method, path, state)) return h;
  if (auto h = cli::api::caps::handler_for(method, path, state)) return h;
  if (auto h = cli::api::tasks::handler_for(method, path, state)) return h;
  if (auto h = cli::api::attachments::handler_for(method, path, state)) return h;
  if (auto h = cli::api::sessions::handler_for(method, path, state)) return h;
  if (auto h = cli::api::chat::actions_handler_for(method, path, state)) return h;
  if (auto h = cli::api::ui::handler_for(method, path, state)) return h;
  if (auto h = admin::core::handler_for(method, path, state)) return h;
  if (auto h = disc_handler_for(method, path, state)) return h;
  if (auto h = cli::api::workflow::handler_for(method, path, state)) return h;
  // No area knows this row, so the route exists but answers 501. A mistyped path in the table or
  // in an area's own test also ends up here.
  return stub;
}

// POST /call shortens its JSON rejections itself (the rewrite layer's rule, without a
// coroutine of the layer's around every call): it joins the routes after that layer.
bool shortens_own_rejections(const Row& row) {
  return row.method() == "POST" && row.path() == "/call";
}

}  // namespace

http::Router router(const cli::api::state::AppState& state) {
  http::Router r;
  for (const auto& row : kRoutes) {
    // Left for the second loop below; registering it here too would put it under the rewrite
    // layer.
    if (shortens_own_rejections(row)) continue;
    auto handler = handler_for(row.method(), row.path(), state);
    // The token guard belongs to the single route and not to a layer, so the admin flag in the
    // table is what decides whether a route asks for the token.
    if (row.admin)
      r.route(row.method(), row.path(), std::move(handler),
              {admin_auth::require_admin_token(state.admin_token)});
    else
      r.route(row.method(), row.path(), std::move(handler));
  }
  // The gateway routes, open to any origin.
  r.merge(gateway::router(state));
  // Covers the table routes added so far and the merged gateway routes. It has to come before the
  // loop below, which adds the route that must stay outside it.
  r.layer(rewrite_json_rejection);
  for (const auto& row : kRoutes)
    if (shortens_own_rejections(row)) {
      // This loop attaches no token guard, so a row marked admin must not take this way.
      assert(!row.admin);
      r.route(row.method(), row.path(), handler_for(row.method(), row.path(), state));
    }
  // Added after the last table route so that both checks cover /call as well. The later layer is
  // the outer one: the Host check runs before the Origin check.
  r.layer(admin_auth::check_origin);
  r.layer(admin_auth::check_host());

  // The serving side's approval and consent routes check their own header.
  const auto& node = state.node_state;
  // Merged after the layers on purpose: above them, these routes would also come under the Host
  // and Origin checks and the rewrite.
  if (state.approval_api && node) {
    // The process-wide map is used when there is one, so that links are shared; otherwise the
    // router gets an empty map of its own.
    auto links = agent::approval::global_shared_map();
    if (!links) links = std::make_shared<agent::approval::LinkMap>();
    // Sharing the node's own pending table lets these routes see the calls the node is holding. A
    // fresh table, used when the node has no waiters, starts empty.
    auto held = node->approval_waiters ? node->approval_waiters->pending
                                       : std::make_shared<agent::approval::HeldTable>();
    agent::approval::ApprovalRouterState approvals{
        state.approval_api, std::make_shared<agent::approval::ApprovalWaiters>(
                                agent::approval::ApprovalWaiters{held, links})};
    r.merge(agent::approval_api::router(std::move(approvals)));
  }
  // Depends on the node's consent state alone; the approval API is passed along even when it is
  // not set.
  if (node && node->consent) r.merge(agent::consent_api::router(node->consent, state.approval_api));
  return r;
}

}  // namespace zelk::api
