/*
 * Tests loading and saving the owner key file, including the conversion of the older single-key
 * form. Loading is not a pure read: a version 1 file is turned into version 3 and written back,
 * while a version 3 file is left as it is. The cases write a file into a temporary directory, load
 * it, and compare the fields, the permissions or the full error text. Errors name the stage that
 * failed, from reading through JSON parsing to the checks of the content.
 */
#include "identity/owner_keys.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "codec/codec.h"
#include "core/encoding.h"
#include "core/files.h"
#include "identity/keystore.h"
#include "identity/owner.h"
#include "identity/test_keys.h"
#include "support/temp_dir.h"

namespace zelk::identity::owner_keys {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The struct starts zeroed, so a failed call returns zeros and not random data, besides being
// recorded as a failure.
struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// The stream is a temporary, destroyed at the end of the statement. That flushes and closes the
// file, so a load right after it sees the whole text.
void put(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

class OwnerFile : public ::testing::Test {
 protected:
  // The single-key form that `init` writes.
  keystore::KeyFile legacy(const std::optional<std::string>& path = std::nullopt) {
    return *keystore::save_key_file(key_, file_, std::nullopt, path, true);
  }
  // Replaces the file, expects the load to fail and returns the message. If the load succeeds, the
  // empty result makes the caller's comparison fail as well.
  std::string failure(const std::string& text) {
    put(file_, text);
    auto r = OwnerKeyFile::load(file_);
    EXPECT_FALSE(r) << text;
    return r ? std::string() : r.error().message();
  }

  // Declared before the file path, which is built from it; the key likewise comes before its
  // fingerprint.
  TempDir tmp_;
  fs::path file_ = tmp_ / "owner.json";
  p2p::Keypair key_ = p2p::Keypair::generate();
  std::string fp_ = owner::fingerprint(key_.public_key());
};

TEST_F(OwnerFile, LegacyFileIsConvertedOnceAndRewritten) {
  const keystore::KeyFile single = legacy("m/44'/9999'/0'/0'/0'");
  ::chmod(file_.c_str(), 0644);
  auto loaded = OwnerKeyFile::load(file_);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->version, 3);
  // The single key's fingerprint becomes the lasting owner ID as well as the active key's
  // fingerprint.
  EXPECT_EQ(loaded->owner_id, fp_);
  EXPECT_EQ(loaded->active, (OwnerSubKey{fp_, single.private_key_base64, single.created_at,
                                         single.derivation_path, std::nullopt}));
  EXPECT_FALSE(loaded->backup);
  EXPECT_TRUE(loaded->history.empty());
  // The mask drops the file type bits. The mode was widened to 0644 above, so 0600 shows that the
  // rewrite narrows it.
  EXPECT_EQ(stat_of(file_).st_mode & 07777, 0600u);
  EXPECT_EQ(*codec::from_json<OwnerKeyFile>(*read_file(file_)), *loaded);
  EXPECT_TRUE(keypair_from_base64(loaded->active.private_key_base64));

  // A save that replaces the file would give it a new inode number, so an equal number shows that
  // the second load left it in place.
  const auto inode = stat_of(file_).st_ino;
  auto again = OwnerKeyFile::load(file_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *loaded);
  EXPECT_EQ(stat_of(file_).st_ino, inode);  // not rewritten
}

TEST_F(OwnerFile, SaveLayout) {
  OwnerKeyFile f;
  f.owner_id = "zelk1Owner";
  f.active = {"zelk1Active", "S==", "2024-05-01T08:00:00+00:00", std::nullopt, std::nullopt};
  ASSERT_TRUE(f.save(tmp_ / "deep/dir/owner.json"));
  EXPECT_EQ(stat_of(tmp_ / "deep/dir").st_mode & 07777, 0700u);
  EXPECT_EQ(stat_of(tmp_ / "deep/dir/owner.json").st_mode & 07777, 0600u);
  // Absent optional members are left out, but an empty history is written as a list. The text ends
  // with a newline.
  EXPECT_EQ(*read_file(tmp_ / "deep/dir/owner.json"), R"({
  "version": 3,
  "ownerId": "zelk1Owner",
  "active": {
    "fingerprint": "zelk1Active",
    "privateKeyBase64": "S==",
    "createdAt": "2024-05-01T08:00:00+00:00"
  },
  "history": []
}
)");

  f.backup = OwnerSubKey{"zelk1B", "T==", "2024-05-02T08:00:00.5+00:00", "m/0'", "old"};
  f.history.push_back({"zelk1C", "2024-05-03T08:00:00+00:00", "rotated", "zelk1Active"});
  ASSERT_TRUE(f.save(file_));
  auto back = OwnerKeyFile::load(file_);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, f);
}

