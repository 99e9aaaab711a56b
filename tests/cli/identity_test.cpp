// The owner identity and enrollment commands, run as the real binary with a temporary HOME;
// signatures are checked by Debian's python3 with python3-cryptography over bytes it builds
// itself.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "daemon_support.h"
#include "identity/owner.h"
#include "identity/owner_keys.h"
#include "p2p/keys.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zelk::identity_cmd_test {

namespace fs = std::filesystem;
namespace ok = identity::owner_keys;
using daemon_test::run_zelk;
using daemon_test::slurp;
using test::ProcessOutput;

// Located from the path of the source file as given to the compiler, so the source tree must still
// be there when the test runs.
const fs::path kTool = fs::path(__FILE__).parent_path() / "data" / "verify_tool.py";
constexpr const char* kPython = "/usr/bin/python3";

// The file check comes first, so that no process is started where Python is absent; the import
// then succeeds only if the module is installed.
bool have_python_crypto() {
  return fs::exists(kPython) &&
         test::run_process(kPython, {"-c", "import cryptography"}).exit_code == 0;
}

// Creates the parent first, because a fresh temporary home has no .zelk directory yet.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The fingerprint is computed from the generated key itself, so the two agree and signatures can
// be checked against it. The derivation path is set so that a key without one can be told apart
// after a rotation.
ok::OwnerSubKey sub_key(const std::string& label) {
  p2p::Keypair k = p2p::Keypair::generate();
  return {identity::owner::fingerprint(k.public_key()), ok::key_text(k),
          "2026-01-01T00:00:00+00:00", "m/44'/9999'/0'/0'/0'", label};
}

// owner.json with an active key A and a backup key B.
ok::OwnerKeyFile make_owner(const fs::path& home) {
  ok::OwnerKeyFile f;
  f.active = sub_key("a");
  f.backup = sub_key("b");
  f.owner_id = f.active.fingerprint;
  EXPECT_TRUE(f.save(home / ".zelk" / "owner.json"));
  return f;
}

ok::OwnerKeyFile read_owner(const fs::path& home) {
  return codec::from_json<ok::OwnerKeyFile>(slurp(home / ".zelk" / "owner.json")).value();
}

