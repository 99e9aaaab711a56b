#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace zelk::cmds {
struct Call;
}

// `zelk call`: one call of one cap, through the local daemon's POST /call when a daemon
// answers, else through a short-lived node of this process that dials the peer itself.
namespace zelk::cli::cmds::call {

// Runs the command. A failed --validate ends the process with status 1 itself.
boost::asio::awaitable<Result<void>> run(zelk::cmds::Call args);

// The road without a daemon: starts a node, dials the full address (which must end in
// /p2p/<peer-id>), sends one task request and prints the result and summary blocks.
boost::asio::awaitable<Result<void>> run_ephemeral(std::string peer, std::string cap,
                                                   std::string input, std::uint64_t timeout_secs);

// The request body of POST /call (members in name order); attachments are added apart.
nlohmann::json request_body(const zelk::cmds::Call& args);

// The first fault of `input` against the schema's "required" and "properties" types, or
// none. "integer" accepts whole numbers only.
std::optional<std::string> schema_fault(const nlohmann::json& schema, const nlohmann::json& input);

// One event of a server-sent-events text.
struct SseBlock {
  std::string event;
  std::string data;
};
// Cuts a whole SSE text into blocks at every "\n\n" (the rest after the last one is a block
// too); a block without "event:" is named "message".
std::vector<SseBlock> split_sse(std::string_view text);

// Seconds from a Retry-After value: decimal digits with an optional leading "+", else 5.
std::uint64_t retry_after_secs(std::optional<std::string_view> header);

}  // namespace zelk::cli::cmds::call
