/*
 * Builds the command descriptions for saving and restoring the identity and the state directory,
 * with each argument bound to a struct field. Two templates hold the keystore arguments, so the
 * hidden top-level entries and the `backup id` subcommands take the same options and differ only
 * in struct, name and about text. The `backup` command is assembled from the inside out: the
 * leaves go into `id` and `all`, and these are then moved into the root. Each level stores its
 * chosen subcommand in a variant field, so a parsed result is read by walking down those variants.
 */
#include "cli/cmds/backup_args.h"

namespace zelk::cmds {

using cli::parser::command;
using cli::parser::opt;
using cli::parser::pos;

namespace {

// `export` and `backup id export` take the same argument, under their own about texts.
template <class T>
cli::parser::Command<T> keystore_export(std::string name, std::string about) {
  // T needs a `path` member; a struct without one fails to compile here, which keeps the two
  // export structs aligned.
  return command<T>(std::move(name)).about(std::move(about)).arg(opt("path", &T::path));
}

// `import` and `backup id import` likewise.
template <class T>
cli::parser::Command<T> keystore_import(std::string name, std::string about) {
  // T must have target, path, derivation and force. The default text "agent" repeats the
  // KeystoreTarget::agent initialiser in both structs, so change the text and the initialisers
  // together.
  return command<T>(std::move(name))
      .about(std::move(about))
      .arg(opt("target", &T::target).default_text("agent"))
      .arg(opt("path", &T::path))
      .arg(opt("derivation", &T::derivation))
      .arg(opt("force", &T::force).help("Replace an existing key file"));
}

}  // namespace

cli::parser::Command<Export> export_command() {
  return keystore_export<Export>("export", "Dump keystore metadata (does not export the mnemonic)")
      .hidden();
}

cli::parser::Command<Import> import_command() {
  return keystore_import<Import>(
             "import", "Restore keystore from a mnemonic (use `zelk backup id import` instead)")
      .hidden();
}

cli::parser::Command<Backup> backup_command() {
  // Both leaves name the same field, BackupId::command, because that variant holds either
  // BackupIdExport or BackupIdImport. A new leaf also needs its struct added to BackupIdCommand.
  auto id = command<BackupId>("id")
                .about(
                    "Owner identity (BIP-39 mnemonic / keystore metadata). Loss-of-machine "
                    "recovery — the most common case")
                .subcommand_required()
                .subcommand(&BackupId::command,
                            keystore_export<BackupIdExport>(
                                "export",
                                "Print keystore metadata (mnemonic is NOT printed; rotate via "
                                "`zelk identity`)"))
                .subcommand(&BackupId::command, keystore_import<BackupIdImport>(
                                                    "import", "Restore keystore from a mnemonic"));
  // The option set matches the archive commands, but it is bound to BackupAllExport and
  // BackupAllImport and written out again here, so an option added in one place does not appear in
  // the other.
  auto all =
      command<BackupAll>("all")
          .about(
              "Entire ~/.zelk/ tree (keys, caps, sessions, trust, profiles, skills, history). "
              "Heavy, encrypted (AES-256-GCM + scrypt). Disaster recovery / migration")
          .subcommand_required()
          .subcommand(&BackupAll::command,
                      command<BackupAllExport>("export")
                          .about("Write encrypted backup file (default "
                                 "./zelk-backup-YYYYMMDD-HHMM.bin)")
                          .arg(opt("out", &BackupAllExport::out))
                          .arg(opt("passphrase", &BackupAllExport::passphrase)
                                   .help("Passphrase; if omitted, prompted interactively"))
                          .arg(opt("passphrase_file", &BackupAllExport::passphrase_file)
                                   .value_name("PATH")
                                   .conflicts_with("passphrase")
                                   .help("Read the passphrase from a file (- for standard input)")))
          .subcommand(&BackupAll::command,
                      command<BackupAllImport>("import")
                          .about("Restore from an encrypted backup file")
                          .arg(pos("path", &BackupAllImport::path))
                          .arg(opt("passphrase", &BackupAllImport::passphrase))
                          .arg(opt("passphrase_file", &BackupAllImport::passphrase_file)
                                   .value_name("PATH")
                                   .conflicts_with("passphrase")
                                   .help("Read the passphrase from a file (- for standard input)"))
                          .arg(opt("force", &BackupAllImport::force)
                                   .default_text("false")
                                   .help("Overwrite existing ~/.zelk/ (default: refuses if "
                                         "non-empty)")));
  // `id` and `all` are local builders moved into the root, so neither may be used after this
  // statement.
  return command<Backup>("backup")
      .about(
          "Backup / restore. Two scopes: `id`  — owner identity (BIP-39 mnemonic / keystore "
          "metadata) `all` — entire ~/.zelk/ encrypted (AES-256-GCM + scrypt)")
      .subcommand_required()
      .subcommand(&Backup::command, std::move(id))
      .subcommand(&Backup::command, std::move(all));
}

}  // namespace zelk::cmds