TEST_F(OwnerFile, ReadsLeniently) {
  // Keys in another order, a repeated key (the later counts), null and absent optionals.
  put(file_, R"({"history": null, "active": {"createdAt": "t", "privateKeyBase64": "k",
      "fingerprint": "zelk1A", "label": null}, "ownerId": "zelk1O", "version": 3,
      "backup": null, "unknown": [1], "history": [{"fingerprint": "zelk1H", "retiredAt": "t",
      "reason": "revoked"}]})");
  auto f = OwnerKeyFile::load(file_);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_FALSE(f->backup);
  EXPECT_FALSE(f->active.label);
  // The null given first for history does no harm because the later list replaces it. A null alone
  // is an error, as the Failures test shows.
  ASSERT_EQ(f->history.size(), 1u);
  EXPECT_FALSE(f->history[0].replaced_by);

  put(file_, R"({"version": 3, "ownerId": "zelk1O", "active": {"fingerprint": "zelk1A",
      "privateKeyBase64": "k", "createdAt": "t"}})");
  f = OwnerKeyFile::load(file_);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->history.empty());
}

TEST_F(OwnerFile, Failures) {
  const std::string where = "load " + file_.string() + ": ";
  const std::string active =
      R"("active": {"fingerprint": "zelk1A", "privateKeyBase64": "k", "createdAt": "t"})";
  const std::string v3_parse = where + "[owner_keys] v3 OwnerKeyFile parse: ";
  // Version 1 selects the legacy reader. Other whole numbers that fit in a u8 are reported as
  // unsupported, while 3.0, 256 or a missing version fail in the version 3 parser.
  EXPECT_EQ(failure(R"({"version": 2, "ownerId": "zelk1O", )" + active + "}"),
            where + "[owner_keys] unsupported version: 2");
  EXPECT_EQ(failure(R"({"version": 4, "ownerId": "zelk1O", )" + active + "}"),
            where + "[owner_keys] unsupported version: 4");
  EXPECT_EQ(failure(R"({"version": 3.0, "ownerId": "zelk1O", )" + active + "}"),
            v3_parse + "invalid type: floating point `3.0`, expected u8");
  EXPECT_EQ(failure(R"({"version": 256, "keyType": "Ed25519"})"),
            v3_parse + "invalid value: integer `256`, expected u8");
  EXPECT_EQ(failure(R"({"ownerId": "zelk1O", )" + active + "}"),
            v3_parse + "missing field `version`");
  EXPECT_EQ(failure(R"({"version": 3, "ownerId": "zelk1O", "history": null, )" + active + "}"),
            v3_parse + "invalid type: null, expected a sequence");
  EXPECT_TRUE(failure("{\"version\": 3,").starts_with("parse json " + file_.string() + ": "));
  // The byte ff is not valid UTF-8, so this fails as a read error before JSON parsing starts.
  EXPECT_TRUE(failure("{\"version\": \"\xff\"}").starts_with("read " + file_.string() + ": "));

  auto missing = OwnerKeyFile::load(tmp_ / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "read " + (tmp_ / "none.json").string() + ": No such file or directory");
}

TEST_F(OwnerFile, LegacyFailuresLeaveTheFileAlone) {
  const std::string where = "load " + file_.string() + ": ";
  keystore::KeyFile single = legacy();
  // The seed is 32 bytes, but the legacy file must hold 64: the secret half followed by the public
  // half. The mismatched key below has the right length, so it gets as far as the check that the
  // halves belong together.
  const auto seed = key_.seed();
  const Bytes mismatched = test_keys::with_foreign_public_half(key_);
  struct Case {
    std::string key_text, error;
  };
  for (const Case& c : {
           Case{base64_encode(seed), "[owner_keys] legacy key not 64 bytes raw ed25519"},
           Case{"not base64",
                "[owner_keys] legacy base64 decode: not strict padded standard base64"},
           Case{
               base64_encode(mismatched),
               "[owner_keys] legacy decode ed25519: public half does not belong to the secret key"},
       }) {
    keystore::KeyFile f = single;
    f.private_key_base64 = c.key_text;
    const std::string text = codec::to_json_pretty(f);
    EXPECT_EQ(failure(text), where + c.error);
    // Conversion must succeed before anything is written. Otherwise a failed load could destroy
    // the owner's only copy of the key.
    EXPECT_EQ(*read_file(file_), text);
  }
  EXPECT_EQ(failure(R"({"version": 1, "keyType": "Ed25519"})"),
            where + "[owner_keys] legacy KeyFile parse: missing field `privateKeyBase64`");
}

}  // namespace
}  // namespace zelk::identity::owner_keys
