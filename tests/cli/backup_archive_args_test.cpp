/*
 * Checks how command lines turn into the two flat archive commands, backup-export and
 * backup-import. Accepted word lists go through command_of, which yields the typed command whose
 * fields are compared; rejected ones go through refusal, which yields only the parser's error
 * kind.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "args_support.h"
#include "cli/args.h"

namespace zelk::cmds::backup_archive_args_test {

using namespace args_test;

using cli::parser::ErrorKind;
using Words = std::vector<std::string>;

constexpr const char* kLoopback = "http://127.0.0.1:7878";

TEST(BackupArchiveArgs, ExportLeavesNameAndPassphraseToTheCommand) {
  auto plain = command_of<BackupExport>({"backup-export"});
  EXPECT_EQ(plain.out, std::nullopt);
  EXPECT_EQ(plain.passphrase, std::nullopt);
  // An empty passphrase stays distinct from a missing one: it arrives as a present, empty string
  // and not as nullopt.
  auto given = command_of<BackupExport>({"backup-export", "--out", "b.bin", "--passphrase", ""});
  EXPECT_EQ(given.out, "b.bin");
  EXPECT_EQ(given.passphrase, "");
}

TEST(BackupArchiveArgs, ImportNeedsAPath) {
  auto plain = command_of<BackupImport>({"backup-import", "b.bin"});
  EXPECT_EQ(plain.path, "b.bin");
  EXPECT_EQ(plain.passphrase, std::nullopt);
  EXPECT_FALSE(plain.force);
  auto forced =
      command_of<BackupImport>({"backup-import", "--force", "b.bin", "--passphrase", "p"});
  EXPECT_TRUE(forced.force);
  EXPECT_EQ(forced.passphrase, "p");
  EXPECT_EQ(refusal({"backup-import"}), ErrorKind::missing_required);
  // One positional is the limit, so b is the word reported as unknown.
  EXPECT_EQ(refusal({"backup-import", "a", "b"}), ErrorKind::unknown_argument);
  EXPECT_EQ(refusal({"backup-export", "--force"}), ErrorKind::unknown_argument);
  EXPECT_EQ(refusal({"backup-export", "--out", "a", "--out", "b"}), ErrorKind::repeated_argument);
}

}  // namespace zelk::cmds::backup_archive_args_test
