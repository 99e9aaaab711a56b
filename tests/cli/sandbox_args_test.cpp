/*
 * Checks that the parser accepts `sandbox check` alone and refuses the bare command, extra words
 * or options, and other subcommands, each with its own error kind.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "args_support.h"
#include "cli/args.h"

namespace zelk::cmds::sandbox_args_test {

using namespace args_test;

using cli::parser::ErrorKind;
using Words = std::vector<std::string>;

constexpr const char* kLoopback = "http://127.0.0.1:7878";

TEST(SandboxArgs, CheckIsTheOnlySubcommandAndTakesNothing) {
  auto s = command_of<Sandbox>({"sandbox", "check"});
  EXPECT_TRUE(std::holds_alternative<SandboxCheck>(s.command));
  // Leaving out the subcommand is a different error from naming an unknown one.
  EXPECT_EQ(refusal({"sandbox"}), ErrorKind::missing_subcommand_help);
  EXPECT_EQ(refusal({"sandbox", "check", "extra"}), ErrorKind::unknown_argument);
  EXPECT_EQ(refusal({"sandbox", "check", "--json"}), ErrorKind::unknown_argument);
  EXPECT_EQ(refusal({"sandbox", "status"}), ErrorKind::invalid_subcommand);
}

}  // namespace zelk::cmds::sandbox_args_test
