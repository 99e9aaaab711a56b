/*
 * Checks the parsing of the nested backup command, with its scopes id and all, and of the
 * top-level export and import commands. A nested parse yields a Backup whose command is a variant,
 * and the tests unwrap it one level at a time with std::get, which throws and so fails the test
 * when the parser chose another alternative. Refusals are checked by error kind, and help by
 * searching the text for fixed pieces.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "args_support.h"
#include "cli/args.h"

namespace zelk::cmds::backup_args_test {

using namespace args_test;

using cli::parser::ErrorKind;

}  // namespace zelk::cmds::backup_args_test

namespace ba = zelk::cmds::backup_args_test;
using zelk::cli::parser::ErrorKind;
using zelk::cmds::Backup;
using zelk::cmds::KeystoreTarget;

TEST(BackupArgs, HiddenExportAndImport) {
  EXPECT_FALSE(ba::parsed<zelk::cmds::Export>({"export"}).path);
  EXPECT_EQ(ba::parsed<zelk::cmds::Export>({"export", "--path", "/k"}).path, "/k");
  auto i = ba::parsed<zelk::cmds::Import>({"import"});
  EXPECT_EQ(i.target, KeystoreTarget::agent);
  // Both optionals are tested for presence, not content, so this holds only when neither option
  // was given.
  EXPECT_FALSE(i.path || i.derivation);
  i = ba::parsed<zelk::cmds::Import>({"import", "--target", "owner", "--derivation", "x"});
  EXPECT_EQ(i.target, KeystoreTarget::owner);
  EXPECT_EQ(i.derivation, "x");
  std::string top = ba::help_of({"--help"});
  // The pattern holds the newline and two-space indent of a list entry, so the word export inside
  // some description would not count as a match. The command still parses, as shown above, but is
  // not listed.
  EXPECT_EQ(top.find("\n  export "), std::string::npos);
  EXPECT_EQ(top.find("\n  import "), std::string::npos);
}

TEST(BackupArgs, IdScope) {
  auto id = std::get<zelk::cmds::BackupId>(ba::parsed<Backup>({"backup", "id", "import"}).command);
  auto imp = std::get<zelk::cmds::BackupIdImport>(id.command);
  EXPECT_EQ(imp.target, KeystoreTarget::agent);
  EXPECT_FALSE(imp.path || imp.derivation);
  id = std::get<zelk::cmds::BackupId>(
      ba::parsed<Backup>({"backup", "id", "import", "--target", "owner", "--path", "p"}).command);
  imp = std::get<zelk::cmds::BackupIdImport>(id.command);
  EXPECT_EQ(imp.target, KeystoreTarget::owner);
  EXPECT_EQ(imp.path, "p");
  id = std::get<zelk::cmds::BackupId>(ba::parsed<Backup>({"backup", "id", "export"}).command);
  EXPECT_FALSE(std::get<zelk::cmds::BackupIdExport>(id.command).path);

  // Target names match exactly: another case, an unknown name and an empty word are each refused,
  // with a message that lists the accepted values.
  for (const char* bad : {"Owner", "admin", "AGENT", ""}) {
    auto r = zelk::Args::parse(std::vector<std::string>{"backup", "id", "import", "--target", bad});
    auto* f = std::get_if<zelk::cli::parser::Failure>(&r);
    ASSERT_TRUE(f) << bad;
    EXPECT_EQ(f->kind, ErrorKind::invalid_value) << bad;
    EXPECT_NE(f->message.find("agent, owner"), std::string::npos) << f->message;
  }
  std::string help = ba::help_of({"backup", "id", "import", "--help"});
  EXPECT_NE(help.find("[default: agent]"), std::string::npos) << help;
  EXPECT_NE(help.find("[possible values: agent, owner]"), std::string::npos) << help;
}

TEST(BackupArgs, AllScope) {
  auto all =
      std::get<zelk::cmds::BackupAll>(ba::parsed<Backup>({"backup", "all", "export"}).command);
  auto exp = std::get<zelk::cmds::BackupAllExport>(all.command);
  EXPECT_FALSE(exp.out || exp.passphrase);
  all = std::get<zelk::cmds::BackupAll>(
      ba::parsed<Backup>({"backup", "all", "import", "b.bin"}).command);
  auto imp = std::get<zelk::cmds::BackupAllImport>(all.command);
  EXPECT_EQ(imp.path, "b.bin");
  EXPECT_FALSE(imp.passphrase);
  EXPECT_FALSE(imp.force);
  all = std::get<zelk::cmds::BackupAll>(
      ba::parsed<Backup>({"backup", "all", "import", "b.bin", "--force", "--passphrase", "s"})
          .command);
  imp = std::get<zelk::cmds::BackupAllImport>(all.command);
  EXPECT_TRUE(imp.force);
  EXPECT_EQ(imp.passphrase, "s");
}

TEST(BackupArgs, Refusals) {
  struct Case {
    std::vector<std::string> words;
    ErrorKind kind;
  };
  // Options belong to their own level: --force is accepted after "backup all import", but placed
  // before "all" it is judged by backup itself, which does not know it.
  const Case cases[] = {
      {{"backup"}, ErrorKind::missing_subcommand_help},
      {{"backup", "id"}, ErrorKind::missing_subcommand_help},
      {{"backup", "all"}, ErrorKind::missing_subcommand_help},
      {{"backup", "all", "import"}, ErrorKind::missing_required},
      {{"backup", "--force", "all", "import", "f"}, ErrorKind::unknown_argument},
      {{"import", "--target", "Owner"}, ErrorKind::invalid_value},
      {{"export", "--path", "a", "--path", "b"}, ErrorKind::repeated_argument},
      {{"backup", "id", "export", "--out", "x"}, ErrorKind::unknown_argument},
  };
  for (const Case& c : cases) {
    std::string line;
    // Joins the words so that a failed case prints the command line it came from.
    for (const std::string& w : c.words) line += w + " ";
    EXPECT_EQ(ba::refusal(c.words), c.kind) << line;
  }
  // The help shown for a missing subcommand is that of the level where it is missing.
  auto r = zelk::Args::parse(std::vector<std::string>{"backup", "all"});
  auto* f = std::get_if<zelk::cli::parser::Failure>(&r);
  // The pointer is null when the parse succeeded, and the next check reads through it, so the test
  // has to stop here.
  ASSERT_TRUE(f);
  EXPECT_NE(f->output.find("Usage: zelk backup all"), std::string::npos) << f->output;
}
