/*
 * Runs the SQLite wrapper against real database files in temporary directories, covering opening,
 * statements and transactions. Calls give a result that must be checked before use, and step has
 * two layers: the outer one tells whether the call worked, the inner one whether there is a row to
 * read.
 */
#include <gtest/gtest.h>

#include "core/sqlite.h"
#include "support/temp_dir.h"

namespace zelk::sqlite {
namespace {

std::string pragma_text(Database& db, const std::string& name) {
  auto st = db.prepare("PRAGMA " + name);
  EXPECT_TRUE(st);
  auto row = st->step();
  EXPECT_TRUE(row && *row);
  return st->column_text(0);
}

TEST(Sqlite, OpensWithTheDaemonSettingsAndCreatesParents) {
  test::TempDir dir;
  OpenOptions options = daemon_defaults();
  // Neither "a" nor "b" exists yet, so opening depends on this option.
  options.create_parent_dirs = true;
  auto db = Database::open(dir / "a" / "b" / "zelk.db", options);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(pragma_text(*db, "journal_mode"), "wal");
  EXPECT_EQ(pragma_text(*db, "busy_timeout"), "1000");
  EXPECT_EQ(pragma_text(*db, "synchronous"), "1");  // NORMAL
}

TEST(Sqlite, StatementsBindAndReadEveryType) {
  test::TempDir dir;
  auto db = Database::open(dir / "t.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (a INTEGER, b TEXT, c TEXT)"));
  auto insert = db->prepare("INSERT INTO t VALUES (?1, ?2, ?3)");
  ASSERT_TRUE(insert);
  ASSERT_TRUE(insert->bind(1, std::int64_t{-7}));
  // The explicit length carries the text past its NUL byte; without it the view would end after
  // "x".
  ASSERT_TRUE(insert->bind(2, std::string_view("x\0y", 3)));
  // An empty optional is stored as NULL, not as empty text.
  ASSERT_TRUE(insert->bind(3, std::optional<std::string>()));
  ASSERT_TRUE(insert->run());

  auto select = db->prepare("SELECT a, b, c FROM t");
  ASSERT_TRUE(select);
  auto row = select->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(select->column_type(0), ColumnType::integer);
  EXPECT_EQ(select->column_int64(0), -7);
  EXPECT_EQ(select->column_text(1), std::string("x\0y", 3));
  EXPECT_EQ(select->column_type(2), ColumnType::null);
  row = select->step();
  ASSERT_TRUE(row);
  // Running out of rows is a success holding false, not an error.
  EXPECT_FALSE(*row);

  auto bad = db->prepare("SELECT nope FROM t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no such column: nope");
}

TEST(Sqlite, TransactionsRollBackUnlessCommitted) {
  test::TempDir dir;
  auto db = Database::open(dir / "t.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (a INTEGER)"));
  {
    auto tx = db->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES (1)"));
  }  // dropped: rolled back
  // Autocommit being on again shows that no transaction is left open, so the next begin can start
  // one.
  EXPECT_TRUE(db->autocommit());
  {
    auto tx = db->begin("IMMEDIATE");
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
  }
  // Joins the rows that survived; had the first insert been kept, the text would hold both values.
  auto st = db->prepare("SELECT group_concat(a) FROM t");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->column_text(0), "2");
}

}  // namespace
}  // namespace zelk::sqlite
