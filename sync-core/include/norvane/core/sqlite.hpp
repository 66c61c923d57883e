#pragma once
// A thin RAII layer over the SQLite C library, used by every piece of code that talks to the
// index. It owns the handles (a connection closes when dropped, a statement is finalised when
// dropped, a transaction rolls back when dropped without a commit) and turns every SQLite failure
// into CoreError::db carrying SQLite's extended result code and message.
//
// Column readers are strict about storage classes: a text column read as an integer (or the
// other way round), a REAL where an integer is expected, a BLOB where a text is expected or a NULL
// where a value is required fail with Db instead of converting silently. Texts must be valid UTF-8.
//
// A connection is used by one thread at a time (it is opened without SQLite's internal mutex).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "norvane/core/error.hpp"
#include "norvane/core/result.hpp"
#include "norvane/core/utf8.hpp"  // callers of the text checks below reach is_valid_utf8 here

struct sqlite3;
struct sqlite3_stmt;

namespace norvane::core {

class Statement;

// Result codes this program looks at (the values of the C library's constants).
inline constexpr int kSqliteBusy = 5;
inline constexpr int kSqliteCorrupt = 11;
inline constexpr int kSqliteConstraint = 19;
inline constexpr int kSqliteNotADb = 26;

// Storage classes as SQLite reports them for a column of the current row.
enum class StorageClass { Integer = 1, Real = 2, Text = 3, Blob = 4, Null = 5 };
const char* storage_class_name(StorageClass c);

class Connection {
 public:
  // Opens (creating when missing) a database file read-write, with URI file names accepted, no
  // internal mutex and extended result codes on. A path that is not valid UTF-8 or contains a NUL
  // is refused with Db. A partly opened handle is closed before the error is returned.
  static CoreResult<Connection> open(std::string_view path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Executes a batch of statements separated by ';' (no parameters, rows discarded).
  CoreStatus exec(std::string_view sql);
  // Prepares one statement; text after the first statement is refused.
  CoreResult<Statement> prepare(std::string_view sql);

  CoreStatus set_busy_timeout_ms(int ms);
  int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
  int64_t changes() const;
  bool in_transaction() const;

  // A Db error built from the connection's current error code and message, optionally prefixed
  // by what was being done.
  CoreError last_error(std::string_view context = {}) const;

  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1 (?1, ?2, …). Binding a number beyond the statement's
  // parameter count fails with Db.
  CoreStatus bind(int index, int64_t value);
  CoreStatus bind(int index, std::string_view text);
  CoreStatus bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  CoreStatus bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  CoreStatus bind(int index, const std::optional<std::string>& text);  // unset -> NULL
  CoreStatus bind_null(int index);
  int parameter_count() const;

  // Advances one row: true when a row is available, false when the statement is done.
  CoreResult<bool> step();
  // Steps to completion, discarding rows (INSERT, UPDATE, DELETE, DDL).
  CoreStatus run();
  // Makes the statement ready to run again; bindings are kept.
  CoreStatus reset();

  // Readers for the current row; `col` counts from 0.
  int column_count() const;
  StorageClass column_type(int col) const;
  std::string column_name(int col) const;
  CoreResult<int64_t> get_int64(int col) const;
  CoreResult<std::optional<int64_t>> get_opt_int64(int col) const;
  CoreResult<std::string> get_text(int col) const;
  CoreResult<std::optional<std::string>> get_opt_text(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  CoreError column_error(int col, std::string_view expected) const;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// A transaction that rolls back when dropped without commit(). BEGIN IMMEDIATE takes the write
// lock at once (waiting up to the busy time-out), so a read-then-write inside it cannot race
// another writer.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };
  static CoreResult<Transaction> begin(Connection& conn, Mode mode = Mode::Immediate);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  CoreStatus commit();
  // Explicit rollback; errors are returned (the destructor swallows them).
  CoreStatus rollback();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_ = nullptr;  // null once committed or rolled back
};

// A named savepoint, usable inside or outside a transaction; rolls back to and releases itself
// when dropped without release().
class Savepoint {
 public:
  // `name` must be a plain identifier ([A-Za-z_][A-Za-z0-9_]*); anything else is refused with Db.
  static CoreResult<Savepoint> begin(Connection& conn, std::string_view name);

  Savepoint(Savepoint&& other) noexcept;
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint();

  CoreStatus release();
  CoreStatus rollback();

 private:
  Savepoint(Connection* conn, std::string name) : conn_(conn), name_(std::move(name)) {}
  Connection* conn_ = nullptr;
  std::string name_;
};

// Writes that belong together (a file's row with its queued operation): BEGIN IMMEDIATE when the
// connection is in autocommit mode, which takes the write lock before the first read so that a
// read-then-write cannot race another writer; a savepoint named `savepoint_name` inside a
// transaction the caller holds. Rolled back when dropped without commit().
class WriteTransaction {
 public:
  static CoreResult<WriteTransaction> begin(Connection& conn, std::string_view savepoint_name);
  CoreStatus commit();

 private:
  WriteTransaction() = default;
  std::optional<Transaction> tx_;
  std::optional<Savepoint> sp_;
};

// While alive, commits on the connection are not flushed to disk on their own (synchronous =
// NORMAL). In WAL mode they stay consistent through a crash or a power cut, but the last ones may
// be lost until a flushed commit follows, which then flushes them too. Only for writes the program
// can lose without harm. Outside WAL mode, where NORMAL can corrupt the file on a power cut, the
// setting is left alone. The setting is restored when dropped.
class DeferredFlush {
 public:
  static CoreResult<DeferredFlush> begin(Connection& conn);

  DeferredFlush(DeferredFlush&& other) noexcept : conn_(other.conn_), restore_(other.restore_) {
    other.conn_ = nullptr;
  }
  DeferredFlush& operator=(DeferredFlush&&) = delete;
  DeferredFlush(const DeferredFlush&) = delete;
  DeferredFlush& operator=(const DeferredFlush&) = delete;
  ~DeferredFlush();

 private:
  DeferredFlush(Connection* conn, int64_t restore) : conn_(conn), restore_(restore) {}
  Connection* conn_ = nullptr;  // null when nothing is to be restored
  int64_t restore_ = 0;
};

}  // namespace norvane::core
