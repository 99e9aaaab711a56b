/*
 * Answers an enrollment challenge with a signature and manages the stored bindings. run()
 * dispatches on the parsed subcommand. sign() loads the owner key, signs the bytes from
 * challenge_message() and prints the result without opening the enrollment file; the other
 * subcommands load the store afresh on each run. Changes go through the store's own methods, and
 * their confirmation is printed after they succeed.
 */
#include "cli/cmds/enroll.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <variant>

#include "cli/cmds/trust_args.h"
#include "codec/codec.h"
#include "codec/text_forms.h"
#include "core/crypto.h"
#include "core/paths.h"
#include "enrollment/store.h"
#include "identity/owner_keys.h"
#include "p2p/keys.h"
#include "p2p/peer_id.h"

namespace zelk::cli::cmds::enroll {

namespace {

namespace fs = std::filesystem;
namespace store = enrollment::store;

void print_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void put_len(Bytes& out, std::uint32_t n) {
  // The high byte goes first: 258 becomes 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
}
// The length keeps field borders in the signed bytes: without it the pairs `ab`, `c` and `a`, `bc`
// would give the same message. `ab` becomes 00 00 00 02 61 62.
void put_field(Bytes& out, std::string_view s) {
  put_len(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// The width is in bytes. Text at or over it is kept whole, so a long id widens its row and is not
// cut.
std::string pad(std::string s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// Takes the tier's JSON form and drops its first and last byte, the quotes, so the output keeps
// the codec's spelling.
std::string words(store::TrustTier t) {
  std::string json = codec::to_json(t);
  return json.size() >= 2 ? json.substr(1, json.size() - 2) : json;
}
std::string words(store::EnrollmentStatus s) {
  std::string json = codec::to_json(s);
  return json.size() >= 2 ? json.substr(1, json.size() - 2) : json;
}

fs::path enrollments_path() {
  return core::zelk_home() / "enrollments.json";
}

Result<void> sign(const zelk::cmds::EnrollSign& a) {
  fs::path owner_path = core::zelk_home() / "owner.json";
  std::error_code ec;
  (void)fs::status(owner_path, ec);
  if (ec)
    return Error("[enroll sign] owner key not found at " +
                     codec::debug_quoted(owner_path.string()) + " — run `zelk init` first",
                 Errc::not_found);
  auto file = identity::owner_keys::OwnerKeyFile::load(owner_path);
  if (!file)
    return file.error().context("load owner keys from " + codec::debug_quoted(owner_path.string()));
  auto key = identity::owner_keys::keypair_from_base64(file->active.private_key_base64);
  // The encoded private key is wiped right after the pair is derived and before the error return,
  // so both outcomes clear it.
  crypto::wipe(file->active.private_key_base64);
  if (!key) return key.error().context("[enroll sign] derive Ed25519 keypair from active subkey");
  std::string peer = key->peer_id().to_string();
  Bytes message =
      challenge_message(a.challenge_id, a.nonce, a.expires_at_ms, a.platform, a.external_id);
  auto signature = key->sign(message);
  std::string hex = hex_encode(signature);
  if (!a.json) {
    print_out(hex + "\n");
    return {};
  }
  std::string out = "{";
  bool first = true;
  auto field = [&](std::string_view name, std::string_view value) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    codec::append_json_string(out, name);
    out += ": ";
    codec::append_json_string(out, value);
  };
  field("challenge_id", a.challenge_id);
  field("peer_id", peer);
  field("owner_id", file->owner_id);
  field("signature_hex", hex);
  field("signature_alg", "ed25519");
  out += "\n}\n";
  print_out(out);
  return {};
}

Result<void> list() {
  auto s = store::EnrollmentStore::load(enrollments_path());
  if (!s) return s.error();
  auto entries = s->list();
  if (entries.empty()) {
    print_out("(no enrollments)\n");
    return {};
  }
  // The header goes through the same lambda as the rows, so they share their column widths; the
  // last column is left unpadded.
  auto line = [](std::string a, std::string b, std::string c, std::string d, std::string e) {
    return pad(std::move(a), 10) + "  " + pad(std::move(b), 20) + "  " + pad(std::move(c), 12) +
           "  " + pad(std::move(d), 10) + "  " + e + "\n";
  };
  std::string out = line("platform", "external_id", "tier", "status", "peer");
  for (const store::EnrollmentRecord& r : entries)
    out += line(r.platform, r.external_id, words(r.trust_tier), words(r.status),
                short_peer_id(r.peer_id));
  print_out(out);
  return {};
}

Result<void> show(const zelk::cmds::EnrollShow& a) {
  auto s = store::EnrollmentStore::load(enrollments_path());
  if (!s) return s.error();
  auto found = s->get(a.platform, a.external_id);
  if (!found)
    return Error("[enroll show] no binding for " + a.platform + ":" + a.external_id,
                 Errc::not_found);
  print_out(codec::to_json_pretty(*found) + "\n");
  return {};
}

Result<void> set_tier(const zelk::cmds::EnrollSetTier& a) {
  // The word is checked before the store is opened, so a typo fails without reading the file.
  // Matching is exact and case-sensitive.
  store::TrustTier tier;
  if (a.tier == "identity")
    tier = store::TrustTier::identity;
  else if (a.tier == "execution")
    tier = store::TrustTier::execution;
  else if (a.tier == "credential")
    tier = store::TrustTier::credential;
  else
    return Error("[enroll set-tier] invalid tier " + codec::debug_quoted(a.tier) +
                     "; expected identity|execution|credential",
                 Errc::invalid_data);
  auto s = store::EnrollmentStore::load(enrollments_path());
  if (!s) return s.error();
  ZELK_TRY(s->set_tier(a.platform, a.external_id, tier));
  print_out("[enroll set-tier] " + a.platform + ":" + a.external_id + " → " + words(tier) + "\n");
  return {};
}

Result<void> revoke(const zelk::cmds::EnrollRevoke& a) {
  auto s = store::EnrollmentStore::load(enrollments_path());
  if (!s) return s.error();
  ZELK_TRY(s->revoke(a.platform, a.external_id, a.reason));
  print_out("[enroll revoke] " + a.platform + ":" + a.external_id + " → Revoked" +
            (a.reason ? " (" + *a.reason + ")" : std::string()) + "\n");
  return {};
}

}  // namespace

Bytes challenge_message(std::string_view challenge_id, std::string_view nonce,
                        std::uint64_t expires_at_ms, std::string_view platform,
                        std::string_view external_id) {
  // Signer and verifier must build identical bytes, so a change of order, width or encoding here
  // makes signatures fail to verify.
  Bytes out;
  put_field(out, challenge_id);
  put_field(out, nonce);
  // The expiry takes the same form as a text field, a length of 8 and then eight bytes: 1 gives 00
  // 00 00 08 00 00 00 00 00 00 00 01.
  put_len(out, 8);
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(expires_at_ms >> shift));
  put_field(out, platform);
  put_field(out, external_id);
  return out;
}

std::string short_peer_id(std::string_view peer_id) {
  // The shortest id to be cut has 17 bytes: the first 8 and last 6 stay, and 3 are hidden.
  if (peer_id.size() <= 16) return std::string(peer_id);
  return std::string(peer_id.substr(0, 8)) + "…" + std::string(peer_id.substr(peer_id.size() - 6));
}

Result<void> run(const zelk::cmds::Enroll& args) {
  // std::visit needs an overload for each alternative, so a subcommand added to the variant does
  // not compile until it is handled here.
  struct Visit {
    Result<void> operator()(const zelk::cmds::EnrollSign& a) { return sign(a); }
    Result<void> operator()(const zelk::cmds::EnrollList&) { return list(); }
    Result<void> operator()(const zelk::cmds::EnrollShow& a) { return show(a); }
    Result<void> operator()(const zelk::cmds::EnrollRevoke& a) { return revoke(a); }
    Result<void> operator()(const zelk::cmds::EnrollSetTier& a) { return set_tier(a); }
  };
  return std::visit(Visit{}, args.command);
}

}  // namespace zelk::cli::cmds::enroll
