/*
 * Exercises the enrollment store against real files in a temporary directory. Each test writes or
 * saves a JSON list, changes it through a store and then checks three things: the in-memory list,
 * the exact bytes on disk, and what a fresh load reads back. Changes go to memory first and are
 * then saved as a whole file, so a failed save leaves the two apart. Error texts are compared
 * literally, including line and column, so a change in the decoder's wording or position counting
 * shows up here.
 */
#include "enrollment/store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "codec/codec.h"
#include "core/files.h"
#include "support/temp_dir.h"

namespace zelk::enrollment::store {
namespace {

namespace fs = std::filesystem;

// The two records cover the optional forms: the first leaves revocation_reason out, while the
// second has a null display name, a stored reason and its status written as an object instead of a
// string.
constexpr char kTwo[] = R"([
  {"platform": "chat", "external_id": "u1", "external_display": "Ann", "peer_id": "12D3KooWA",
   "owner_id": "zelk1A", "trust_tier": "identity", "created_at_ms": 1700000000000,
   "last_seen_ms": 1700000005000, "status": "active"},
  {"platform": "chat", "external_id": "u2", "external_display": null, "peer_id": "12D3KooWB",
   "owner_id": "zelk1B", "trust_tier": "execution", "created_at_ms": 1, "last_seen_ms": 2,
   "status": {"suspended": null}, "revocation_reason": "old"}
])";

class Enrollments : public ::testing::Test {
 protected:
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a test loads it.
  void put(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string contents() { return read_file(path_).value(); }
  // Reads the file anew on each call, so load() in a test shows what was saved, while an existing
  // store shows its memory.
  EnrollmentStore load() {
    auto s = EnrollmentStore::load(path_);
    EXPECT_TRUE(s) << s.error().message();
    return *std::move(s);
  }

  // Must stay ahead of path_, whose initializer uses it; members are built in declaration order.
  test::TempDir tmp_;
  fs::path path_ = tmp_ / "enrollments.json";
};

TEST_F(Enrollments, MissingOrEmptyFileIsAnEmptyStore) {
  // Nothing has been written yet, so this loads from a path that does not exist.
  auto store = load();
  EXPECT_TRUE(store.list().empty());
  EXPECT_FALSE(store.get("chat", "u1"));
  ASSERT_TRUE(store.save({}));
  EXPECT_EQ(contents(), "[]");

  put("");
  EXPECT_TRUE(load().list().empty());
  // A file of zero length counts as an empty store, but a single blank is content and must decode,
  // so it fails as invalid data.
  put(" ");
  auto blank = EnrollmentStore::load(path_);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(),
            "decode JSON at " + path_.string() + ": EOF while parsing a value at line 1 column 1");
  EXPECT_EQ(blank.error().code(), Errc::invalid_data);
}

TEST_F(Enrollments, RevokeRewritesTheWholeFileInOrder) {
  put(kTwo);
  auto store = load();
  ASSERT_EQ(store.list().size(), 2u);
  EXPECT_FALSE(store.get("chat", "u1")->revocation_reason);
  EXPECT_EQ(store.get("chat", "u2")->status, EnrollmentStatus::suspended);

  // The rewrite also normalizes the untouched record: u2's object status comes out as the plain
  // string "suspended". u1 gains a revocation_reason member that its input did not have.
  ASSERT_TRUE(store.revoke("chat", "u1", "left the team"));
  EXPECT_EQ(contents(), R"([
  {
    "platform": "chat",
    "external_id": "u1",
    "external_display": "Ann",
    "peer_id": "12D3KooWA",
    "owner_id": "zelk1A",
    "trust_tier": "identity",
    "created_at_ms": 1700000000000,
    "last_seen_ms": 1700000005000,
    "status": "revoked",
    "revocation_reason": "left the team"
  },
  {
    "platform": "chat",
    "external_id": "u2",
    "external_display": null,
    "peer_id": "12D3KooWB",
    "owner_id": "zelk1B",
    "trust_tier": "execution",
    "created_at_ms": 1,
    "last_seen_ms": 2,
    "status": "suspended",
    "revocation_reason": "old"
  }
])");
  // The temporary file used for saving must not remain after a successful save.
  EXPECT_FALSE(fs::exists(tmp_ / "enrollments.json.tmp"));

  // No reason leaves none, replacing the earlier one.
  ASSERT_TRUE(store.revoke("chat", "u2", std::nullopt));
  EXPECT_EQ(load().get("chat", "u2")->revocation_reason, std::nullopt);
  EXPECT_EQ(load().get("chat", "u2")->status, EnrollmentStatus::revoked);
}

TEST_F(Enrollments, SetTierChangesOnlyTheTier) {
  put(kTwo);
  auto store = load();
  const auto before = *store.get("chat", "u1");
  ASSERT_TRUE(store.set_tier("chat", "u1", TrustTier::credential));
  auto after = *load().get("chat", "u1");
  EXPECT_EQ(after.trust_tier, TrustTier::credential);
  // Puts the old tier back so that one equality check covers the remaining fields.
  after.trust_tier = before.trust_tier;
  EXPECT_EQ(after, before);
}

