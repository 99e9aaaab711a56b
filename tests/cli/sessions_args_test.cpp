/*
 * Feeds word lists to the command-line parser and checks what comes back, without running any
 * command. An accepted line yields an options struct, and for commands with subcommands its
 * command member is a variant whose active alternative tells which one was chosen. A refused line
 * yields an error kind, and --help yields text that is searched for entries. The helpers come from
 * the shared argument test support and are reached through the alias sa.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "args_support.h"
#include "cli/args.h"

namespace zelk::cmds::sessions_args_test {

using namespace args_test;

using cli::parser::ErrorKind;

}  // namespace zelk::cmds::sessions_args_test

namespace sa = zelk::cmds::sessions_args_test;
using zelk::cli::parser::ErrorKind;
using zelk::cmds::Reputation;
using zelk::cmds::Sessions;

TEST(SessionsArgs, Reputation) {
  EXPECT_TRUE(std::holds_alternative<zelk::cmds::ReputationList>(
      sa::parsed<Reputation>({"reputation", "list"}).command));
  EXPECT_EQ(std::get<zelk::cmds::ReputationShow>(
                sa::parsed<Reputation>({"reputation", "show", "P"}).command)
                .peer,
            "P");
  // The peer is optional for reset, so leaving it out parses and gives an empty value; show
  // refuses the same omission.
  EXPECT_FALSE(
      std::get<zelk::cmds::ReputationReset>(sa::parsed<Reputation>({"reputation", "reset"}).command)
          .peer);
  EXPECT_EQ(std::get<zelk::cmds::ReputationReset>(
                sa::parsed<Reputation>({"reputation", "reset", "P"}).command)
                .peer,
            "P");
  std::string help = sa::help_of({"reputation", "--help"});
  // The line break, two spaces and trailing space make this match an entry in the subcommand list
  // and not the same word inside a description.
  for (const char* sub : {"list", "show", "reset"})
    EXPECT_NE(help.find(std::string("\n  ") + sub + " "), std::string::npos) << sub;
}

TEST(SessionsArgs, Sessions) {
  EXPECT_EQ(
      std::get<zelk::cmds::SessionsList>(sa::parsed<Sessions>({"sessions", "list"}).command).api,
      "http://127.0.0.1:7878");
  auto kill =
      std::get<zelk::cmds::SessionsKill>(sa::parsed<Sessions>({"sessions", "kill", "s1"}).command);
  EXPECT_EQ(kill.session_id, "s1");
  EXPECT_EQ(kill.api, "http://127.0.0.1:7878");
  // The address is taken as typed; the parser does not check that it is a URL.
  kill = std::get<zelk::cmds::SessionsKill>(
      sa::parsed<Sessions>({"sessions", "kill", "s1", "--api", "not a url"}).command);
  EXPECT_EQ(kill.api, "not a url");

  auto bridges = std::get<zelk::cmds::SessionsBridges>(
      sa::parsed<Sessions>({"sessions", "bridges", "--reset"}).command);
  EXPECT_FALSE(bridges.id);
  EXPECT_TRUE(bridges.reset);
  // The assignment replaces the whole struct, so reset is false again unless this line sets it.
  bridges = std::get<zelk::cmds::SessionsBridges>(
      sa::parsed<Sessions>({"sessions", "bridges", "b1"}).command);
  EXPECT_EQ(bridges.id, "b1");
  EXPECT_FALSE(bridges.reset);

  EXPECT_EQ(
      std::get<zelk::cmds::SessionsFiles>(sa::parsed<Sessions>({"sessions", "files", "s2"}).command)
          .session_id,
      "s2");
  auto tail =
      std::get<zelk::cmds::SessionsTail>(sa::parsed<Sessions>({"sessions", "tail", "s1"}).command);
  EXPECT_EQ(tail.n, 50u);
  EXPECT_FALSE(tail.follow);
  // The short -f and the long --follow set the same flag, while the count is spelled --n with two
  // dashes.
  tail = std::get<zelk::cmds::SessionsTail>(
      sa::parsed<Sessions>({"sessions", "tail", "s1", "-f", "--n", "10"}).command);
  EXPECT_EQ(tail.n, 10u);
  EXPECT_TRUE(tail.follow);
  EXPECT_TRUE(std::get<zelk::cmds::SessionsTail>(
                  sa::parsed<Sessions>({"sessions", "tail", "s1", "--follow"}).command)
                  .follow);
}

TEST(SessionsArgs, CleanupZombiesAndLogs) {
  EXPECT_EQ(sa::parsed<zelk::cmds::CleanupZombies>({"cleanup-zombies"}).api,
            "http://127.0.0.1:7878");
  auto logs = sa::parsed<zelk::cmds::Logs>({"logs"});
  EXPECT_EQ(logs.lines, 100u);
  EXPECT_FALSE(logs.follow);
  logs = sa::parsed<zelk::cmds::Logs>({"logs", "--follow", "--lines", "7"});
  EXPECT_TRUE(logs.follow);
  EXPECT_EQ(logs.lines, 7u);
  std::string top = sa::help_of({"--help"});
  // logs and reputation parse as shown above but are left out of the top-level help, while the
  // other two commands are listed.
  EXPECT_EQ(top.find("\n  logs "), std::string::npos);
  EXPECT_EQ(top.find("\n  reputation "), std::string::npos);
  EXPECT_NE(top.find("\n  sessions "), std::string::npos);
  EXPECT_NE(top.find("\n  cleanup-zombies "), std::string::npos);
}

TEST(SessionsArgs, Refusals) {
  struct Case {
    std::vector<std::string> words;
    ErrorKind kind;
  };
  // Some rows differ from accepted lines by little: -f works for sessions tail but not for logs,
  // and -n is not a short form of --n. In --n=-5 the equals sign binds -5 to the option, so it
  // gets as far as the number check and fails there.
  const Case cases[] = {
      {{"reputation"}, ErrorKind::missing_subcommand_help},
      {{"sessions"}, ErrorKind::missing_subcommand_help},
      {{"reputation", "show"}, ErrorKind::missing_required},
      {{"reputation", "list", "P"}, ErrorKind::unknown_argument},
      {{"sessions", "kill"}, ErrorKind::missing_required},
      {{"sessions", "files"}, ErrorKind::missing_required},
      {{"sessions", "tail"}, ErrorKind::missing_required},
      {{"sessions", "tail", "s1", "--n=-5"}, ErrorKind::invalid_value},
      {{"sessions", "tail", "s1", "-n", "10"}, ErrorKind::unknown_argument},
      {{"sessions", "bridges", "--api", "u"}, ErrorKind::unknown_argument},
      {{"logs", "-f"}, ErrorKind::unknown_argument},
      {{"logs", "--lines", "ten"}, ErrorKind::invalid_value},
      {{"logs", "--follow", "--follow"}, ErrorKind::repeated_argument},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& w : c.words) line += w + " ";
    EXPECT_EQ(sa::refusal(c.words), c.kind) << line;
  }
  // Written as a separate word, -5 could be taken for an option or for a value, so the test
  // requires only a refusal and leaves the kind open.
  EXPECT_TRUE(sa::refusal({"sessions", "tail", "s1", "--n", "-5"}));
}
