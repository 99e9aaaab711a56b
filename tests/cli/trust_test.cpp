// The trust list: the zelk.db table, the legacy trust.json read while the database is
// absent, and the `trust` command run as the real binary with a temporary HOME.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/cmds/trust.h"
#include "daemon_support.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::trust_test {

namespace fs = std::filesystem;
using daemon_test::run_zelk;
using test::ProcessOutput;

// The query runs in a separate process, so it sees only what was committed to the file. Only
// standard output is returned: a failing query shows up as text that does not match. Opening a
// path that does not exist can create the database, so tests that expect no file use fs::exists.
std::string sql(const fs::path& db, const std::string& query) {
  return test::run_process("/usr/bin/sqlite3", {db.string(), query}).out;
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The sample covers the forms that must survive the move: a time with and without a fraction, a
// label and a null label, and an unknown member that is ignored.
const char* kLegacy = R"({"owners":[{"id":"zelk1old","addedAt":"2025-01-02T03:04:05+00:00",
  "label":"laptop"}],"peers":[{"id":"12D3KooWPeer","addedAt":"2025-01-02T03:04:06.5+00:00",
  "label":null}],"extra":1})";

TEST(TrustCommand, EmptyMachineListsTwoEmptyBlocksAndCreatesNothing) {
  test::TempDir home;
  ProcessOutput r = run_zelk(home.path(), {"trust", "list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "== owners (0) ==\n== peers (0) ==\n");
  // An unknown target is not a failure, and since nothing changed, nothing is saved: the database
  // is still absent afterwards.
  r = run_zelk(home.path(), {"trust", "remove", "nobody"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "not found: nobody\n");
  EXPECT_FALSE(fs::exists(home / ".zelk" / "zelk.db"));
}

TEST(TrustCommand, LegacyFileMovesIntoTheDatabaseAtTheFirstSaveWhileADaemonHoldsIt) {
  test::TempDir home;
  fs::path legacy = home / ".zelk" / "trust.json";
  write(legacy, kLegacy);
  ProcessOutput r = run_zelk(home.path(), {"trust", "list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Times are printed exactly as stored, with the fraction kept, and a null label shows as a dash.
  EXPECT_EQ(r.out,
            "== owners (1) ==\n  zelk1old (laptop) added 2025-01-02T03:04:05+00:00\n"
            "== peers (1) ==\n  12D3KooWPeer (-) added 2025-01-02T03:04:06.5+00:00\n");

  // The daemon keeps its own connection to zelk.db for its other tables.
  daemon_test::Daemon daemon({}, {}, home.path());
  // The new entry joins the list read from the legacy file, and the save writes the whole list, so
  // the table ends up with three rows, not one.
  r = run_zelk(home.path(), {"trust", "add", "zelk1new", "--label", "phone"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "✅ owner fingerprint added: zelk1new\n");

  fs::path db = home / ".zelk" / "zelk.db";
  // The key is the pair of kind and id: the same id may be both an owner and a peer, but not twice
  // within one kind.
  EXPECT_EQ(sql(db, ".schema trust"),
            "CREATE TABLE trust (kind TEXT NOT NULL, id TEXT NOT NULL, label TEXT, added_at TEXT "
            "NOT NULL, PRIMARY KEY (kind, id));\n");
  // WAL mode is recorded in the database file, which is why a new sqlite3 process can report it.
  EXPECT_EQ(sql(db, "PRAGMA journal_mode"), "wal\n");
  // quote() makes a missing label visible as NULL, apart from an empty text. The query sets no
  // order, and the checks below count on the owners coming before the peers.
  std::string rows = sql(db, "SELECT kind, id, quote(label), added_at FROM trust");
  // The new row holds the current time, so the text is cut in front of it and the part before is
  // compared exactly. Of the new time only the leading 20 is checked.
  EXPECT_EQ(rows.substr(0, rows.rfind("owner|zelk1new")),
            "owner|zelk1old|'laptop'|2025-01-02T03:04:05+00:00\n");
  EXPECT_NE(rows.find("owner|zelk1new|'phone'|20"), std::string::npos) << rows;
  EXPECT_NE(rows.find("+00:00\npeer|12D3KooWPeer|NULL|2025-01-02T03:04:06.5+00:00\n"),
            std::string::npos)
      << rows;
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(daemon_test::slurp(legacy), kLegacy);  // left as it was
  EXPECT_TRUE(daemon.healthy());
}

TEST(TrustCommand, AnExistingTrustTableWinsOverTheLegacyFileEvenWhenEmpty) {
  test::TempDir home;
  write(home / ".zelk" / "trust.json", kLegacy);
  // A database holding only other tables (the daemon's) does not hide the legacy list.
  sql(home / ".zelk" / "zelk.db", "CREATE TABLE other (x)");
  ProcessOutput r = run_zelk(home.path(), {"trust", "list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("== owners (1) ==\n"), std::string::npos) << r.out;
  EXPECT_EQ(sql(home / ".zelk" / "zelk.db", ".tables"), "other\n");  // reading created nothing
  // Once the trust table exists, it alone decides.
  sql(home / ".zelk" / "zelk.db", "CREATE TABLE trust (kind, id, label, added_at)");
  // No rows means an empty list, not a reason to go back to the file. Otherwise, removing the last
  // entry would bring the legacy entries back. The bare columns, without types or key, are enough
  // for reading.
  r = run_zelk(home.path(), {"trust", "list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "== owners (0) ==\n== peers (0) ==\n");
}

TEST(TrustCommand, BadLegacyFileFailsTheCommandWithTheReadersText) {
  test::TempDir home;
  // A list that is missing is an error, not an empty one. The command stops there, before it
  // prints or saves anything.
  write(home / ".zelk" / "trust.json", R"({"owners":[]})");
  ProcessOutput r = run_zelk(home.path(), {"trust", "add", "x"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("missing field `peers`"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(TrustCommand, AFailedSaveReportsNothingAsAdded) {
  test::TempDir home;
  fs::create_directories(home / ".zelk" / "zelk.db");  // a directory cannot be opened
  for (std::vector<std::string> args : {std::vector<std::string>{"trust", "add", "12D3KooWX"}}) {
    ProcessOutput r = run_zelk(home.path(), args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Error: "), std::string::npos);
  }
  // With p in the legacy file there is an entry to remove, but the command must still not report
  // success while the database cannot be opened.
  write(home / ".zelk" / "trust.json",
        R"({"owners":[],"peers":[{"id":"p","addedAt":"2025-01-01T00:00:00+00:00"}]})");
  ProcessOutput r = run_zelk(home.path(), {"trust", "remove", "p"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
}

TEST(TrustStore, AddAndRemoveFollowTheTargetsForm) {
  test::TempDir home;
  test::ScopedEnv env("HOME", home.path().string());
  using namespace cli::cmds::trust;
  TrustStore store;
  struct Case {
    std::string target;
    bool owner;
  };
  // The result is true for an owner, decided by the exact prefix "zelk1": the bare prefix is
  // enough, "zelk" is too short, and a capital Z makes it a peer. That gives two owners and three
  // peers.
  for (const Case& c : {Case{"zelk1abc", true}, Case{"zelk1", true}, Case{"zelk", false},
                        Case{"Zelk1abc", false}, Case{"12D3KooW", false}})
    EXPECT_EQ(add_entry(store, c.target, std::nullopt), c.owner) << c.target;
  EXPECT_EQ(store.owners.size(), 2u);
  EXPECT_EQ(store.peers.size(), 3u);

  // A second add keeps the first label and time.
  add_entry(store, "zelk1abc", "first");
  std::string first_time = store.owners[0].added_at;
  // The first add gave no label, and the second does not fill it in.
  EXPECT_FALSE(store.owners[0].label);
  EXPECT_TRUE(first_time.ends_with("+00:00")) << first_time;

  // The same id in both lists (only possible through the file) goes from both.
  store.peers.push_back({"zelk1abc", "2025-01-01T00:00:00+00:00", "odd"});
  ASSERT_TRUE(save_trust_store(store));
  auto loaded = load_trust_store();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, store);
  // Only the loaded copy changes, and it is not saved, so both store and the table keep their
  // content for the last comparison.
  EXPECT_EQ(remove_entry(*loaded, "zelk1abc"), 2u);
  EXPECT_EQ(remove_entry(*loaded, "zelk1abc"), 0u);

  // Two entries of one kind and id fail at the insert and leave the table as it was.
  TrustStore twice;
  twice.peers = {{"p", "t", std::nullopt}, {"p", "t", std::nullopt}};
  EXPECT_FALSE(save_trust_store(twice));
  loaded = load_trust_store();
  ASSERT_TRUE(loaded);
  // Equality with the earlier store shows that the old rows survived: a save that cleared the
  // table and then stopped at the second insert would leave less.
  EXPECT_EQ(*loaded, store);
}

TEST(TrustCommand, RemoveCountsEveryEntryAndSaves) {
  test::TempDir home;
  write(home / ".zelk" / "trust.json",
        R"({"owners":[{"id":"zelk1a","addedAt":"t"}],"peers":[{"id":"zelk1a","addedAt":"t"},
            {"id":"b","addedAt":"t"}]})");
  ProcessOutput r = run_zelk(home.path(), {"trust", "remove", "zelk1a"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "✅ removed 2 entry\n");
  // The entry went from both lists, which makes the count 2, and the save carried the one that was
  // left from the legacy file into the database.
  EXPECT_EQ(sql(home / ".zelk" / "zelk.db", "SELECT kind, id FROM trust"), "peer|b\n");
}

}  // namespace zelk::trust_test
