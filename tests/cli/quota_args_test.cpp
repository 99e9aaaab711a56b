/*
 * Checks the parsing of quota and of its show, set and unset subcommands. command_of gives the
 * outer command, which carries the API address and a variant holding the chosen subcommand, while
 * sub_of gives the fields of that inner subcommand. Rejected lines go through refusal and are
 * compared by error kind.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "args_support.h"
#include "cli/args.h"

namespace zelk::cmds::quota_args_test {

using namespace args_test;

using cli::parser::ErrorKind;
using Words = std::vector<std::string>;

constexpr const char* kLoopback = "http://127.0.0.1:7878";

TEST(QuotaArgs, ApiBelongsToQuotaItselfBeforeTheSubcommand) {
  auto given = command_of<Quota>({"quota", "--api", "http://h:1", "show"});
  EXPECT_EQ(given.api, "http://h:1");
  EXPECT_TRUE(std::holds_alternative<QuotaShow>(given.command));
  EXPECT_EQ(command_of<Quota>({"quota", "show"}).api, kLoopback);
  // The option is known to quota but not to its subcommands, so its position decides: after show
  // or set the same word is unknown.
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
  // Zero is a real value here and must stay distinct from nullopt, which means the option was not
  // given.
  EXPECT_EQ(peer.daily_tokens, 0u);
  // This is 2^64 - 1, the largest value a 64-bit unsigned field holds; the refusal table below
  // tries the next number up.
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
  // A bare quota has its own error kind, while quota with an option but no subcommand gets the
  // plain missing_subcommand. The "=" in --default=-1 ties the value to its option, so it fails as
  // a number.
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
  // With -1 as a separate word, the test asks just for a refusal and leaves the kind open.
  EXPECT_TRUE(refusal({"quota", "set", "--default", "-1"}).has_value());
}

}  // namespace zelk::cmds::quota_args_test
