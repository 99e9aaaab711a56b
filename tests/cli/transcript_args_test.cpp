/*
 * Checks how `transcript` command lines become typed subcommand values, and which kind of error
 * refuses the bad ones. An accepted line goes through parsed<Transcript>, whose command member is
 * a variant; std::get then picks the expected subcommand and throws if the parser chose another.
 * Refused lines go through refusal, which yields the error kind, and help texts through help_of.
 * The admin token of `restore` can also come from the environment, so the tests that use that
 * subcommand pin the variable first.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "args_support.h"
#include "cli/args.h"
#include "support/scoped_env.h"

namespace zelk::cmds::transcript_args_test {

using namespace args_test;

using cli::parser::ErrorKind;

}  // namespace zelk::cmds::transcript_args_test

namespace tr = zelk::cmds::transcript_args_test;
using zelk::cli::parser::ErrorKind;
using zelk::cmds::Transcript;

TEST(TranscriptArgs, LsShowRm) {
  auto ls =
      std::get<zelk::cmds::TranscriptLs>(tr::parsed<Transcript>({"transcript", "ls"}).command);
  EXPECT_TRUE(ls.cap.empty());
  EXPECT_FALSE(ls.lossless || ls.message_only || ls.json);
  // A repeated --cap adds to the list in the order typed, instead of replacing the earlier value.
  ls = std::get<zelk::cmds::TranscriptLs>(
      tr::parsed<Transcript>(
          {"transcript", "ls", "--cap", "claude", "--cap", "codex", "--lossless"})
          .command);
  EXPECT_EQ(ls.cap, (std::vector<std::string>{"claude", "codex"}));
  EXPECT_TRUE(ls.lossless);
  EXPECT_TRUE(std::get<zelk::cmds::TranscriptLs>(
                  tr::parsed<Transcript>({"transcript", "ls", "--message-only"}).command)
                  .message_only);

  auto show = std::get<zelk::cmds::TranscriptShow>(
      tr::parsed<Transcript>({"transcript", "show", "s1"}).command);
  EXPECT_EQ(show.sid, "s1");
  // Without --last the count is 5. An explicit 0 is kept as 0 and does not fall back to that
  // default.
  EXPECT_EQ(show.last, 5u);
  EXPECT_FALSE(show.json);
  EXPECT_EQ(std::get<zelk::cmds::TranscriptShow>(
                tr::parsed<Transcript>({"transcript", "show", "s1", "--last", "0"}).command)
                .last,
            0u);
  // This is 2^32 - 1, the largest count accepted; the next number up is among the refusals below.
  EXPECT_EQ(
      std::get<zelk::cmds::TranscriptShow>(
          tr::parsed<Transcript>({"transcript", "show", "s1", "--last", "4294967295"}).command)
          .last,
      4294967295u);

  for (const char* yes : {"-y", "--yes"})
    EXPECT_TRUE(std::get<zelk::cmds::TranscriptRm>(
                    tr::parsed<Transcript>({"transcript", "rm", "s1", yes}).command)
                    .yes)
        << yes;
  EXPECT_FALSE(
      std::get<zelk::cmds::TranscriptRm>(tr::parsed<Transcript>({"transcript", "rm", "s1"}).command)
          .yes);
}

TEST(TranscriptArgs, ExportImportModePull) {
  auto exp = std::get<zelk::cmds::TranscriptExport>(
      tr::parsed<Transcript>({"transcript", "export", "s1"}).command);
  EXPECT_FALSE(exp.path);
  exp = std::get<zelk::cmds::TranscriptExport>(
      tr::parsed<Transcript>({"transcript", "export", "s1", "out.json"}).command);
  EXPECT_EQ(exp.path, "out.json");
  // Paths take the platform's bytes unchanged, valid UTF-8 or not.
  std::string odd = "b\xff.json";
  // The byte 0xff never occurs in valid UTF-8. A path accepts it, while the session id of `show`
  // refuses it as invalid_utf8.
  EXPECT_EQ(std::get<zelk::cmds::TranscriptImport>(
                tr::parsed<Transcript>({"transcript", "import", odd}).command)
                .path,
            odd);
  EXPECT_FALSE(
      std::get<zelk::cmds::TranscriptMode>(tr::parsed<Transcript>({"transcript", "mode"}).command)
          .mode);
  // Parsing passes on any word as the mode, so whoever uses the value has to check it.
  EXPECT_EQ(std::get<zelk::cmds::TranscriptMode>(
                tr::parsed<Transcript>({"transcript", "mode", "sometimes"}).command)
                .mode,
            "sometimes");
  auto pull = std::get<zelk::cmds::TranscriptPull>(
      tr::parsed<Transcript>({"transcript", "pull", "s1"}).command);
  EXPECT_EQ(pull.api, "http://127.0.0.1:7878");
  pull = std::get<zelk::cmds::TranscriptPull>(
      tr::parsed<Transcript>({"transcript", "pull", "s1", "--api", "http://h:1"}).command);
  EXPECT_EQ(pull.api, "http://h:1");
}

TEST(TranscriptArgs, RestoreTokenFallsBackToTheEnvironment) {
  {
    // The block ends this setting before the next one gives the same variable a value. With the
    // variable unset, the token must be on the command line, and leaving it out counts as a
    // missing required argument.
    zelk::test::ScopedEnv env("ZELK_ADMIN_TOKEN", std::nullopt);
    EXPECT_EQ(tr::refusal({"transcript", "restore", "s1"}), ErrorKind::missing_required);
    auto r = std::get<zelk::cmds::TranscriptRestore>(
        tr::parsed<Transcript>({"transcript", "restore", "s1", "--admin-token", "t0"}).command);
    EXPECT_EQ(r.admin_token, "t0");
    EXPECT_EQ(r.api, "http://127.0.0.1:7878");
  }
  zelk::test::ScopedEnv env("ZELK_ADMIN_TOKEN", "sekrit-value");
  auto r = std::get<zelk::cmds::TranscriptRestore>(
      tr::parsed<Transcript>({"transcript", "restore", "s1"}).command);
  EXPECT_EQ(r.sid, "s1");
  EXPECT_EQ(r.admin_token, "sekrit-value");
  // A token on the command line wins over the one in the environment.
  r = std::get<zelk::cmds::TranscriptRestore>(
      tr::parsed<Transcript>({"transcript", "restore", "s1", "--admin-token", "given"}).command);
  EXPECT_EQ(r.admin_token, "given");

  // Help names the variable and never shows its value.
  for (const char* flag : {"-h", "--help"}) {
    std::string help = tr::help_of({"transcript", "restore", flag});
    EXPECT_NE(help.find("ZELK_ADMIN_TOKEN"), std::string::npos) << help;
    EXPECT_EQ(help.find("sekrit-value"), std::string::npos) << help;
  }
}

TEST(TranscriptArgs, Refusals) {
  // Unset here so that a token in the caller's shell cannot influence the `restore` case.
  zelk::test::ScopedEnv env("ZELK_ADMIN_TOKEN", std::nullopt);
  struct Case {
    std::vector<std::string> words;
    ErrorKind kind;
  };
  // The conflicting flags are tried in both orders, since neither may win by coming first.
  // 4294967296 is 2^32, one more than the count can hold. In "--last=-1" the equals sign ties -1
  // to the option, so it is judged as a value and found invalid.
  const Case cases[] = {
      {{"transcript"}, ErrorKind::missing_subcommand_help},
      {{"transcript", "list"}, ErrorKind::invalid_subcommand},
      {{"transcript", "ls", "--lossless", "--message-only"}, ErrorKind::argument_conflict},
      {{"transcript", "ls", "--message-only", "--lossless"}, ErrorKind::argument_conflict},
      {{"transcript", "show", "s1", "--last", "4294967296"}, ErrorKind::invalid_value},
      {{"transcript", "show", "s1", "--last", "1.5"}, ErrorKind::invalid_value},
      {{"transcript", "show", "s1", "--last=-1"}, ErrorKind::invalid_value},
      {{"transcript", "show", "\xff"}, ErrorKind::invalid_utf8},
      {{"transcript", "show"}, ErrorKind::missing_required},
      {{"transcript", "rm"}, ErrorKind::missing_required},
      {{"transcript", "export"}, ErrorKind::missing_required},
      {{"transcript", "import"}, ErrorKind::missing_required},
      {{"transcript", "pull"}, ErrorKind::missing_required},
      {{"transcript", "restore"}, ErrorKind::missing_required},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& w : c.words) line += w + " ";
    EXPECT_EQ(tr::refusal(c.words), c.kind) << line;
  }
  // As a separate word, -1 could also be taken for an option, so only the refusal is checked and
  // not its kind.
  EXPECT_TRUE(tr::refusal({"transcript", "show", "s1", "--last", "-1"}));
}
