#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/args.h"

namespace zelk::cmds::log_args_test {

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
  EXPECT_EQ((sub_of<Log, LogRaw>({"log", "raw", "-n", "+0"}).lines), 0u);
  EXPECT_EQ(refusal({"log", "raw", "--lines", "5"}), ErrorKind::unknown_argument);
}

TEST(LogArgs, RefusedCommandLines) {
  struct Case {
    Words words;
    ErrorKind kind;
  };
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
  EXPECT_TRUE(refusal({"log", "raw", "-n", "-1"}).has_value());
}

}  // namespace zelk::cmds::log_args_test
