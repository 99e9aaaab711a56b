#include "cli/cmds/export_.h"

#include <cstdio>
#include <filesystem>

#include "identity/keystore.h"
#include "identity/zelk_dir.h"

namespace zelk::cli::cmds::export_ {

Result<void> run(const std::optional<std::string>& path) {
  std::filesystem::path p =
      path ? std::filesystem::path(*path) : zelk::identity::zelk_dir() / "agent.json";
  auto file = zelk::identity::keystore::load_redacted(p);
  if (!file) return file.error();
  std::string out =
      "== keystore: " + p.string() + " ==\n  version       : " + std::to_string(file->version) +
      "\n  keyType       : " + file->key_type + "\n  peerId        : " + file->peer_id +
      "\n  createdAt     : " + file->created_at + "\n";
  if (file->derivation_path) out += "  derivationPath: " + *file->derivation_path + "\n";
  if (file->label) out += "  label         : " + *file->label + "\n";
  out +=
      "\nNote: the mnemonic is never written to disk; we can't export it. To migrate to another "
      "machine, keep the mnemonic you wrote down.\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return {};
}

}  // namespace zelk::cli::cmds::export_
