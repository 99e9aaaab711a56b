#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace zelk::cmds {
struct Approvals;
}

// `zelk approvals`: the owner's view of what waits on this node: inbound calls held for a
// decision, the per-cap approval gate, forwarded (chain) calls held before they leave, and
// the log of reverse-tool decisions.
namespace zelk::cli::cmds::approvals {

boost::asio::awaitable<Result<void>> run(zelk::cmds::Approvals args);

// GET of a JSON reply; "GET {}" over a send failure, "HTTP {}: {}" for a status outside 2xx.
boost::asio::awaitable<Result<nlohmann::json>> get_json(std::string url);

// One chain decision ("accept", "reject" or "pick") on a held forwarded call; prints
// "   ✓ {action} {id}" on success.
boost::asio::awaitable<Result<void>> post_chain_decision(std::string base, std::string id,
                                                         std::string action,
                                                         std::optional<nlohmann::json> body);

// "alternate index {} out of range (have {})".
Error alternate_out_of_range(std::string_view index, std::size_t count);

// The owner's decision on one inbound approval: "allow" when `approve`, else "deny".
boost::asio::awaitable<Result<void>> approve_or_deny(std::string base, std::string id,
                                                     bool approve);

// The reverse-tool decisions of logs/reverse-tool-decisions.jsonl, newest first.
Result<void> history(std::size_t limit, const std::optional<std::string>& session, bool json);

// Follows GET {base}/approvals/watch; with `prompt`, asks on standard input what to do with
// each held forwarded call.
boost::asio::awaitable<Result<void>> watch(std::string base, bool prompt);

// The text of `approvals list` for a GET /approvals reply, at `now_ms` (Unix milliseconds).
std::string list_text(const nlohmann::json& reply, std::int64_t now_ms);

// Reads an unsigned decimal index with at most one leading "+".
Result<std::uint64_t> parse_index(std::string_view text);

}  // namespace zelk::cli::cmds::approvals
