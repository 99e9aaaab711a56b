#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/args.h"

namespace zelk::cmds::inspect_args_test {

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

// The nested subcommand S of top-level command T that `zelk <words>` fills.
template <class T, class S>
S sub_of(const Words& words) {
  T top = command_of<T>(words);
  if (!std::holds_alternative<S>(top.command)) {
    ADD_FAILURE() << "filled another subcommand";
    return S{};
  }
  return std::get<S>(std::move(top.command));
}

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
  EXPECT_EQ(refusal({"inspect", "tags", "c1", "c2"}), ErrorKind::unknown_argument);
  EXPECT_EQ(refusal({"inspect", "schema", "c1"}), ErrorKind::invalid_subcommand);
}

}  // namespace zelk::cmds::inspect_args_test
