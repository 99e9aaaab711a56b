/*
 * Holds the parsed arguments of the `quota` command, with the chosen subcommand as one variant
 * alternative.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace zelk::cmds {

struct QuotaShow {};
struct QuotaSet {
  // Empty means not given, which differs from 0.
  std::optional<std::uint64_t> default_;
  std::optional<std::string> peer;
  std::optional<std::uint64_t> daily_tokens;
};
struct QuotaUnset {
  std::string peer;
};
using QuotaCommand = std::variant<QuotaShow, QuotaSet, QuotaUnset>;

struct Quota {
  QuotaCommand command;
  std::string api = "http://127.0.0.1:7878";
};

}  // namespace zelk::cmds
