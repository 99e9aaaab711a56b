/*
 * Checks how the command line is parsed for two commands: the capability listing, which answers to
 * three words, and the visibility purge. Accepted lines go through command_of, which yields the
 * filled command, and rejected ones through refusal, which yields the error kind. The help case
 * calls Args::parse itself, because it needs the text that the failure carries.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "args_support.h"
#include "cli/args.h"

namespace zelk::cmds::cap_args_test {

using namespace args_test;

using cli::parser::ErrorKind;
using Words = std::vector<std::string>;

constexpr const char* kLoopback = "http://127.0.0.1:7878";

TEST(CapArgs, TheCommandAndItsHiddenAliasesFillCapabilities) {
  for (const char* word : {"cap", "capabilities", "caps"}) {
    auto all = command_of<Capabilities>({word});
    EXPECT_EQ(all.id, std::nullopt) << word;
    EXPECT_FALSE(all.json) << word;
    EXPECT_EQ(all.api, kLoopback) << word;
    auto one = command_of<Capabilities>({word, "--json", "echo"});
    EXPECT_EQ(one.id, "echo") << word;
    EXPECT_TRUE(one.json) << word;
    EXPECT_EQ(refusal({word, "a", "b"}), ErrorKind::unknown_argument) << word;
  }
}

TEST(CapArgs, TopLevelHelpListsCapWithoutItsAliases) {
  auto parsed = Args::parse(Words{"--help"});
  auto* f = std::get_if<cli::parser::Failure>(&parsed);
  ASSERT_NE(f, nullptr);
  int cap_lines = 0;
  std::istringstream lines(f->output);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with("  caps") || line.starts_with("  capabilities")) << line;
    // The blank after `cap` keeps `caps` and `capabilities` from counting here, so a count of 1
    // means one line for the command itself.
    if (line.starts_with("  cap ")) {
      ++cap_lines;
      EXPECT_EQ(line.find("aliases"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(cap_lines, 1);
}

TEST(CapArgs, VisibilityPurgeTakesOnlyTheDaemonUrl) {
  EXPECT_EQ(command_of<VisibilityPurge>({"visibility-purge"}).api, kLoopback);
  EXPECT_EQ(command_of<VisibilityPurge>({"visibility-purge", "--api", "u"}).api, "u");
  EXPECT_EQ(refusal({"visibility-purge", "cap1"}), ErrorKind::unknown_argument);
}

}  // namespace zelk::cmds::cap_args_test
