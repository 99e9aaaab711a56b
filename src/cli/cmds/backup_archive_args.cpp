/*
 * Builds the parser descriptions of the two encrypted-archive commands by tying each argument to a
 * field of BackupExport or BackupImport. Nothing is sealed or opened here, and a parsed command
 * only yields a filled struct. Both commands declare the passphrase and the passphrase file as
 * conflicting, so the two sources are not meant to be given together.
 */
#include "cli/cmds/backup_archive_args.h"

namespace zelk::cmds {

using cli::parser::command;
using cli::parser::opt;
using cli::parser::pos;

cli::parser::Command<BackupExport> backup_export_command() {
  return command<BackupExport>("backup-export")
      .hidden()
      .about("Encrypted backup of ~/.zelk/ to a file (AES-256-GCM + scrypt)")
      .arg(opt("out", &BackupExport::out)
               .help("Output path (default ./zelk-backup-YYYYMMDD-HHMM.bin)"))
      .arg(opt("passphrase", &BackupExport::passphrase)
               .help("Backup passphrase; omit to prompt interactively"))
      .arg(opt("passphrase_file", &BackupExport::passphrase_file)
               .value_name("PATH")
               .conflicts_with("passphrase")
               .help("Read the passphrase from a file (- for standard input)"));
}

// The path is positional and lands in a plain string, while the optional fields can stay absent
// and so tell "not given" from "given".
cli::parser::Command<BackupImport> backup_import_command() {
  return command<BackupImport>("backup-import")
      .hidden()
      .about("Restore ~/.zelk/ from an encrypted backup")
      .arg(pos("path", &BackupImport::path).help("Backup file path"))
      .arg(opt("passphrase", &BackupImport::passphrase)
               .help("Backup passphrase; omit to prompt interactively"))
      .arg(opt("passphrase_file", &BackupImport::passphrase_file)
               .value_name("PATH")
               .conflicts_with("passphrase")
               .help("Read the passphrase from a file (- for standard input)"))
      .arg(opt("force", &BackupImport::force).help("Overwrite existing files without prompting"));
}

}  // namespace zelk::cmds
