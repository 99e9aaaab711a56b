#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/args.h"

namespace zelk::cmds::backup_archive_args_test {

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

TEST(BackupArchiveArgs, ExportLeavesNameAndPassphraseToTheCommand) {
  auto plain = command_of<BackupExport>({"backup-export"});
  EXPECT_EQ(plain.out, std::nullopt);
  EXPECT_EQ(plain.passphrase, std::nullopt);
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
  EXPECT_EQ(refusal({"backup-import", "a", "b"}), ErrorKind::unknown_argument);
  EXPECT_EQ(refusal({"backup-export", "--force"}), ErrorKind::unknown_argument);
  EXPECT_EQ(refusal({"backup-export", "--out", "a", "--out", "b"}), ErrorKind::repeated_argument);
}

}  // namespace zelk::cmds::backup_archive_args_test
