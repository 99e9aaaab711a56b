#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/args.h"

namespace zelk::cmds::sandbox_args_test {

using cli::parser::ErrorKind;
using Words = std::vector<std::string>;

constexpr const char* kLoopback = "http://127.0.0.1:7878";

// The top-level command `zelk <words>` fills, or a test failure.
template <class T>
T command_of(const Words& words) {
  auto parsed = Args::parse(words);
  if (auto* f = std::get_if<cli::parser::Failure>(&parsed)) {
    ADD_FAILURE() << "refused: " << f->output;
    return T{};
  }
  auto& args = std::get<Args>(parsed);
  if (!args.command || !std::holds_alternative<T>(*args.command)) {
    ADD_FAILURE() << "filled another command";
    return T{};
  }
  return std::get<T>(std::move(*args.command));
}

// How `zelk <words>` is refused, or nothing when it parses.
std::optional<ErrorKind> refusal(const Words& words) {
  auto parsed = Args::parse(words);
  if (auto* f = std::get_if<cli::parser::Failure>(&parsed)) return f->kind;
  return std::nullopt;
}

TEST(SandboxArgs, CheckIsTheOnlySubcommandAndTakesNothing) {
  auto s = command_of<Sandbox>({"sandbox", "check"});
  EXPECT_TRUE(std::holds_alternative<SandboxCheck>(s.command));
  EXPECT_EQ(refusal({"sandbox"}), ErrorKind::missing_subcommand_help);
  EXPECT_EQ(refusal({"sandbox", "check", "extra"}), ErrorKind::unknown_argument);
  EXPECT_EQ(refusal({"sandbox", "check", "--json"}), ErrorKind::unknown_argument);
  EXPECT_EQ(refusal({"sandbox", "status"}), ErrorKind::invalid_subcommand);
}

}  // namespace zelk::cmds::sandbox_args_test
