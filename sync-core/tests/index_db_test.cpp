// Opening the index: settings, migrations, refusals and recovery from a failed migration.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <vector>

#include "index_fixture.hpp"

using namespace norvane::core;
using norvane::core::test_support::IndexTest;
using norvane::core::test_support::kFixedNow;
using norvane::core::test_support::TempDir;

namespace {

// Column names of a table, in table order.
std::vector<std::string> columns_of(Connection& conn, const std::string& table) {
  std::vector<std::string> out;
  auto stmt = conn.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
  EXPECT_TRUE(stmt.ok());
  EXPECT_TRUE(stmt->bind(1, table).ok());
  while (stmt->step().value_or(false)) out.push_back(stmt->get_text(0).value());
  return out;
}

bool has_index(Connection& conn, const std::string& name) {
  auto stmt = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1");
  EXPECT_TRUE(stmt.ok());
  EXPECT_TRUE(stmt->bind(1, name).ok());
  return stmt->step().value_or(false);
}

int64_t scalar(Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt.ok()) << sql;
  EXPECT_TRUE(stmt->step().value_or(false)) << sql;
  return stmt->get_int64(0).value_or(-1);
}

// A file as the program left it before the pin state existed: migration 1 and its record only.
void write_version_1_file(const std::string& path) {
  auto conn = Connection::open(path);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn->exec(std::string(migrations()[0].sql)).ok());
  ASSERT_TRUE(conn->exec("INSERT INTO schema_migrations(version, applied_at) VALUES (1, 1000);"
                         "INSERT INTO local_files(local_path, space_id, sync_state) VALUES ('a.txt', 's', 'idle'),"
                         " ('b/c.txt', 's', 'conflict');")
                  .ok());
}

const std::vector<std::string> kLocalFilesColumns = {
    "local_path", "space_id",   "file_id",    "folder_id", "sha256", "etag",     "version", "size_bytes", "mtime",
    "sync_state", "last_error", "updated_at", "pin_state", "inode",  "ctime_ns", "device",  "birth_ns"};

}  // namespace

TEST(IndexMigrations, EmbeddedInVersionOrder) {
  auto list = migrations();
  ASSERT_EQ(list.size(), 6u);
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].version, static_cast<int64_t>(i + 1));
    EXPECT_EQ(list[i].name.substr(0, 5), "000" + std::to_string(i + 1) + "_");
  }
}

