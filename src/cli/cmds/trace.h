#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "cli/cmds/trace_args.h"
#include "core/result.h"

// `zelk trace`: the daemon's audit log of calls, read through its local API (GET /log and
// GET /log/{id}); the command never opens zelk.db itself.
namespace zelk::cli::cmds::trace {

// A copy of the member `name` of `value`; null when `value` is no object or lacks it.
nlohmann::json get_field(const nlohmann::json& value, std::string_view name);

// Lists the recent rows (no id) or shows one row in full, as tables or, with `json`, as
// NDJSON, writing to `out`; `api` is the daemon's base URL, used as given. Errors are for the
// caller to print.
Result<void> run(const std::string& api, const std::optional<std::string>& id, bool json,
                 std::ostream& out);
// The command entry: runs it on standard output; prints an error as "Error: ..." on standard
// error. Returns the exit status.
int run(const ::zelk::cmds::Trace& args);

}  // namespace zelk::cli::cmds::trace
