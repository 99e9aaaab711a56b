/*
 * Checks how signed key revocations are made, verified, stored and read back. The fixture gives
 * its tests fresh key pairs and a path in a temporary directory; they sign messages, pass them to
 * a store and compare its answers with the JSON file read separately. Applying a message yields
 * true when it is taken, false when it brings nothing newer, and an error when verification fails.
 */
#include "identity/revocation.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "codec/codec.h"
#include "core/encoding.h"
#include "core/files.h"
#include "support/scoped_env.h"
#include "identity/owner.h"
#include "p2p/keys.h"
#include "support/temp_dir.h"

namespace zelk::identity::revocation {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string fp(const p2p::Keypair& k) {
  return owner::fingerprint(k.public_key());
}

class Revocations : public ::testing::Test {
 protected:
  // A fixed ts lets a test decide which message is newer. Calls within one test revoke the same
  // old_ key, so their messages compete for one entry in a store.
  RevocationMessage message(const std::string& ts) {
    return *RevocationMessage::new_signed(owner_id_, fp(old_), next_, ts);
  }
  RevocationFile on_disk() { return *codec::from_json<RevocationFile>(*read_file(path_)); }

  TempDir tmp_;
  // Members are initialised in declaration order, so tmp_ must stand before path_, and root_
  // before owner_id_.
  fs::path path_ = tmp_ / "state" / "revocations.json";
  p2p::Keypair root_ = p2p::Keypair::generate();
  p2p::Keypair old_ = p2p::Keypair::generate();
  p2p::Keypair next_ = p2p::Keypair::generate();
  std::string owner_id_ = fp(root_);
};

TEST_F(Revocations, SignedMessageIsAcceptedOnceAndPersisted) {
  auto m = RevocationMessage::new_signed(owner_id_, fp(old_), next_);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->v, 1);
  EXPECT_EQ(m->replacement_key_fp, fp(next_));
  // Padded base64 writes 4 characters per started group of 3 bytes: 32 key bytes make 11 groups,
  // 44 characters; 64 signature bytes make 22 groups, 88 characters.
  EXPECT_EQ(m->replacement_pubkey_b64.size(), 44u);
  EXPECT_EQ(m->signature.size(), 88u);
  EXPECT_TRUE(m->ts.ends_with("+00:00"));

  auto store = RevocationStore::load(path_);  // no file yet
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(store->len(), 0u);
  EXPECT_EQ(store->apply(*m).value(), true);
  EXPECT_TRUE(store->is_revoked(fp(old_)));
  EXPECT_FALSE(store->is_revoked(fp(next_)));

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(path_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string text = *read_file(path_);
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"revocations\": {\n    \"" + fp(old_) +
                               "\": {\n      \"v\": 1,\n      \"ownerId\""))
      << text;
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_EQ(on_disk().revocations.at(fp(old_)), *m);

  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // Renaming a new file over the old one would change the inode, so an equal number after the
  // second apply shows that no such replacement took place.
  const auto file_inode = st.st_ino;
  EXPECT_EQ(store->apply(*m).value(), false);  // already known: nothing written
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, file_inode);

  auto reloaded = RevocationStore::load(path_);
  ASSERT_TRUE(reloaded);
  EXPECT_TRUE(reloaded->is_revoked(fp(old_)));
  EXPECT_EQ(reloaded->list(), std::vector<RevocationMessage>{*m});
}

TEST_F(Revocations, NewerTimestampReplaces) {
  auto store = RevocationStore::in_memory();
  const auto first = message("2024-05-01T08:00:00+00:00");
  ASSERT_TRUE(*store.apply(first));
  EXPECT_FALSE(*store.apply(message("2024-04-30T08:00:00+00:00")));  // older
  EXPECT_FALSE(*store.apply(first));                                 // equal
  // Where first has '+' (0x2B) this text has '.' (0x2E), so it is later by plain character
  // comparison as well as by time.
  const auto later = message("2024-05-01T08:00:00.5+00:00");         // extends the text
  EXPECT_TRUE(*store.apply(later));
  ASSERT_EQ(store.len(), 1u);
  EXPECT_EQ(store.list()[0], later);
}

