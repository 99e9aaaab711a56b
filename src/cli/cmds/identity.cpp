/*
 * Lists, rotates and revokes owner keys, working on two files: owner.json with the active key, one
 * backup and the history, and revocations.json with the signed revocations. Each command starts
 * from load_owner, changes the loaded copy in memory and, where it changed, saves it whole. Rotate
 * and revoke save owner.json first and only then sign a revocation and apply it to the store.
 * Private key text stays in the loaded file until it is wiped, so it must be decoded or saved
 * before the wipe.
 */
#include "cli/cmds/identity.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "cli/cmds/me_args.h"
#include "codec/text_forms.h"
#include "core/crypto.h"
#include "core/datetime.h"
#include "core/paths.h"
#include "identity/owner.h"
#include "identity/owner_keys.h"
#include "identity/revocation.h"
#include "p2p/keys.h"

namespace zelk::cli::cmds::identity {

namespace {

namespace fs = std::filesystem;
namespace ok = zelk::identity::owner_keys;
namespace rev = zelk::identity::revocation;

void out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}
// Standard output is flushed first so that a warning appears after the text already printed when
// both streams go to the same terminal.
void err(const std::string& text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string quoted(const fs::path& p) {
  return codec::debug_quoted(p.string());
}

fs::path owner_path() {
  return core::zelk_home() / "owner.json";
}

// The file is probed before loading so that a missing owner.json gives the hint to run `zelk
// init`, while a file that is there but fails to load reports the loader's own cause.
Result<ok::OwnerKeyFile> load_owner() {
  fs::path path = owner_path();
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec)
    return Error("[identity] owner key not found at " + quoted(path) + " — run `zelk init` first",
                 Errc::not_found);
  auto file = ok::OwnerKeyFile::load(path);
  if (!file) return file.error().context("load owner keys from " + quoted(path));
  return file;
}

// The active key pair; the key text copy is wiped once decoded.
Result<p2p::Keypair> active_key(const ok::OwnerKeyFile& file) {
  std::string text = file.active.private_key_base64;
  auto key = ok::keypair_from_base64(text);
  crypto::wipe(text);
  return key;
}

std::string now_text() {
  return format_rfc3339(now_utc(), true);
}

}  // namespace

Result<void> list() {
  auto file = load_owner();
  if (!file) return file.error();
  out("owner_id (root fingerprint): " + file->owner_id + "\nfile format version: v" +
      std::to_string(file->version) + "\n\n== active key ==\n");
  // The key is decoded only to recompute its fingerprint. A mismatch with the stored one is a
  // warning on standard error and the listing goes on, whereas a key that cannot be decoded ends
  // it.
  auto key = active_key(*file);
  if (!key) return key.error();
  std::string derived = zelk::identity::owner::fingerprint(key->public_key());
  if (derived != file->active.fingerprint)
    err("  ⚠  active fingerprint mismatch! file says " + file->active.fingerprint +
        " but derives " + derived + "\n");
  std::string text = "  fp          : " + file->active.fingerprint +
                     "\n  createdAt   : " + file->active.created_at + "\n";
  if (file->active.derivation_path)
    text += "  derivation  : " + *file->active.derivation_path + "\n";
  if (file->active.label) text += "  label       : " + *file->active.label + "\n";
  text += "\n== backup key ==\n";
  if (!file->backup)
    text += "  (none)\n";
  else
    text += "  fp          : " + file->backup->fingerprint +
            "\n  createdAt   : " + file->backup->created_at + "\n";
  text += "\n== history (" + std::to_string(file->history.size()) + ") ==\n";
  // An entry without a successor, such as one retired by revoke, prints replacedBy=None; one
  // retired by rotate prints the successor's fingerprint inside Some(...).
  for (const ok::RetiredKey& r : file->history)
    text += "  - " + r.fingerprint + " (retiredAt=" + r.retired_at + ", reason=" + r.reason +
            ", replacedBy=" +
            (r.replaced_by ? "Some(" + codec::debug_quoted(*r.replaced_by) + ")" : "None") + ")\n";
  text += "\n";
  out(text);
  fs::path rpath = rev::revocations_path();
  std::error_code ec;
  (void)fs::status(rpath, ec);
  // With no revocations file the count is shown as 0 and the store is not loaded, so a node that
  // has revoked nothing still lists successfully.
  if (ec) {
    out("== revocations seen (0) ==  (no " + quoted(rpath) + ")\n");
    crypto::wipe(file->active.private_key_base64);
    return {};
  }
  auto store = rev::RevocationStore::load(rpath);
  if (!store) return store.error();
  text = "== revocations seen (" + std::to_string(store->len()) + ") ==\n";
  for (const rev::RevocationMessage& m : store->list())
    text += "  - revoked=" + m.revoked_key_fp + " replacement=" + m.replacement_key_fp +
            " ownerId=" + m.owner_id + " ts=" + m.ts + "\n";
  out(text);
  crypto::wipe(file->active.private_key_base64);
  return {};
}

