/*
 * Keys are saved, loaded, viewed in redacted form and imported from a mnemonic, all inside
 * temporary directories. The tests fix the exact file text, the permissions, the error messages
 * and the log lines, since each is visible to users or to other programs. KeyFileChecks starts
 * from a valid file and damages it step by step, while LogCapture records messages so that quiet
 * mode and the absence of secrets can be checked.
 */
#include "identity/keystore.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "codec/codec.h"
#include "core/datetime.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/log.h"
#include "support/scoped_env.h"
#include "identity/mnemonic.h"
#include "identity/owner_keys.h"
#include "identity/test_keys.h"
#include "p2p/peer_id.h"
#include "support/temp_dir.h"

namespace zelk::identity::keystore {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A valid phrase, so imports get past the checksum. Its word "legal" is also what the import test
// searches the logs for.
constexpr char kWords[] =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so a stray special bit
  // would fail the comparisons too.
  return st.st_mode & 07777;
}

std::string slurp(const fs::path& p) {
  return read_file(p).value();
}

void put(const fs::path& p, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next call reads it.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Collects the messages logged while it lives.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds a pointer to this object and must not outlive it. The previous sink is kept
    // so that captures can be nested.
    prev_ = log::set_sink([this](const log::Event& e) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(e.message);
    });
  }
  // Restored in the destructor body, which runs before the members are destroyed, so the sink is
  // replaced while the mutex and the list still exist.
  ~LogCapture() { log::set_sink(prev_); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so callers can walk it while more messages arrive.
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  log::Sink prev_;
};

TEST(Keystore, SaveWritesPrivateFileInItsLayout) {
  TempDir tmp;
  // The parent directory does not exist yet; saving has to create it, with access for the owner
  // alone.
  const fs::path path = tmp / "new" / "agent.json";
  auto key = p2p::Keypair::generate();
  LogCapture logs;
  auto file = save_key_file(key, path, std::nullopt, std::nullopt, /*quiet=*/false);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(tmp / "new"), 0700u);
  EXPECT_EQ(file->version, 1);
  EXPECT_EQ(file->peer_id, key.peer_id().to_string());
  EXPECT_TRUE(parse_rfc3339(file->created_at));
  EXPECT_TRUE(file->created_at.ends_with("+00:00"));
  // The whole text is compared, so field order, two-space indent and the final newline are part of
  // the format. Label and derivation path are left out when absent, not written as null.
  EXPECT_EQ(slurp(path),
            "{\n  \"version\": 1,\n  \"keyType\": \"Ed25519\",\n"
            "  \"privateKeyBase64\": \"" +
                owner_keys::key_text(key) + "\",\n  \"peerId\": \"" + file->peer_id +
                "\",\n  \"createdAt\": \"" + file->created_at + "\"\n}\n");
  // Checked before the load below, because loading logs a line of its own.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"[keystore] saved key to " + path.string(),
                                                    "[keystore] peerId: " + file->peer_id}));

  auto back = load_key_file(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->public_key(), key.public_key());
}

TEST(Keystore, SaveWithLabelAndPathOverwrites) {
  TempDir tmp;
  const fs::path path = tmp / "owner.json";
  put(path, "old contents");
  auto key = p2p::Keypair::generate();
  LogCapture logs;
  auto file = save_key_file(key, path, "laptop", std::string(mnemonic::kDefaultPath), true);
  ASSERT_TRUE(file);
  EXPECT_TRUE(logs.lines().empty());
  // A label or derivation path raises the version to 2; the plain save in the test above stays at
  // 1.
  EXPECT_EQ(file->version, 2);
  auto read = codec::from_json<KeyFile>(slurp(path));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, *file);
  // The file already existed, created by put with default permissions, so saving must set the mode
  // and not inherit it.
  EXPECT_EQ(mode_of(path), 0600u);
}

class KeyFileChecks : public ::testing::Test {
 protected:
  // Writes a valid version 1 file and keeps its contents in file_, the base that tests copy and
  // alter.
  void SetUp() override { file_ = *save_key_file(key_, path_, std::nullopt, std::nullopt, true); }
  // Bypasses save_key_file so that contents it would not produce can reach the disk.
  void write(const KeyFile& f) { put(path_, codec::to_json_pretty(f)); }

