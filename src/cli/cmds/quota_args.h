#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "cli/cmds/common_args.h"
#include "cli/parser/command.h"

// Arguments of `quota`: the daily token budgets the daemon grants to callers.
namespace zelk::cmds {

struct QuotaShow {};
struct QuotaSet {
  std::optional<std::uint64_t> default_;  // the budget of every caller without an override
  std::optional<std::string> peer;        // the caller whose override is set
  std::optional<std::uint64_t> daily_tokens;
};
struct QuotaUnset {
  std::string peer;
};
using QuotaCommand = std::variant<QuotaShow, QuotaSet, QuotaUnset>;

struct Quota {
  QuotaCommand command;
  std::string api = kDaemonUrl;  // an option of `quota` itself, written before the subcommand
};

cli::parser::Command<Quota> quota_command();

}  // namespace zelk::cmds
