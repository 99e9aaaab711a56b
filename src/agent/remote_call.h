#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/capability.h"
#include "agent/node.h"
#include "core/result.h"

// Calls of a cap on another peer over the agent protocol: one waiting for the single reply,
// one asking the peer to stream the output on "/zelk/stream/1.0.0" and relaying the chunks
// as they arrive before the reply.
namespace zelk::agent::remote_call {

boost::asio::awaitable<Result<capability::ExecOutput>> call_remote(
    std::shared_ptr<node::NodeState> node, p2p::PeerId peer, std::string cap_id,
    nlohmann::json input, std::optional<std::string> session_id);

// Never fails by itself: every failure arrives as an item.
boost::asio::awaitable<std::unique_ptr<capability::ExecStream>> call_streaming(
    std::shared_ptr<node::NodeState> node, p2p::PeerId peer, std::string cap_id,
    nlohmann::json input, std::optional<std::string> session_id);

}  // namespace zelk::agent::remote_call
