#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

// `capabilities` (`cap`): the caps the local daemon has registered, as a list with their
// health and call statistics, or every detail of one; either as JSON on request.
namespace zelk::cli::cmds::capabilities {

// "⚠ degraded (...)" or "✗ evicted (...)" for a cap in those states; none otherwise.
std::optional<std::string> lifecycle_line(const nlohmann::json& cap);

// The text `id` of every object element with one, in order.
std::vector<std::string> collect_ids(const std::vector<nlohmann::json>& caps);

// The printed list (no id) or detail (id) view; none when the id is not among the caps.
std::string list_text(const std::vector<nlohmann::json>& caps, const nlohmann::json* stats);
std::optional<std::string> detail_text(const std::vector<nlohmann::json>& caps,
                                       const nlohmann::json* stats, const std::string& id);

// Returns the exit status: 1 (after the two lines on standard error) for an unknown id.
boost::asio::awaitable<Result<int>> run(std::string api, std::optional<std::string> id, bool json);

}  // namespace zelk::cli::cmds::capabilities
