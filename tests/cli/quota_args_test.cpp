#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/args.h"

namespace zelk::cmds::quota_args_test {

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

TEST(QuotaArgs, ApiBelongsToQuotaItselfBeforeTheSubcommand) {
  auto given = command_of<Quota>({"quota", "--api", "http://h:1", "show"});
  EXPECT_EQ(given.api, "http://h:1");
  EXPECT_TRUE(std::holds_alternative<QuotaShow>(given.command));
  EXPECT_EQ(command_of<Quota>({"quota", "show"}).api, kLoopback);
  EXPECT_EQ(refusal({"quota", "show", "--api", "u"}), ErrorKind::unknown_argument);
  EXPECT_EQ(refusal({"quota", "set", "--api", "u"}), ErrorKind::unknown_argument);
}

TEST(QuotaArgs, SetFieldsAreIndependentAndOptional) {
  auto none = sub_of<Quota, QuotaSet>({"quota", "set"});
  EXPECT_EQ(none.default_, std::nullopt);
  EXPECT_EQ(none.peer, std::nullopt);
  EXPECT_EQ(none.daily_tokens, std::nullopt);
  auto def = sub_of<Quota, QuotaSet>({"quota", "set", "--default", "500000"});
  EXPECT_EQ(def.default_, 500000u);
  EXPECT_EQ(def.peer, std::nullopt);
  auto peer = sub_of<Quota, QuotaSet>({"quota", "set", "--peer", "p", "--daily-tokens", "0"});
  EXPECT_EQ(peer.peer, "p");
  EXPECT_EQ(peer.daily_tokens, 0u);
  EXPECT_EQ((sub_of<Quota, QuotaSet>({"quota", "set", "--daily-tokens", "18446744073709551615"})
                 .daily_tokens),
            18446744073709551615u);
  EXPECT_EQ((sub_of<Quota, QuotaSet>({"quota", "set", "--default", "+1"}).default_), 1u);
}

TEST(QuotaArgs, UnsetNeedsThePeer) {
  EXPECT_EQ((sub_of<Quota, QuotaUnset>({"quota", "unset", "12D3p"}).peer), "12D3p");
  EXPECT_EQ(refusal({"quota", "unset"}), ErrorKind::missing_required);
}

TEST(QuotaArgs, RefusedCommandLines) {
  struct Case {
    Words words;
    ErrorKind kind;
  };
  for (const Case& c : std::vector<Case>{
           {{"quota"}, ErrorKind::missing_subcommand_help},
           {{"quota", "--api", "u"}, ErrorKind::missing_subcommand},
           {{"quota", "reset"}, ErrorKind::invalid_subcommand},
           {{"quota", "set", "--default=-1"}, ErrorKind::invalid_value},
           {{"quota", "set", "--default", "1.5"}, ErrorKind::invalid_value},
           {{"quota", "set", "--daily-tokens", "18446744073709551616"}, ErrorKind::invalid_value},
           {{"quota", "set", "--daily-tokens", "lots"}, ErrorKind::invalid_value},
           {{"quota", "show", "extra"}, ErrorKind::unknown_argument},
           {{"quota", "set", "--default", "1", "--default", "2"}, ErrorKind::repeated_argument},
       })
    EXPECT_EQ(refusal(c.words), c.kind) << testing::PrintToString(c.words);
  EXPECT_TRUE(refusal({"quota", "set", "--default", "-1"}).has_value());
}

}  // namespace zelk::cmds::quota_args_test