TEST_F(IndexTest, FreshFileIsAtTheLastVersionInWalMode) {
  EXPECT_EQ(applied_versions(conn()).value(), (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(scalar(conn(), "SELECT COUNT(*) FROM schema_migrations WHERE applied_at = " + std::to_string(kFixedNow)),
            6);
  EXPECT_EQ(journal_mode(conn()).value(), "wal");
  EXPECT_EQ(scalar(conn(), "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(columns_of(conn(), "local_files"), kLocalFilesColumns);
  for (const char* idx : {"idx_local_files_space", "idx_local_files_state", "idx_local_files_pin",
                          "idx_local_files_file_id", "idx_sync_queue_next"})
    EXPECT_TRUE(has_index(conn(), idx)) << idx;
  // A write makes the WAL companions appear beside the file while the connection is open.
  raw("INSERT INTO sync_cursors(space_id) VALUES ('s')");
  EXPECT_TRUE(std::filesystem::exists(db_path_ + "-wal"));
  EXPECT_TRUE(std::filesystem::exists(db_path_ + "-shm"));

  // Reopening an up-to-date file records nothing more.
  set_now(kFixedNow + 50);
  auto again = open_and_migrate(db_path_);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(scalar(*again, "SELECT COUNT(*) FROM schema_migrations"), 6);
  EXPECT_EQ(scalar(*again, "SELECT MAX(applied_at) FROM schema_migrations"), kFixedNow);
}

TEST(IndexOpen, CreatesMissingParentFolders) {
  TempDir dir;
  auto path = (dir.path() / "a" / "b" / kIndexFileName).string();
  auto conn = open_and_migrate(path);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST(IndexOpen, VersionOneFileGainsPinState) {
  TempDir dir;
  auto path = (dir.path() / kIndexFileName).string();
  write_version_1_file(path);
  auto conn = open_and_migrate(path);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  EXPECT_EQ(applied_versions(*conn).value(), (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(scalar(*conn, "SELECT applied_at FROM schema_migrations WHERE version = 1"), 1000);
  EXPECT_EQ(columns_of(*conn, "local_files"), kLocalFilesColumns);
  EXPECT_TRUE(has_index(*conn, "idx_local_files_pin"));
  auto rows = page_local_files(*conn, -1, 0);
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  ASSERT_EQ(rows->size(), 2u);
  for (const auto& r : *rows) {
    EXPECT_EQ(r.pin_state, PinState::Unpinned) << r.local_path;
    // Rows older than the file identity do not know it: their stamps prove nothing.
    EXPECT_FALSE(r.inode || r.ctime_ns || r.device || r.birth_ns) << r.local_path;
  }
  EXPECT_EQ((*rows)[1].sync_state, SyncState::Conflict);
}

// A migration that fails after its ALTER TABLE must leave the file exactly at the previous
// version, so that the next open applies it again from the start instead of failing for good on
// a duplicate column.
TEST(IndexOpen, MigrationFailingHalfWayLeavesPreviousVersion) {
  TempDir dir;
  auto path = (dir.path() / kIndexFileName).string();
  write_version_1_file(path);
  {
    auto conn = Connection::open(path);
    ASSERT_TRUE(conn.ok());
    std::string broken = std::string(migrations()[1].sql) + "\nINSERT INTO no_such_table VALUES (1);\n";
    const Migration list[] = {migrations()[0], Migration{2, "0002_broken.sql", broken}};
    auto r = run_migrations(*conn, list);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CoreErrorKind::Db);
    EXPECT_EQ(r.error().text(), "erreur SQLite: no such table: no_such_table");
    EXPECT_FALSE(conn->in_transaction());
    EXPECT_EQ(applied_versions(*conn).value(), (std::vector<int64_t>{1}));
    auto cols = columns_of(*conn, "local_files");
    EXPECT_EQ(std::count(cols.begin(), cols.end(), "pin_state"), 0);
    EXPECT_FALSE(has_index(*conn, "idx_local_files_pin"));
  }
  auto conn = open_and_migrate(path);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  EXPECT_EQ(applied_versions(*conn).value(), (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(page_local_files(*conn, -1, 0)->size(), 2u);
}

// Several first opens of the same fresh file at once: each migration is applied exactly once and
// every open succeeds.
TEST(IndexOpen, ConcurrentFirstOpensAllSucceed) {
  TempDir dir;
  auto path = (dir.path() / kIndexFileName).string();
  constexpr int kThreads = 6;
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto conn = open_and_migrate(path);
      if (!conn.ok()) errors[i] = conn.error().text();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(errors[i], "") << "open " << i;
  auto conn = open_and_migrate(path);
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(applied_versions(*conn).value(), (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
}

TEST(IndexOpen, Refusals) {
  TempDir dir;
  auto not_db = (dir.path() / "garbage.sqlite3").string();
  {
    std::ofstream out(not_db, std::ios::binary);
    out << std::string(4096, 'x');
  }
  auto blocker = dir.path() / "plain-file";
  std::ofstream(blocker) << "x";

  struct Case {
    const char* name;
    std::string path;
    CoreErrorKind kind;
    int primary;  // SQLite primary code, 0 when not from SQLite
  };
  const Case cases[] = {
      {"not a database", not_db, CoreErrorKind::Db, kSqliteNotADb},
      {"parent is a file", (blocker / "x" / kIndexFileName).string(), CoreErrorKind::Io, 0},
      {"NUL in path", (dir.path() / std::string("a\0b", 3)).string(), CoreErrorKind::Db, 0},
      {"invalid UTF-8 path", (dir.path() / "\xff.sqlite3").string(), CoreErrorKind::Db, 0},
  };
  for (const auto& c : cases) {
    auto r = open_and_migrate(c.path);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().text();
    EXPECT_EQ(r.error().sqlite_primary(), c.primary) << c.name << ": " << r.error().text();
  }
  // The file that is not a database is left as it was for the recovery to move aside.
  EXPECT_EQ(std::filesystem::file_size(not_db), 4096u);
}

// SQLite opens a file it cannot write read-only without a word; every later write would then fail
// file by file. The open itself must fail and say why. (CI runs as root, where a mode of 0444 does
// not stop writes: the read-only open is asked for through the URI form instead.)
TEST(IndexOpen, AnIndexOnlyReadableIsRefusedAtOpen) {
  TempDir dir;
  const std::string path = (dir.path() / kIndexFileName).string();
  ASSERT_TRUE(open_and_migrate(path).ok());
  auto r = Connection::open("file:" + path + "?mode=ro");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().sqlite_primary(), 8);  // SQLITE_READONLY
  EXPECT_EQ(r.error().text(),
            "erreur SQLite: index en lecture seule (fichier ou dossier non inscriptible) : file:" + path + "?mode=ro");
}

// The schema itself refuses values outside its lists and NULLs in required columns.
TEST_F(IndexTest, SchemaConstraints) {
  const char* cases[] = {
      "INSERT INTO sync_queue(op_type) VALUES ('rename')",
      "INSERT INTO sync_queue(op_type) VALUES (NULL)",
      "INSERT INTO local_files(local_path, space_id, sync_state) VALUES ('a', 's', 'Idle')",
      "INSERT INTO local_files(local_path, space_id, pin_state) VALUES ('a', 's', 'kept')",
      "INSERT INTO local_files(local_path, space_id) VALUES ('a', NULL)",
      "INSERT INTO local_files(local_path, space_id, version) VALUES ('a', 's', NULL)",
  };
  for (const char* sql : cases) {
    auto r = conn().exec(sql);
    ASSERT_FALSE(r.ok()) << sql;
    EXPECT_EQ(r.error().sqlite_primary(), kSqliteConstraint) << sql << ": " << r.error().text();
  }
}
