#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/args.h"

namespace zelk::cmds::gateway_args_test {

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

TEST(GatewayArgs, AddKeepsEachEnvPairAsTypedInOrder) {
  auto add = sub_of<Gateway, GatewayAdd>(
      {"gateway", "add", "telegram", "--env", "A=1", "--env", "B=2,3", "--force"});
  EXPECT_EQ(add.platform, "telegram");
  EXPECT_EQ(add.name, std::nullopt);
  EXPECT_EQ(add.env_pairs, (Words{"A=1", "B=2,3"}));
  EXPECT_TRUE(add.force);
  auto plain = sub_of<Gateway, GatewayAdd>({"gateway", "add", "slack", "--name", "work"});
  EXPECT_EQ(plain.name, "work");
  EXPECT_TRUE(plain.env_pairs.empty());
  EXPECT_FALSE(plain.force);
  // The form is not checked at parse time.
  EXPECT_EQ((sub_of<Gateway, GatewayAdd>({"gateway", "add", "x", "--env", "novalue"}).env_pairs),
            Words{"novalue"});
}

TEST(GatewayArgs, ListAndRemove) {
  EXPECT_TRUE(
      std::holds_alternative<GatewayList>(command_of<Gateway>({"gateway", "list"}).command));
  EXPECT_EQ((sub_of<Gateway, GatewayRemove>({"gateway", "remove", "work"}).name), "work");
}

TEST(GatewayArgs, RefusedCommandLines) {
  struct Case {
    Words words;
    ErrorKind kind;
  };
  for (const Case& c : std::vector<Case>{
           {{"gateway"}, ErrorKind::missing_subcommand_help},
           {{"gateway", "add", "--env", "A=1"}, ErrorKind::missing_required},
           {{"gateway", "remove"}, ErrorKind::missing_required},
           {{"gateway", "list", "extra"}, ErrorKind::unknown_argument},
           {{"gateway", "add", "t", "--env-pairs", "A=1"}, ErrorKind::unknown_argument},
           {{"gateway", "add", "t", "--name", "a", "--name", "b"}, ErrorKind::repeated_argument},
           {{"gateway", "rm", "x"}, ErrorKind::invalid_subcommand},
       })
    EXPECT_EQ(refusal(c.words), c.kind) << testing::PrintToString(c.words);
}

}  // namespace zelk::cmds::gateway_args_test
