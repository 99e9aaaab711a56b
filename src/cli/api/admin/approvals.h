#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli/api/call.h"
#include "cli/api/state.h"
#include "http/server.h"

// The owner's approval routes of the local API (held forwarded calls, inbound approvals and
// their policy) and the gate that holds a call an agent forwards on behalf of a task.
namespace zelk::cli::api::admin::approvals {

// Holds a forwarded call (one with a parent task id) until the owner decides. None: go on
// with `req` as the gate left it (a pick replaces its target); otherwise the refusal
// (403 rejected, 408 timed out). Calls without a parent task, without a target, or made for a
// room that this daemon runs ("room:{id}") pass at once.
boost::asio::awaitable<std::optional<call::CallFailure>> chain_approval_gate(
    std::optional<std::string> parent_task_id, state::AppState state, call::CallReq& req);

// The fixed 410 answer of the two older per-id routes.
http::Response legacy_decision_response();

// The routes of this area, or an empty handler for rows it does not serve.
http::Handler handler_for(std::string_view method, std::string_view path,
                          const state::AppState& state);

}  // namespace zelk::cli::api::admin::approvals
