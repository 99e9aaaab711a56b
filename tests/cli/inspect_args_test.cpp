/*
 * Checks how `inspect tags` is parsed: sub_of turns the words into the subcommand's options, and
 * refusal gives the kind of error for a line that must fail.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "args_support.h"
#include "cli/args.h"

namespace zelk::cmds::inspect_args_test {

using namespace args_test;

using cli::parser::ErrorKind;
using Words = std::vector<std::string>;

constexpr const char* kLoopback = "http://127.0.0.1:7878";

TEST(InspectArgs, TagsTakesACapAndBothFlagsTogether) {
  auto show = sub_of<Inspect, InspectTags>({"inspect", "tags", "c1"});
  EXPECT_EQ(show.cap_id, "c1");
  EXPECT_FALSE(show.refresh);
  EXPECT_FALSE(show.clear);
  auto both = sub_of<Inspect, InspectTags>({"inspect", "tags", "c1", "--refresh", "--clear"});
  EXPECT_TRUE(both.refresh);
  EXPECT_TRUE(both.clear);
  EXPECT_EQ(refusal({"inspect"}), ErrorKind::missing_subcommand_help);
  EXPECT_EQ(refusal({"inspect", "tags"}), ErrorKind::missing_required);
  // Exactly one cap id is taken; a second word is an error and is not silently dropped.
  EXPECT_EQ(refusal({"inspect", "tags", "c1", "c2"}), ErrorKind::unknown_argument);
  EXPECT_EQ(refusal({"inspect", "schema", "c1"}), ErrorKind::invalid_subcommand);
}

}  // namespace zelk::cmds::inspect_args_test
