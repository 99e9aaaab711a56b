#pragma once

#include <optional>
#include <string>

#include "cli/parser/command.h"

// Arguments of `backup-export` and `backup-import`: the encrypted archive of the whole state
// directory.
namespace zelk::cmds {

struct BackupExport {
  std::optional<std::string> out;              // absent: the command picks a dated file name
  std::optional<std::string> passphrase;       // absent: asked at the terminal
  std::optional<std::string> passphrase_file;  // "-": standard input
};

struct BackupImport {
  std::string path;
  std::optional<std::string> passphrase;
  std::optional<std::string> passphrase_file;
  bool force = false;
};

cli::parser::Command<BackupExport> backup_export_command();
cli::parser::Command<BackupImport> backup_import_command();

}  // namespace zelk::cmds
