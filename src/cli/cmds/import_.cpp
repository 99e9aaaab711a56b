/*
 * Restores a key file from a typed mnemonic: it settles the target path, prompts, checks the
 * phrase and hands it to the keystore import. The phrase is wiped once it is rejected or the
 * import has returned.
 */
#include "cli/cmds/import_.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "cli/cmds/backup.h"
#include "core/crypto.h"
#include "identity/keystore.h"
#include "identity/mnemonic.h"
#include "identity/zelk_dir.h"

namespace zelk::cli::cmds::import_ {

Result<void> run(const Options& options) {
  namespace fs = std::filesystem;
  // An explicit path wins over the owner flag, which only picks the default file name.
  fs::path path = options.path
                      ? fs::path(*options.path)
                      : zelk::identity::zelk_dir() / (options.owner ? "owner.json" : "agent.json");
  std::error_code ec;
  // Checked before the prompt, so nobody types a mnemonic only to be refused.
  if (fs::exists(path, ec) && !options.force)
    return Error("[import] " + path.string() +
                     " already exists; pass --force to replace it (keep a copy first)",
                 Errc::already_exists);
  std::string phrase;
  // An empty answer prompts again; a failed read ends the command.
  while (phrase.empty()) {
    auto answer = backup::read_password("Paste your mnemonic (12–24 words): ");
    if (!answer) return answer.error();
    phrase = std::move(*answer);
  }
  // The seed serves only as a validity check and is wiped at once, because the import below takes
  // the phrase itself.
  auto seed = zelk::identity::mnemonic::seed_from_mnemonic(phrase, std::nullopt);
  if (!seed) {
    crypto::wipe(phrase);
    return Error("invalid mnemonic (misspelling or BIP-39 checksum failure)", Errc::invalid_data);
  }
  crypto::wipe(*seed);
  std::string derivation =
      options.derivation.value_or(std::string(zelk::identity::mnemonic::kDefaultPath));
  zelk::identity::keystore::ImportOptions io;
  io.path = path;
  io.derivation_path = derivation;
  io.quiet = true;
  auto imported = zelk::identity::keystore::import_from_mnemonic(phrase, io);
  crypto::wipe(phrase);
  if (!imported) return imported.error();
  std::string out = "✅ imported to " + path.string() +
                    "\n   peerId        : " + imported->file.peer_id +
                    "\n   derivationPath: " + derivation + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return {};
}

}  // namespace zelk::cli::cmds::import_
