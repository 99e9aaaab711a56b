#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/capability.h"
#include "agent/node.h"
#include "core/result.h"

// Running one of the node's own caps for the node itself, with the serving side's checks,
// sessions, statistics and audit report, but without the peer protocol.
namespace zelk::agent::runtime {

// Fails with "capability not found: {}", the breaker's eviction text, "session limit reached
// for caller" or "input schema invalid: {}"; otherwise the cap's items, each booked as it
// passes (a task id "self-{uuid}").
boost::asio::awaitable<Result<std::unique_ptr<capability::ExecStream>>> execute_local(
    std::shared_ptr<node::NodeState> node, std::string cap_id, nlohmann::json input,
    std::optional<std::string> session_id);

// Runs one of the node's own caps to its end for the node itself (a self call of the local
// API): registry and breaker checks, the caller's session (found or created), the input schema
// and the attachments it accepts, then the run; a lost native session is ended and the run is
// retried once on a fresh session (with the fallback strategy of a fallback cap).
boost::asio::awaitable<Result<capability::ExecOutput>> execute_with_session(
    std::shared_ptr<node::NodeState> node, std::string cap_id,
    std::optional<std::string> session_id, nlohmann::json input);
// Notes "session limit reached for caller" for the cap and returns it as the error.
Error fail_session_limit(node::NodeState& node, const std::string& cap_id,
                         std::chrono::steady_clock::time_point start);
// Notes "capability not found: {}" (latency 0) and returns it as the error.
Error fail_cap_not_found(node::NodeState& node, const std::string& cap_id);

}  // namespace zelk::agent::runtime