// With A active and B as backup, the first rotation makes a new key N1 active, A the backup and B
// history. The second makes N2 active, N1 the backup and adds A to history. Revoking N1 then
// leaves no backup and a history of B, A, N1.
TEST(IdentityCommand, RotateTwiceThenRevokeLeavesVerifiableRevocations) {
  test::TempDir home;
  ok::OwnerKeyFile start = make_owner(home.path());
  const std::string a = start.active.fingerprint, b = start.backup->fingerprint;

  ProcessOutput r = run_zelk(home.path(), {"identity", "rotate", "--label", "work"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // rfind with position 0 tries only the start of the text, so a result of 0 means that the output
  // begins with these lines. The new fingerprint is random, so only its prefix is compared.
  EXPECT_EQ(r.out.rfind("[identity rotate] owner_id=" + a + "\n                  old active fp=" +
                            a + "\n                  new active fp=zelk1",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("[identity rotate] revocation persisted → \""), std::string::npos);
  ok::OwnerKeyFile once = read_owner(home.path());
  const std::string first = once.active.fingerprint;
  EXPECT_EQ(once.active.label, "work");
  // The new key carries no derivation path, unlike the keys made by sub_key.
  EXPECT_FALSE(once.active.derivation_path);
  EXPECT_EQ(once.backup, start.active);  // demoted unchanged, label and path included
  ASSERT_EQ(once.history.size(), 1u);
  EXPECT_EQ(once.history[0].fingerprint, b);
  EXPECT_EQ(once.history[0].reason, "rotated");
  // B was never active, yet its entry names the new active key as its replacement.
  EXPECT_EQ(once.history[0].replaced_by, first);

  // `me rotate` performs the same rotation and prints under the same tag. With --broadcast it only
  // adds a notice on standard error; the rotation still succeeds and is saved.
  r = run_zelk(home.path(), {"me", "rotate", "--broadcast"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[identity rotate] --broadcast isn't wired through daemon HTTP yet"),
            std::string::npos);
  ok::OwnerKeyFile twice = read_owner(home.path());
  const std::string second = twice.active.fingerprint;
  ASSERT_EQ(twice.history.size(), 2u);
  EXPECT_EQ(twice.history[1].fingerprint, a);
  EXPECT_EQ(twice.backup->fingerprint, first);

  // The active key cannot be revoked; nothing is written.
  std::string before = slurp(home / ".zelk" / "owner.json");
  r = run_zelk(home.path(), {"identity", "revoke", second});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("cannot directly revoke the active key"), std::string::npos);
  EXPECT_EQ(slurp(home / ".zelk" / "owner.json"), before);

  r = run_zelk(home.path(), {"identity", "revoke", first});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("[identity revoke] " + first + " retired from owner.json\n"),
            std::string::npos);
  ok::OwnerKeyFile done = read_owner(home.path());
  EXPECT_FALSE(done.backup);
  EXPECT_EQ(done.history.back().reason, "revoked");

  r = run_zelk(home.path(), {"identity", "list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("== backup key ==\n  (none)\n"), std::string::npos) << r.out;
  // The search stops at `retiredAt=` because the time differs on each run. The entries are printed
  // oldest first, so B leads.
  EXPECT_NE(r.out.find("== history (3) ==\n  - " + b + " (retiredAt="), std::string::npos);
  EXPECT_NE(r.out.find(", reason=rotated, replacedBy=Some(\"" + first + "\"))\n"),
            std::string::npos);
  EXPECT_NE(r.out.find(", reason=revoked, replacedBy=None)\n"), std::string::npos);
  // Two, although the history has three entries: the revoked keys are A and the first new key,
  // while B has no revocation of its own.
  EXPECT_NE(r.out.find("== revocations seen (2) ==\n"), std::string::npos) << r.out;

  // Placed after the checks on the program's own output, so those still run where the Python
  // module is missing.
  if (!have_python_crypto()) GTEST_SKIP() << "/usr/bin/python3 with python3-cryptography missing";
  ProcessOutput py = test::run_process(
      kPython, {kTool.string(), "revocations", (home / ".zelk" / "revocations.json").string()});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  // A revoked by the first new key; the first new key revoked by the second (the active).
  EXPECT_NE(py.out.find(a + " " + first + "\n"), std::string::npos) << py.out;
  EXPECT_NE(py.out.find(first + " " + second + "\n"), std::string::npos) << py.out;
}

TEST(IdentityCommand, MissingOwnerKeyAndListWithoutRevocations) {
  test::TempDir home;
  // Without owner.json the command fails and points to `zelk init`. Once the owner exists, a
  // missing revocations.json is no error: it counts as zero and the path is shown.
  ProcessOutput r = run_zelk(home.path(), {"identity", "list"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("[identity] owner key not found at \"" +
                       (home / ".zelk" / "owner.json").string() + "\" — run `zelk init` first"),
            std::string::npos)
      << r.err;
  make_owner(home.path());
  r = run_zelk(home.path(), {"identity", "list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("== revocations seen (0) ==  (no \"" +
                              (home / ".zelk" / "revocations.json").string() + "\")\n"))
      << r.out;
}

// The signature is checked by a separate implementation that gets the fields as arguments. A
// change to the signed layout in the C++ code alone therefore fails here, even if that code still
// agrees with itself.
TEST(EnrollCommand, SignIsVerifiedOverIndependentlyBuiltBytes) {
  if (!have_python_crypto()) GTEST_SKIP() << "/usr/bin/python3 with python3-cryptography missing";
  test::TempDir home;
  ok::OwnerKeyFile owner = make_owner(home.path());
  struct Case {
    std::string challenge, nonce, expires, platform, external;
  };
  // The second case covers empty fields, a zero expiry and a `ü`, which takes two bytes in UTF-8,
  // so that byte and character counts differ.
  for (const Case& c : {Case{"ch-1", "0a0b", "1767225600000", "telegram", "12345"},
                        Case{"", "", "0", "discord", "ü-user"}}) {
    ProcessOutput r =
        run_zelk(home.path(), {"enroll", "sign", "--challenge-id", c.challenge, "--nonce", c.nonce,
                               "--expires-at-ms", c.expires, "--platform", c.platform,
                               "--external-id", c.external});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // An Ed25519 signature has 64 bytes, printed as 128 hex digits plus a newline, which makes
    // 129. The substr below drops that newline before the text is passed on.
    ASSERT_EQ(r.out.size(), 129u) << r.out;
    ProcessOutput py = test::run_process(
        kPython, {kTool.string(), "enroll", (home / ".zelk" / "owner.json").string(), c.challenge,
                  c.nonce, c.expires, c.platform, c.external, r.out.substr(0, 128)});
    EXPECT_EQ(py.exit_code, 0) << c.challenge << ": " << py.err;
  }
  ProcessOutput r = run_zelk(
      home.path(), {"enroll", "sign", "--challenge-id", "c", "--nonce", "n", "--expires-at-ms", "1",
                    "--platform", "p", "--external-id", "e", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  // Compares the raw text because parsing would lose the order of the fields. The peer id is new
  // for each owner, so only its fixed beginning is expected. The nonce `n` is accepted although it
  // is not hex.
  EXPECT_EQ(r.out.rfind("{\n  \"challenge_id\": \"c\",\n  \"peer_id\": \"12D3KooW", 0), 0u)
      << r.out;
  EXPECT_EQ(j["owner_id"], owner.owner_id);
  EXPECT_EQ(j["signature_alg"], "ed25519");
}

TEST(EnrollCommand, BindingsAreListedChangedAtomicallyAndBadTiersTouchNothing) {
  test::TempDir home;
  fs::path file = home / ".zelk" / "enrollments.json";
  // A home without enrollments.json counts as having no enrollments and is not an error.
  ProcessOutput r = run_zelk(home.path(), {"enroll", "list"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "(no enrollments)\n");
  // The first binding carries an old revocation reason while still active, so that the later
  // revoke can be seen to clear it. Neither binding has an external_display, which `show` is later
  // expected to give as null.
  std::string text = R"([
  {"platform": "telegram", "external_id": "42", "peer_id": "12D3KooWAbcdefghijklmnop",
   "owner_id": "zelk1o", "trust_tier": "identity", "created_at_ms": 1, "last_seen_ms": 2,
   "status": "active", "revocation_reason": "old"},
  {"platform": "slack", "external_id": "U1", "peer_id": "0123456789abcdef", "owner_id": "zelk1o",
   "trust_tier": "execution", "created_at_ms": 1, "last_seen_ms": 2, "status": "suspended"}
])";
  write(file, text);
  r = run_zelk(home.path(), {"enroll", "list"});
  // A long peer id is shortened to its first 8 and last 6 characters: the 24 characters of the
  // first become 12D3KooW…klmnop. The 16 characters of the second are printed in full.
  EXPECT_EQ(r.out,
            "platform    external_id           tier          status      peer\n"
            "telegram    42                    identity      active      12D3KooW…klmnop\n"
            "slack       U1                    execution     suspended   0123456789abcdef\n");

  // Tier names are case-sensitive and an empty one is refused too. After each refusal the file
  // must still be byte for byte what was written.
  for (std::string bad : {"Execution", "root", ""}) {
    r = run_zelk(home.path(), {"enroll", "set-tier", "--platform", "telegram", "--external-id",
                               "42", "--tier", bad});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("[enroll set-tier] invalid tier \"" + bad +
                         "\"; expected identity|execution|credential"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(slurp(file), text);
  }
  r = run_zelk(home.path(), {"enroll", "set-tier", "--platform", "telegram", "--external-id", "42",
                             "--tier", "credential"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[enroll set-tier] telegram:42 → credential\n");
  // A successful change leaves no .tmp file beside the real one.
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  r = run_zelk(home.path(), {"enroll", "revoke", "--platform", "telegram", "--external-id", "42"});
  EXPECT_EQ(r.out, "[enroll revoke] telegram:42 → Revoked\n");
  r = run_zelk(home.path(), {"enroll", "show", "--platform", "telegram", "--external-id", "42"});
  auto shown = nlohmann::json::parse(r.out);
  // Revoking changes the status but not the tier, so the value set just before is still there. The
  // message says Revoked while the stored status is lower case.
  EXPECT_EQ(shown["trust_tier"], "credential");
  EXPECT_EQ(shown["status"], "revoked");
  EXPECT_TRUE(shown["revocation_reason"].is_null());
  EXPECT_TRUE(shown["external_display"].is_null());
  // For an unknown binding both `show` and `revoke` exit with 1, each with its own wording, so the
  // two messages are checked separately.
  r = run_zelk(home.path(), {"enroll", "show", "--platform", "x", "--external-id", "y"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("[enroll show] no binding for x:y"), std::string::npos);
  r = run_zelk(home.path(), {"enroll", "revoke", "--platform", "x", "--external-id", "y"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("no binding for platform=x external_id=y"), std::string::npos) << r.err;
}

}  // namespace zelk::identity_cmd_test