  TempDir tmp_;
  // Depends on tmp_ being declared first, since members are initialised in declaration order.
  fs::path path_ = tmp_ / "agent.json";
  p2p::Keypair key_ = p2p::Keypair::generate();
  KeyFile file_;
};

TEST_F(KeyFileChecks, LoadRefusesInconsistentFiles) {
  const std::string where = "load " + path_.string() + ": ";
  auto other = p2p::Keypair::generate();
  const auto seed = key_.seed();
  const Bytes mismatched = test_keys::with_foreign_public_half(key_);

  struct Case {
    std::function<void(KeyFile&)> edit;
    std::string error;
  };
  // Versions 0 and 3 lie just outside the accepted 1 and 2, and the key type is case-sensitive.
  // Dropping one character leaves 87, which is not a multiple of four, so base64 decoding fails
  // before the length is looked at.
  const std::vector<Case> cases = {
      {[](KeyFile& f) { f.version = 3; }, "[keystore] unsupported key file version: 3"},
      {[](KeyFile& f) { f.version = 0; }, "[keystore] unsupported key file version: 0"},
      {[](KeyFile& f) { f.key_type = "ed25519"; }, "[keystore] unsupported key type: ed25519"},
      {[&](KeyFile& f) { f.private_key_base64 = base64_encode(seed); },
       "[keystore] expected 64-byte raw ed25519 keypair, got 32"},
      {[&](KeyFile& f) { f.private_key_base64.pop_back(); },
       "base64 decode: not strict padded standard base64"},
      // A mismatched public half fails before any peer id comparison.
      {[&](KeyFile& f) { f.private_key_base64 = base64_encode(mismatched); },
       "[keystore] decode ed25519: public half does not belong to the secret key"},
      {[&](KeyFile& f) { f.peer_id = other.peer_id().to_string(); },
       "[keystore] peerId mismatch: file says " + other.peer_id().to_string() +
           ", but key derives " + key_.peer_id().to_string()},
  };
  for (const Case& c : cases) {
    // A fresh copy per case leaves exactly one thing wrong, so the message can be tied to that
    // edit.
    KeyFile f = file_;
    c.edit(f);
    write(f);
    auto r = load_key_file(path_);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), where + c.error);
    // The first 43 base64 characters carry 258 bits, enough to cover the 32-byte seed, so this
    // checks that the error does not repeat the secret.
    EXPECT_EQ(r.error().message().find(file_.private_key_base64.substr(0, 43)), std::string::npos);
  }
}

TEST_F(KeyFileChecks, UnreadableAndTruncatedFilesNameTheFile) {
  auto missing = load_key_file(tmp_ / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "read " + (tmp_ / "none.json").string() + ": No such file or directory");

  const std::string whole = slurp(path_);
  // Half of the text ends inside the JSON object, which makes it a parse failure and not a key
  // failure.
  put(path_, whole.substr(0, whole.size() / 2));
  auto truncated = load_key_file(path_);
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().message().starts_with("parse key file " + path_.string() + ": "))
      << truncated.error().message();
  EXPECT_EQ(slurp(path_), whole.substr(0, whole.size() / 2));  // left as it was

  put(path_, R"({"version":1,"keyType":"Ed25519","privateKeyBase64":"x","peerId":"p"})");
  auto no_time = load_key_file(path_);
  ASSERT_FALSE(no_time);
  // The key "x" is not valid base64 either, yet the missing field is reported: the fields are read
  // before the key is decoded.
  EXPECT_TRUE(no_time.error().message().find("missing field `createdAt`") != std::string::npos);
}

TEST_F(KeyFileChecks, NullOptionalsReadAsNone) {
  std::string text = slurp(path_);
  // Inserted before the last closing brace, so the text stays valid JSON. The unknown field extra
  // must be ignored.
  text.insert(text.rfind('}'), ",\"label\": null, \"derivationPath\": null, \"extra\": 5");
  put(path_, text);
  auto redacted = load_redacted(path_);
  ASSERT_TRUE(redacted) << redacted.error().message();
  EXPECT_FALSE(redacted->label);
  EXPECT_FALSE(redacted->derivation_path);
  EXPECT_TRUE(load_key_file(path_));
  // An unset label is dropped on writing, so null in the input does not come back as null.
  EXPECT_EQ(codec::to_json(*redacted).find("label"), std::string::npos);
}

