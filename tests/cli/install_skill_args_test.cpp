/*
 * Checks how the words of `install-skill` become a typed command: accepted lines go through
 * command_of and are compared field by field, and a refused line goes through refusal, which gives
 * the error kind.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "args_support.h"
#include "cli/args.h"

namespace zelk::cmds::install_skill_args_test {

using namespace args_test;

using cli::parser::ErrorKind;
using Words = std::vector<std::string>;

constexpr const char* kLoopback = "http://127.0.0.1:7878";

TEST(InstallSkillArgs, ProviderIsFreeTextDefaultingToAll) {
  auto plain = command_of<InstallSkill>({"install-skill"});
  EXPECT_EQ(plain.provider, "all");
  EXPECT_FALSE(plain.force);
  auto given = command_of<InstallSkill>({"install-skill", "codex", "--force"});
  EXPECT_EQ(given.provider, "codex");
  EXPECT_TRUE(given.force);
  EXPECT_EQ(command_of<InstallSkill>({"install-skill", "gemini"}).provider, "gemini");
  // There is one place for a provider, so the second word is refused.
  EXPECT_EQ(refusal({"install-skill", "claude", "codex"}), ErrorKind::unknown_argument);
}

}  // namespace zelk::cmds::install_skill_args_test
