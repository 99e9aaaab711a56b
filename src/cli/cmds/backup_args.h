#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "cli/cmds/common_args.h"
#include "cli/parser/command.h"

// Arguments of the commands that save and restore the identity and the state directory:
// `export` and `import` (the older keystore entries) and `backup` with its two scopes, `id`
// (the owner identity) and `all` (the whole state directory, encrypted).
namespace zelk::cmds {

struct Export {
  std::optional<std::string> path;
};

struct Import {
  KeystoreTarget target = KeystoreTarget::agent;
  std::optional<std::string> path;
  std::optional<std::string> derivation;
  bool force = false;  // replace an existing key file
};

struct BackupIdExport {
  std::optional<std::string> path;
};
struct BackupIdImport {
  KeystoreTarget target = KeystoreTarget::agent;
  std::optional<std::string> path;
  std::optional<std::string> derivation;
  bool force = false;
};
using BackupIdCommand = std::variant<BackupIdExport, BackupIdImport>;

struct BackupAllExport {
  std::optional<std::string> out;
  std::optional<std::string> passphrase;       // absent: prompted for
  std::optional<std::string> passphrase_file;  // "-": standard input
};
struct BackupAllImport {
  std::string path;
  std::optional<std::string> passphrase;
  std::optional<std::string> passphrase_file;
  bool force = false;
};
using BackupAllCommand = std::variant<BackupAllExport, BackupAllImport>;

struct BackupId {
  BackupIdCommand command;
};
struct BackupAll {
  BackupAllCommand command;
};
using BackupCommand = std::variant<BackupId, BackupAll>;

struct Backup {
  BackupCommand command;
};

cli::parser::Command<Export> export_command();
cli::parser::Command<Import> import_command();
cli::parser::Command<Backup> backup_command();

}  // namespace zelk::cmds
