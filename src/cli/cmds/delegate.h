#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.h"

namespace zelk::cmds {
struct Delegate;
}
namespace zelk::agent::delegate {
struct DelegateError;
struct DelegateOutcome;
}  // namespace zelk::agent::delegate

// `delegate --role ROLE`: hands a role described in plain language and an input to the
// daemon-backed delegate client, which finds a cap for the role through the daemon's find
// index and calls it; prints the chosen cap, the new task's id (the root of its task tree)
// and the result.
namespace zelk::cli::cmds::delegate {

boost::asio::awaitable<Result<void>> run(zelk::cmds::Delegate args);

// The call input of --input: JSON when the text (after leading white space) starts with "{"
// or "[", else {"prompt": text} with the text unchanged.
Result<nlohmann::json> parse_input(const std::string& text);

// The command's error for a failed delegation: the delegate error's display text.
Error delegate_error(const agent::delegate::DelegateError& error);

// The human lines (cap-id, peer-id, similarity with three decimals, task-id, latency-ms, "---"
// and the text) and the JSON document (cap_id, peer_id, task_id, text, result, latency_ms,
// similarity, in that order), each ending with a line break.
std::string human_lines(const agent::delegate::DelegateOutcome& outcome);
std::string json_document(const agent::delegate::DelegateOutcome& outcome);

}  // namespace zelk::cli::cmds::delegate
