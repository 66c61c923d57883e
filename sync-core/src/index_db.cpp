// Opening the index and bringing its schema up to date.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "norvane/core/clock.hpp"
#include "norvane/core/index.hpp"

namespace norvane::core::sql {
// Generated at build time from sync-core/sql/*.sql (cmake/EmbedSql.cmake), in file-name order.
struct EmbeddedSql {
  const char* name;
  const char* text;
};
extern const EmbeddedSql kMigrations[];
extern const std::size_t kMigrationCount;
}  // namespace norvane::core::sql

namespace norvane::core {
namespace {

constexpr const char* kBootstrapSql =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    "version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL);";

// "0002_local_pin_state.sql" -> 2; 0 when the name does not begin with four digits and '_'.
int64_t version_of(std::string_view name) {
  if (name.size() < 5 || name[4] != '_') return 0;
  int64_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    v = v * 10 + (name[i] - '0');
  }
  return v;
}

std::vector<Migration> load_embedded() {
  std::vector<Migration> out;
  for (std::size_t i = 0; i < sql::kMigrationCount; ++i) {
    const auto& m = sql::kMigrations[i];
    if (!m.name) continue;
    out.push_back(Migration{version_of(m.name), m.name, m.text});
  }
  return out;
}

CoreResult<bool> is_applied(Connection& conn, int64_t version) {
  NV_TRY(Statement stmt, conn.prepare("SELECT version FROM schema_migrations WHERE version = ?1"));
  NV_TRY_VOID(stmt.bind(1, version));
  return stmt.step();
}

// One migration and its version record in one write transaction. Checking again once the write
// lock is held closes the race between two first opens of the same file: the later one finds
// the version recorded and skips the migration instead of failing on its ALTER TABLE.
CoreStatus apply_one(Connection& conn, const Migration& m) {
  NV_TRY(Transaction tx, Transaction::begin(conn, Transaction::Mode::Immediate));
  NV_TRY(bool applied, is_applied(conn, m.version));
  if (applied) return tx.commit();
  NV_TRY_VOID(conn.exec(m.sql));
  NV_TRY(Statement ins, conn.prepare("INSERT INTO schema_migrations(version, applied_at) VALUES (?1, ?2)"));
  NV_TRY_VOID(ins.bind(1, m.version));
  NV_TRY_VOID(ins.bind(2, now_unix_secs()));
  NV_TRY_VOID(ins.run());
  return tx.commit();  // on any failure above, dropping `tx` rolls the migration back
}

// Switching a fresh file to WAL takes an exclusive lock for which SQLite does not wait (its busy
// handler is not called there), so several first opens at once would fail with "database is
// locked". The switch is tried again for as long as the busy time-out; once another open has
// switched the file, the pragma finds it in WAL and succeeds at once.
CoreStatus enter_wal(Connection& conn) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    auto r = conn.exec("PRAGMA journal_mode = WAL;");
    if (r.ok() || r.error().sqlite_primary() != kSqliteBusy || std::chrono::steady_clock::now() >= deadline) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::span<const Migration> migrations() {
  static const std::vector<Migration> list = load_embedded();
  return list;
}

CoreStatus run_migrations(Connection& conn) { return run_migrations(conn, migrations()); }

CoreStatus run_migrations(Connection& conn, std::span<const Migration> list) {
  NV_TRY_VOID(conn.exec(kBootstrapSql));
  int64_t previous = 0;
  for (const Migration& m : list) {
    if (m.version <= previous)
      return err(CoreError::db("migration " + std::string(m.name) + " is out of order or has no version"));
    previous = m.version;
    // The plain check first: an up-to-date file is opened without taking the write lock.
    NV_TRY(bool applied, is_applied(conn, m.version));
    if (applied) continue;
    NV_TRY_VOID(apply_one(conn, m));
  }
  return Unit{};
}

CoreResult<Connection> open_and_migrate(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return err(CoreError::io_errno(ec.value()));
  }
  // Each step's failure drops `conn`, which closes the handle.
  NV_TRY(Connection conn, Connection::open(path));
  NV_TRY_VOID(conn.set_busy_timeout_ms(kBusyTimeoutMs));
  NV_TRY_VOID(enter_wal(conn));
  NV_TRY_VOID(conn.exec("PRAGMA foreign_keys = ON;"));
  NV_TRY_VOID(run_migrations(conn));
  return conn;
}

CoreResult<std::vector<int64_t>> applied_versions(Connection& conn) {
  NV_TRY(Statement stmt, conn.prepare("SELECT version FROM schema_migrations ORDER BY version ASC"));
  std::vector<int64_t> out;
  for (;;) {
    NV_TRY(bool row, stmt.step());
    if (!row) break;
    NV_TRY(int64_t v, stmt.get_int64(0));
    out.push_back(v);
  }
  return out;
}

CoreResult<std::string> journal_mode(Connection& conn) {
  NV_TRY(Statement stmt, conn.prepare("PRAGMA journal_mode"));
  NV_TRY(bool row, stmt.step());
  if (!row) return err(CoreError::db("Query returned no rows"));
  return stmt.get_text(0);
}

}  // namespace norvane::core