TEST_F(KeyFileChecks, RedactedLoadHidesTheKeyAndChecksNothing) {
  KeyFile f = file_;
  // Version 3 is one that load_key_file refuses, which shows that the redacted view skips that
  // check.
  f.version = 3;
  write(f);
  auto redacted = load_redacted(path_);
  ASSERT_TRUE(redacted);
  EXPECT_EQ(redacted->private_key_base64, "[REDACTED]");
  EXPECT_EQ(redacted->version, 3);
  EXPECT_EQ(redacted->peer_id, file_.peer_id);

  auto missing = load_redacted(tmp_ / "none.json");
  ASSERT_FALSE(missing);
  // Unlike load_key_file, this error does not carry the path, so a caller who wants it in the
  // message has to add it.
  EXPECT_EQ(missing.error().message(), "No such file or directory");
}

TEST(KeystoreImport, DefaultsToAgentJsonInTheStateDirectory) {
  TempDir tmp;
  // The default location depends on HOME, so this must be set before the import, or the test would
  // write to the real state directory.
  test::ScopedEnv home("HOME", tmp.path().string());
  LogCapture logs;
  auto imported = import_from_mnemonic(kWords, ImportOptions{});
  ASSERT_TRUE(imported) << imported.error().message();
  const fs::path path = tmp / ".zelk/agent.json";
  // Version 2 although no label was given, because an import records its derivation path.
  EXPECT_EQ(imported->file.version, 2);
  EXPECT_EQ(imported->file.derivation_path, std::string(mnemonic::kDefaultPath));
  EXPECT_EQ(
      imported->key.public_key(),
      mnemonic::keypair_from_mnemonic(kWords, mnemonic::kDefaultPath, std::nullopt)->public_key());
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(tmp / ".zelk"), 0700u);
  auto loaded = load_key_file(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->public_key(), imported->key.public_key());

  const auto lines = logs.lines();
  // The count includes the load above, so the lines are taken after it.
  ASSERT_EQ(lines.size(), 4u);  // saved, peer id, imported, loaded
  EXPECT_EQ(lines[2], "[keystore] imported from mnemonic, path=" + path.string() +
                          ", peerId=" + imported->file.peer_id);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("legal"), std::string::npos) << line;
    // The same 43-character prefix as in the load checks, here guarding the log against the seed.
    EXPECT_EQ(line.find(imported->file.private_key_base64.substr(0, 43)), std::string::npos);
  }
}

TEST(KeystoreImport, OptionsAndFailures) {
  TempDir tmp;
  test::ScopedEnv home("HOME", tmp.path().string());
  ImportOptions options;
  options.path = tmp / "owner.json";
  options.derivation_path = "m/0'";
  options.passphrase = "secret words";
  options.label = "phone";
  options.quiet = true;
  LogCapture logs;
  auto imported = import_from_mnemonic(kWords, options);
  ASSERT_TRUE(imported);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(imported->file.label, "phone");
  // Deriving separately with the same path and passphrase proves that both options reach the
  // derivation and are not just stored.
  EXPECT_EQ(imported->key.public_key(),
            mnemonic::keypair_from_mnemonic(kWords, "m/0'", "secret words")->public_key());

  options.path = tmp / "other.json";
  // Ed25519 derivation under SLIP-10 has hardened steps only, so m/1 without the mark is refused
  // while m/0' worked.
  options.derivation_path = "m/1";
  auto bad_path = import_from_mnemonic(kWords, options);
  ASSERT_FALSE(bad_path);
  EXPECT_TRUE(bad_path.error().message().starts_with("[mnemonic] Ed25519 SLIP-10"));
  // The options still hold the bad path m/1, yet the error is about the words, so the phrase is
  // checked first.
  auto bad_words = import_from_mnemonic("legal winner", options);
  ASSERT_FALSE(bad_words);
  EXPECT_EQ(bad_words.error().message(),
            "[mnemonic] invalid mnemonic (wrong word or bad checksum)");
  // Both failures come before the save, so no partial key file is left behind.
  EXPECT_FALSE(fs::exists(tmp / "other.json"));  // nothing written
  // The earlier successful import had an explicit path, so the default file must be absent as
  // well.
  EXPECT_FALSE(fs::exists(tmp / ".zelk/agent.json"));
}

}  // namespace
}  // namespace zelk::identity::keystore
