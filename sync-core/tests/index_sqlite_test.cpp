// The SQLite wrapper under the index: error codes, strict statements, transactions.
#include <gtest/gtest.h>

#include "index_fixture.hpp"

using namespace norvane::core;
using norvane::core::test_support::IndexTest;

TEST_F(IndexTest, StatementRefusals) {
  struct Case {
    const char* name;
    std::string sql;
    int primary;  // 0: the wrapper's own condition
  };
  const Case cases[] = {
      {"syntax", "SELEC 1", 1},
      {"two statements", "SELECT 1; SELECT 2", 0},
      {"empty", "  ", 0},
      {"NUL inside", std::string("SELECT 1\0", 9), 0},
  };
  for (const auto& c : cases) {
    auto r = conn().prepare(c.sql);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, CoreErrorKind::Db) << c.name;
    EXPECT_EQ(r.error().sqlite_primary(), c.primary) << c.name << ": " << r.error().text();
  }

  auto stmt = conn().prepare("SELECT ?1");
  ASSERT_TRUE(stmt.ok());
  auto range = stmt->bind(2, int64_t{1});
  ASSERT_FALSE(range.ok());
  EXPECT_EQ(range.error().sqlite_primary(), 25);  // SQLITE_RANGE
  ASSERT_TRUE(stmt->bind(1, int64_t{1}).ok());
  ASSERT_TRUE(stmt->step().value());
  EXPECT_FALSE(stmt->get_int64(1).ok());  // no such column
  EXPECT_FALSE(stmt->get_text(0).ok());   // an integer is not a text
}

TEST_F(IndexTest, TextsKeepEveryByte) {
  // Texts are bound with their length: an embedded NUL and an empty text survive the round trip.
  for (std::string text : {std::string(), std::string("a\0b", 3), std::string("«é»")}) {
    auto stmt = conn().prepare("SELECT ?1, typeof(?1)");
    ASSERT_TRUE(stmt->bind(1, text).ok());
    ASSERT_TRUE(stmt->step().value());
    EXPECT_EQ(stmt->get_text(0).value(), text);
    EXPECT_EQ(stmt->get_text(1).value(), "text");
  }
}

TEST_F(IndexTest, TransactionsRollBackUnlessCommitted) {
  {
    auto tx = Transaction::begin(conn());
    ASSERT_TRUE(tx.ok());
    raw("INSERT INTO sync_cursors(space_id) VALUES ('dropped')");
  }
  EXPECT_FALSE(conn().in_transaction());
  {
    auto tx = Transaction::begin(conn());
    ASSERT_TRUE(tx.ok());
    raw("INSERT INTO sync_cursors(space_id) VALUES ('kept')");
    {
      auto sp = Savepoint::begin(conn(), "inner");
      ASSERT_TRUE(sp.ok());
      raw("INSERT INTO sync_cursors(space_id) VALUES ('inner')");
    }
    ASSERT_TRUE(tx->commit().ok());
  }
  auto stmt = conn().prepare("SELECT group_concat(space_id) FROM sync_cursors");
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->get_text(0).value(), "kept");
  EXPECT_FALSE(Savepoint::begin(conn(), "x; DROP TABLE local_files").ok());
}

// A second writer waits for the busy time-out, then fails with SQLite's busy code.
TEST_F(IndexTest, WriterBlockedByAnotherWriterReportsBusy) {
  auto other = Connection::open(db_path_);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other->set_busy_timeout_ms(50).ok());
  auto tx = Transaction::begin(conn());
  ASSERT_TRUE(tx.ok());
  auto r = Transaction::begin(*other);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().sqlite_primary(), kSqliteBusy);
  EXPECT_EQ(r.error().text(), "erreur SQLite: database is locked");
}
