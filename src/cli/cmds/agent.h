#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "cli/cmds/agent_args.h"
#include "cli/cmds/llm_presets.h"
#include "core/result.h"

// `zelk agent`: registers local command-line agents and workflow definitions as caps of the
// running daemon, lists and removes caps, keeps per-cap trusted peers and session
// strategies, and writes a registered cap's AGENTS.md.
namespace zelk::cli::cmds::agent {

boost::asio::awaitable<Result<void>> run(zelk::cmds::AgentCommand command);

// One GET with a 5 s client: the JSON answer, or "daemon not responding. ..." for 502 and
// 503, "HTTP <status>" for other refusals.
boost::asio::awaitable<Result<nlohmann::json>> get_json(std::string url);

// Adds the peer to (or removes it from) the cap's trusted peers and re-registers the cap's
// whole stored entry with only that list changed.
boost::asio::awaitable<Result<void>> set_peer_trust(std::string cap, std::string peer,
                                                    std::string api, bool add);

void print_drivers();

using llm_presets::missing_env_vars;
// The preset, else "unknown kind `<kind>`. available: <ids>\nor use --cmd to define a custom one".
Result<llm_presets::Preset> unknown_kind_error(const std::optional<llm_presets::Preset>& preset,
                                               std::string_view kind);
std::string text_or_default(const std::optional<std::string>& text, std::string_view fallback);

}  // namespace zelk::cli::cmds::agent
