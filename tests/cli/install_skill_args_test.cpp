#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/args.h"

namespace zelk::cmds::install_skill_args_test {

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

TEST(InstallSkillArgs, ProviderIsFreeTextDefaultingToAll) {
  auto plain = command_of<InstallSkill>({"install-skill"});
  EXPECT_EQ(plain.provider, "all");
  EXPECT_FALSE(plain.force);
  auto given = command_of<InstallSkill>({"install-skill", "codex", "--force"});
  EXPECT_EQ(given.provider, "codex");
  EXPECT_TRUE(given.force);
  EXPECT_EQ(command_of<InstallSkill>({"install-skill", "gemini"}).provider, "gemini");
  EXPECT_EQ(refusal({"install-skill", "claude", "codex"}), ErrorKind::unknown_argument);
}

}  // namespace zelk::cmds::install_skill_args_test