Result<void> rotate(const zelk::cmds::IdentityRotate& args) {
  auto file = load_owner();
  if (!file) return file.error();
  // Copied now because file->active is moved into the backup below, and the revocation still needs
  // the old fingerprint after that.
  std::string old_fp = file->active.fingerprint;
  out("[identity rotate] owner_id=" + file->owner_id +
      "\n                  old active fp=" + old_fp + "\n");
  p2p::Keypair fresh = p2p::Keypair::generate();
  std::string new_fp = zelk::identity::owner::fingerprint(fresh.public_key());
  out("                  new active fp=" + new_fp + "\n");
  // Taken once, so the new key's createdAt equals the retiredAt of the backup it pushes out.
  std::string now = now_text();
  ok::OwnerSubKey sub{new_fp, ok::key_text(fresh), now, std::nullopt, args.label};
  // Only one backup is kept, so the present one must go to the history before it is overwritten.
  // With active A, backup B and fresh key C, the result is active C, backup A, and B in the
  // history as replaced by C.
  if (file->backup)
    file->history.push_back(ok::RetiredKey{file->backup->fingerprint, now, "rotated", new_fp});
  file->backup = std::move(file->active);
  file->active = std::move(sub);
  fs::path path = owner_path();
  auto saved = file->save(path);
  // Wiped after the save, which needs the key text, and before its result is checked, so that a
  // failed save clears the text too.
  crypto::wipe(file->active.private_key_base64);
  if (file->backup) crypto::wipe(file->backup->private_key_base64);
  if (!saved) return saved.error().context("write " + quoted(path));
  out("[identity rotate] owner.json updated\n");

  // The fresh key signs the revocation of the old one. This comes after the save, so a failed
  // write of owner.json returns before anything is revoked.
  auto message = rev::RevocationMessage::new_signed(file->owner_id, old_fp, fresh);
  if (!message) return message.error();
  fs::path rpath = rev::revocations_path();
  auto store = rev::RevocationStore::load(rpath);
  if (!store) return store.error();
  auto applied = store->apply(std::move(*message));
  if (!applied) return applied.error();
  // False from apply means that the store already knew this revocation, which counts as success.
  if (*applied)
    out("[identity rotate] revocation persisted → " + quoted(rpath) + "\n");
  else
    out("[identity rotate] revocation already known (idempotent)\n");
  if (args.broadcast)
    err("[identity rotate] --broadcast isn't wired through daemon HTTP yet; revocation is "
        "local-only — restart the daemon to auto-load ~/.zelk/revocations.json and let gossip "
        "propagate it.\n");
  out("\n✅ rotation done\n   ⚠  the old OwnershipCert remains valid until remote peers pull "
      "this revocation (gossip-converged)\n");
  return {};
}

Result<void> revoke(const zelk::cmds::IdentityRevoke& args) {
  auto file = load_owner();
  if (!file) return file.error();
  const std::string& fp = args.fingerprint;
  // The active key is refused because it is the one that signs the revocation below.
  if (fp == file->active.fingerprint)
    return Error(
        "[identity revoke] cannot directly revoke the active key — run `zelk identity rotate` "
        "first to demote it",
        Errc::invalid_data);
  // Decoded before owner.json is touched, so an unreadable active key stops the command with
  // nothing changed. The pair also outlives the wipe of the key text and signs later.
  auto key = active_key(*file);
  if (!key) return key.error();
  // Only the backup can be retired here. Any other fingerprint, including one already in the
  // history, leaves owner.json as it is and still gets a signed revocation.
  if (file->backup && file->backup->fingerprint == fp) {
    file->backup.reset();
    // No successor is recorded, since revoking the backup puts no key in its place.
    file->history.push_back(ok::RetiredKey{fp, now_text(), "revoked", std::nullopt});
    auto saved = file->save(owner_path());
    crypto::wipe(file->active.private_key_base64);
    if (!saved) return saved.error();
    out("[identity revoke] " + fp + " retired from owner.json\n");
  } else {
    crypto::wipe(file->active.private_key_base64);
    out("[identity revoke] " + fp +
        " not in local owner.json (still signing a revocation so others see it)\n");
  }
  auto message = rev::RevocationMessage::new_signed(file->owner_id, fp, *key);
  if (!message) return message.error();
  fs::path rpath = rev::revocations_path();
  auto store = rev::RevocationStore::load(rpath);
  if (!store) return store.error();
  auto applied = store->apply(std::move(*message));
  if (!applied) return applied.error();
  // The result of apply is not told apart here: a repeated revocation prints the same text as a
  // new one.
  out("[identity revoke] revocation written → " + quoted(rpath) +
      "\n\n✅ revoke done. Restart the daemon to auto-load and gossip-propagate.\n");
  return {};
}

}  // namespace zelk::cli::cmds::identity
