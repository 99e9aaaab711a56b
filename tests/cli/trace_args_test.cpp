/*
 * Checks how `trace` command lines are read, both the values filled in and the kind of refusal.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "args_support.h"
#include "cli/args.h"

namespace zelk::cmds::trace_args_test {

using namespace args_test;

using cli::parser::ErrorKind;
using Words = std::vector<std::string>;

constexpr const char* kLoopback = "http://127.0.0.1:7878";

TEST(TraceArgs, OneOptionalCallIdAndTheLoopbackDaemon) {
  auto plain = command_of<Trace>({"trace"});
  EXPECT_EQ(plain.id, std::nullopt);
  EXPECT_FALSE(plain.json);
  EXPECT_EQ(plain.api, kLoopback);
  // The id is positional, and options may follow it.
  auto one = command_of<Trace>({"trace", "abc", "--json", "--api", "u"});
  EXPECT_EQ(one.id, "abc");
  EXPECT_TRUE(one.json);
  EXPECT_EQ(one.api, "u");
  // With room for one id only, a second is refused just like an unknown option.
  EXPECT_EQ(refusal({"trace", "a", "b"}), ErrorKind::unknown_argument);
  EXPECT_EQ(refusal({"trace", "--follow"}), ErrorKind::unknown_argument);
}

}  // namespace zelk::cmds::trace_args_test