TEST_F(Enrollments, UnknownPairIsNotFoundAndWritesNothing) {
  put(kTwo);
  auto store = load();
  // Both calls run before the loop starts. The second uses a known external id under another
  // platform, so the lookup must match both parts.
  for (auto r :
       {store.revoke("chat", "nobody", "x"), store.set_tier("mail", "u1", TrustTier::identity)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Errc::not_found);
  }
  EXPECT_EQ(store.revoke("chat", "nobody", "x").error().message(),
            "no binding for platform=chat external_id=nobody");
  // kTwo is not laid out the way the store writes it, so even a save without changes would alter
  // these bytes.
  EXPECT_EQ(contents(), kTwo);
}

TEST_F(Enrollments, RepeatedPairActsOnTheFirstAndHandlesShareTheList) {
  auto store = load();
  EnrollmentRecord r{"chat",      "u1", std::nullopt,
                     "p1",        "o1", TrustTier::identity,
                     1,           2,    EnrollmentStatus::active,
                     std::nullopt};
  EnrollmentRecord twin = r;
  twin.peer_id = "p2";
  // save accepts repeated pairs and writes both; uniqueness is not enforced.
  ASSERT_TRUE(store.save({r, twin}));
  store = load();
  // A copied store refers to the same list, so the tier set through handle is visible through
  // store without a reload. Only the first of the twins changes.
  EnrollmentStore handle = store;
  ASSERT_TRUE(handle.set_tier("chat", "u1", TrustTier::execution));
  auto list = store.list();
  EXPECT_EQ(list[0].trust_tier, TrustTier::execution);
  EXPECT_EQ(list[1].trust_tier, TrustTier::identity);
  EXPECT_EQ(store.get("chat", "u1")->peer_id, "p1");
}

TEST_F(Enrollments, MalformedFilesFailToDecode) {
  const std::string where = "decode JSON at " + path_.string() + ": ";
  struct Case {
    std::string text, error;
  };
  // Columns count from 1 and point at the end of the offending token. In the first case the key
  // and colon take 13 characters and "admin" with its quotes 7, giving column 20. A short array is
  // reported at its closing bracket, and a repeated key as soon as the second key has been read.
  for (const Case& c : {
           Case{R"([{"platform":"c","external_id":"e","peer_id":"p","owner_id":"o",
"trust_tier":"admin","created_at_ms":1,"last_seen_ms":2,"status":"active"}])",
                "unknown variant `admin`, expected one of `identity`, `execution`, `credential` "
                "at line 2 column 20"},
           Case{R"([["c","e",null,"p","o","identity",1,2,"active"]])",
                "invalid length 9, expected struct EnrollmentRecord with 10 elements at line 1 "
                "column 47"},
           Case{R"([{"platform":"c","platform":"d"}])",
                "duplicate field `platform` at line 1 column 27"},
           Case{R"([{"platform":"c","external_id":"e","peer_id":"p","owner_id":"o",
"trust_tier":"identity","created_at_ms":-1,"last_seen_ms":2,"status":"active"}])",
                "invalid value: integer `-1`, expected u64 at line 2 column 42"},
           Case{R"([] x)", "trailing characters at line 1 column 4"},
       }) {
    put(c.text);
    auto s = EnrollmentStore::load(path_);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().message(), where + c.error);
  }
  // A record may also be an array of its values in order, but then it needs all ten. The trailing
  // null for the reason is required here, though an object may omit it.
  put(R"([["c","e",null,"p","o","identity",1,2,"active",null]])");
  EXPECT_EQ(load().list().size(), 1u);
}

TEST_F(Enrollments, FailedSaveIsAnIoErrorAndKeepsTheChangeInMemory) {
  const fs::path dir = tmp_ / "sub";
  fs::create_directories(dir);
  put(kTwo);
  fs::rename(path_, dir / "enrollments.json");
  // Loaded while the directory still exists, so the store holds both records when its path stops
  // working.
  auto store = EnrollmentStore::load(dir / "enrollments.json").value();
  fs::remove_all(dir);
  // A regular file now has the directory's name, so saving below it must fail.
  std::ofstream(dir) << "a file in the way";
  auto r = store.revoke("chat", "u1", "gone");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("io: ")) << r.error().message();
  // The change is not rolled back when saving fails, so after an error the memory is ahead of the
  // disk.
  EXPECT_EQ(store.get("chat", "u1")->status, EnrollmentStatus::revoked);

  // A parent that is not a directory is reported as an error, not taken for a missing file, which
  // would load as an empty store.
  auto unreadable = EnrollmentStore::load(dir / "enrollments.json");  // not a directory
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("io: "));
}

TEST(EnrollmentTempPath, ExtensionBecomesJsonTmp) {
  test::TempDir tmp;
  // The name has no extension, so this covers a temporary name formed by adding one; the file must
  // still end up under its plain name.
  auto store = EnrollmentStore::load(tmp / "bindings").value();
  ASSERT_TRUE(store.save({}));
  EXPECT_EQ(read_file(tmp / "bindings").value(), "[]");
  EXPECT_FALSE(fs::exists(tmp / "bindings.json.tmp"));
}

}  // namespace
}  // namespace zelk::enrollment::store
