#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/cmds/release_args.h"
#include "core/result.h"

// `zelk update`: the published version of the program on the update channel against the
// running one, the daemon's own self-update status (--status, --check), and with --apply the
// install and the supervised restart. Also the version grammar and order that the version
// hint shares.
namespace zelk::cmds::update {

struct ParsedVersion {
  using Identifier = std::variant<std::uint64_t, std::string>;  // numeric or alphanumeric
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::optional<std::vector<Identifier>> pre;
};

ParsedVersion parse_version(std::string_view text);
// Semantic Versioning 2.0.0 precedence: whether `a` ranks above `b`.
bool version_gt(std::string_view a, std::string_view b);
// Exact sameness: equal core and equal pre-release identifiers (same kinds).
bool same_version(const ParsedVersion& a, const ParsedVersion& b);

// Runs the command; the result is the process's exit status (0, or the statuses of --apply
// and an unexpected registry answer), an Error for the failures the caller reports.
boost::asio::awaitable<Result<int>> run(Update args);

}  // namespace zelk::cmds::update