TEST_F(Revocations, RejectsForgedOrMalformedMessages) {
  const auto good = message("2024-05-01T08:00:00+00:00");
  auto other = p2p::Keypair::generate();
  std::vector<std::function<void(RevocationMessage&)>> edits = {
      [](RevocationMessage& m) { m.v = 2; },
      [](RevocationMessage& m) { m.owner_id = "abc" + m.owner_id.substr(5); },
      [](RevocationMessage& m) { m.revoked_key_fp = "x" + m.revoked_key_fp; },
      [](RevocationMessage& m) { m.replacement_key_fp = "x" + m.replacement_key_fp; },
      [](RevocationMessage& m) { m.revoked_key_fp = m.replacement_key_fp; },
      [&](RevocationMessage& m) { m.replacement_key_fp = fp(other); },
      [](RevocationMessage& m) { m.ts = "2024-05-01T08:00:01+00:00"; },
      [](RevocationMessage& m) { m.ts.clear(); },
      [](RevocationMessage& m) { m.owner_id += "x"; },
      [](RevocationMessage& m) { m.signature.clear(); },
      [](RevocationMessage& m) { m.signature = base64_encode(Bytes(63)); },
      [](RevocationMessage& m) { m.replacement_pubkey_b64.pop_back(); },
      [&](RevocationMessage& m) {  // signed by another key than the one carried
        // The forged message is consistent in itself, because it carries the public key of the
        // pair that signed it. Only its signature moves into m, which still carries the key of
        // next_.
        auto forged = *RevocationMessage::new_signed(m.owner_id, m.revoked_key_fp, other, m.ts);
        m.signature = forged.signature;
      },
  };
  auto store = RevocationStore::load(path_).value();
  for (std::size_t i = 0; i < edits.size(); ++i) {
    // A fresh copy each round keeps the edits from piling up, so every refusal comes from one edit
    // alone.
    RevocationMessage m = good;
    edits[i](m);
    EXPECT_FALSE(m.verify()) << i;
    auto r = store.apply(m);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().message(), "[revocation] signature verification failed");
  }
  EXPECT_EQ(store.len(), 0u);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(Revocations, FileVersionAndKeysAreKeptAsFound) {
  fs::create_directories(path_.parent_path());
  const auto m = message("2024-05-01T08:00:00+00:00");
  // Stored under a key other than its own fingerprint; no version member.
  std::ofstream(path_) << R"({"revocations": {"zelk1Elsewhere": )" + codec::to_json(m) + "}}";
  auto store = RevocationStore::load(path_);
  ASSERT_TRUE(store) << store.error().message();
  // The lookup goes by the member name in the file, not by the revokedKeyFp inside the message,
  // which is why old_ does not count as revoked here.
  EXPECT_TRUE(store->is_revoked("zelk1Elsewhere"));
  EXPECT_FALSE(store->is_revoked(fp(old_)));

  auto other_old = p2p::Keypair::generate();
  ASSERT_TRUE(*store->apply(*RevocationMessage::new_signed(owner_id_, fp(other_old), next_)));
  const RevocationFile file = on_disk();
  // A missing version loads as 0, and the rewrite caused by apply keeps that 0; a store that
  // starts without a file writes 1.
  EXPECT_EQ(file.version, 0);
  EXPECT_EQ(file.revocations.size(), 2u);

  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before load reads it. An empty object is a valid file with no entries.
  std::ofstream(path_, std::ios::trunc) << "{}";
  store = RevocationStore::load(path_);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->len(), 0u);

  std::ofstream(path_, std::ios::trunc) << R"({"version": 1, "revocations": [)";
  auto broken = RevocationStore::load(path_);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("parse " + path_.string() + ": "));
}

TEST_F(Revocations, InMemoryStoreNeverWrites) {
  // HOME points into the temporary directory, so the default path checked below cannot hit a real
  // file of the user.
  test::ScopedEnv home("HOME", tmp_.path().string());
  auto store = RevocationStore::in_memory();
  ASSERT_TRUE(*store.apply(message("2024-05-01T08:00:00+00:00")));
  EXPECT_TRUE(store.is_revoked(fp(old_)));
  EXPECT_FALSE(fs::exists(revocations_path()));
}

TEST_F(Revocations, ConcurrentAcceptsAllReachTheFile) {
  auto store = RevocationStore::load(path_).value();
  std::vector<RevocationMessage> messages;
  // Each message revokes a newly generated key; a repeated key could make apply return false and
  // fail the check in the threads.
  for (int i = 0; i < 24; ++i)
    messages.push_back(
        *RevocationMessage::new_signed(owner_id_, fp(p2p::Keypair::generate()), next_));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Thread t takes every fourth message from t on: thread 1 gets 1, 5, 9, 13, 17 and 21, so no
      // message is applied twice.
      for (std::size_t i = t; i < messages.size(); i += 4) EXPECT_TRUE(*store.apply(messages[i]));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(store.len(), messages.size());
  EXPECT_EQ(on_disk().revocations.size(), messages.size());
}

TEST(RevocationPath, FollowsHomeOrTmp) {
  {
    test::ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(revocations_path().native(), "/tmp/.zelk/revocations.json");
  }
  // An empty HOME counts as set, so the path becomes relative and the /tmp fallback is not used.
  test::ScopedEnv home("HOME", "");
  EXPECT_EQ(revocations_path().native(), ".zelk/revocations.json");
}

TEST(RevocationMessageCodec, AllKeysRequired) {
  auto r = codec::from_json<RevocationMessage>(
      R"({"v":1,"ownerId":"a","revokedKeyFp":"b","replacementPubkeyB64":"c","replacementKeyFp":"d","ts":"e"})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("missing field `signature`"));
}

}  // namespace
}  // namespace zelk::identity::revocation
