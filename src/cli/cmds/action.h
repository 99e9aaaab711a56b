#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace zelk::cmds {
struct ActionList;
struct ActionRoute;
struct ActionComplete;
}  // namespace zelk::cmds

// `zelk action`: the user actions the daemon holds for a person (list them, route the next
// one to a device, complete one by hand).
namespace zelk::cli::cmds::action {

boost::asio::awaitable<Result<void>> list(zelk::cmds::ActionList args);
boost::asio::awaitable<Result<void>> route(zelk::cmds::ActionRoute args);
boost::asio::awaitable<Result<void>> complete(zelk::cmds::ActionComplete args);

// The text of --result: "-" reads standard input, "@PATH" the file, anything else is the JSON
// itself (which then shows in the process list: the other two forms keep a secret out of it).
Result<std::string> result_text(const std::string& arg);

// The result parsed as JSON. A failure names only the position, never the text, which may be
// a secret: "parse --result JSON: syntax error at line 1, column 9".
Result<nlohmann::json> parse_result(std::string_view text);

// The lines of `action list` for a GET /action reply.
std::string list_text(const nlohmann::json& reply);

}  // namespace zelk::cli::cmds::action
