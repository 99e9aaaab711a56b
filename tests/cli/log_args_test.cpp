/*
 * Parses `log` command lines in memory and checks the typed result, without running the commands.
 * For an accepted line sub_of yields the options of the chosen subcommand, which are compared
 * field by field. For a refused one, refusal yields the kind of parse error.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "args_support.h"
#include "cli/args.h"

namespace zelk::cmds::log_args_test {

using namespace args_test;

using cli::parser::ErrorKind;
using Words = std::vector<std::string>;

constexpr const char* kLoopback = "http://127.0.0.1:7878";

TEST(LogArgs, CallsListsTheLatestOrShowsOne) {
  auto latest = sub_of<Log, LogCalls>({"log", "calls"});
  EXPECT_EQ(latest.id, std::nullopt);
  EXPECT_FALSE(latest.json);
  EXPECT_EQ(latest.api, kLoopback);
  auto one = sub_of<Log, LogCalls>({"log", "calls", "c1", "--json"});
  EXPECT_EQ(one.id, "c1");
  EXPECT_TRUE(one.json);
}

TEST(LogArgs, SessionsApprovalsAndReputation) {
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // between the template arguments.
  EXPECT_EQ((sub_of<Log, LogSessions>({"log", "sessions", "--api", "u"}).api), "u");
  EXPECT_EQ((sub_of<Log, LogApprovals>({"log", "approvals"}).api), kLoopback);
  EXPECT_EQ((sub_of<Log, LogReputation>({"log", "reputation"}).peer), std::nullopt);
  EXPECT_EQ((sub_of<Log, LogReputation>({"log", "reputation", "12D3p"}).peer), "12D3p");
}

TEST(LogArgs, RawLinesHaveOnlyTheShortOption) {
  auto plain = sub_of<Log, LogRaw>({"log", "raw"});
  EXPECT_EQ(plain.lines, 50u);
  EXPECT_FALSE(plain.follow);
  auto given = sub_of<Log, LogRaw>({"log", "raw", "-n", "5", "--follow"});
  EXPECT_EQ(given.lines, 5u);
  EXPECT_TRUE(given.follow);
  // A leading plus sign is accepted, and zero is a valid count.
  EXPECT_EQ((sub_of<Log, LogRaw>({"log", "raw", "-n", "+0"}).lines), 0u);
  EXPECT_EQ(refusal({"log", "raw", "--lines", "5"}), ErrorKind::unknown_argument);
}

TEST(LogArgs, RefusedCommandLines) {
  struct Case {
    Words words;
    ErrorKind kind;
  };
  // The value 18446744073709551616 is 2^64, one more than an unsigned 64-bit count can hold. In
  // the last row `--api` stands before the subcommand, where it is unknown, although `calls`
  // accepts it after its own name.
  for (const Case& c : std::vector<Case>{
           {{"log"}, ErrorKind::missing_subcommand_help},
           {{"log", "tail"}, ErrorKind::invalid_subcommand},
           {{"log", "reputation", "--api", "u"}, ErrorKind::unknown_argument},
           {{"log", "sessions", "--json"}, ErrorKind::unknown_argument},
           {{"log", "raw", "-f"}, ErrorKind::unknown_argument},
           {{"log", "calls", "a", "b"}, ErrorKind::unknown_argument},
           {{"log", "raw", "-n", "1.5"}, ErrorKind::invalid_value},
           {{"log", "raw", "-n", "18446744073709551616"}, ErrorKind::invalid_value},
           {{"log", "--api", "u", "calls"}, ErrorKind::unknown_argument},
       })
    EXPECT_EQ(refusal(c.words), c.kind) << testing::PrintToString(c.words);
  // Here the refusal is pinned but not its kind, because `-1` can be taken for an option as well
  // as for a bad value.
  EXPECT_TRUE(refusal({"log", "raw", "-n", "-1"}).has_value());
}

}  // namespace zelk::cmds::log_args_test
