/*
 * Wraps the SQLite C API in move-only owners that return CoreResult or CoreStatus instead of
 * codes, all errors going through db_error. Connection opens a database read-write, refuses one
 * SQLite would open read-only, and prepares Statements that keep its handle for error text.
 * Statements bind, step and read typed columns checked against storage class and UTF-8.
 * Transaction and Savepoint roll back whatever is still open when destroyed, and WriteTransaction
 * picks one of them so writes nest inside an open transaction. DeferredFlush relaxes the
 * synchronous level in WAL mode for its lifetime and restores it afterwards.
 */
#include "norvane/core/sqlite.hpp"

#include <sqlite3.h>

#include <cstring>
#include <string>

#include "norvane/core/utf8.hpp"

namespace norvane::core {
namespace {

// Builds the Db error of the connection's last failure. SQLite's own message is the detail, so
// the texts users see read "erreur SQLite: database is locked" and setup can test the code.
CoreError db_error(sqlite3* db, int rc, std::string_view context = {}) {
  // An extended code such as SQLITE_BUSY_SNAPSHOT shares its low byte with SQLITE_BUSY and is
  // kept. When a bind fails with SQLITE_RANGE while the connection still holds an older code, the
  // low bytes differ and rc wins.
  int code = rc;
  std::string message;
  if (db) {
    code = sqlite3_extended_errcode(db);
    // A failure whose code the connection no longer holds (e.g. reported by a bind) keeps rc.
    if ((code & 0xff) != (rc & 0xff) && rc != SQLITE_OK) code = rc;
    message = sqlite3_errmsg(db);
  }
  // "not an error" is errmsg's text after a success, so it says nothing about rc. With a null db,
  // the text always comes from errstr.
  if (message.empty() || message == "not an error") message = sqlite3_errstr(code);
  if (!context.empty()) message = std::string(context) + ": " + message;
  return CoreError::db(std::move(message), code);
}

// Paths and SQL go to functions reading C strings, which would stop at a NUL and silently drop the
// rest, so such input is refused up front.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// True when only spaces, tabs, line breaks and semicolons remain from tail to end; a null tail
// counts as nothing left. A trailing comment counts as text, so "SELECT 1; -- x" fails.
bool only_blank_left(const char* tail, const char* end) {
  for (const char* p = tail; p && p < end; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') return false;
  }
  return true;
}

// Accepts [A-Za-z_][A-Za-z0-9_]* only, because savepoint names are spliced into SQL unquoted.
// "sp_1" passes; "1sp" and "a-b" fail.
bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!(alpha || (i > 0 && digit))) return false;
  }
  return true;
}

}  // namespace

// Names for column_error messages. column_type casts SQLite's code straight into the enum, so any
// other value gives "Unknown".
const char* storage_class_name(StorageClass c) {
  switch (c) {
    case StorageClass::Integer: return "Integer";
    case StorageClass::Real: return "Real";
    case StorageClass::Text: return "Text";
    case StorageClass::Blob: return "Blob";
    case StorageClass::Null: return "Null";
  }
  return "Unknown";
}

// ---------------------------------------------------------------------------------------------
// Connection

CoreResult<Connection> Connection::open(std::string_view path) {
  if (has_nul(path)) return err(CoreError::db("database path contains a NUL character"));
  if (!is_valid_utf8(path)) return err(CoreError::db("database path is not valid Unicode text"));
  std::string p(path);
  sqlite3* db = nullptr;
  // NOMUTEX means the connection does no locking of its own, so a Connection and its statements
  // must be used by one thread at a time. URI lets path be a "file:" URI with options, and CREATE
  // makes a missing file.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(p.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    CoreError e = db_error(db, rc);
    sqlite3_close_v2(db);  // a failed open may still have allocated a handle
    return err(std::move(e));
  }
  // From here, errcode calls return extended codes, which db_error and exec rely on.
  sqlite3_extended_result_codes(db, 1);
  // SQLite falls back to read-only, without a word, when the file or its folder cannot be
  // written. Every user of the index writes, and each write would then fail file by file: refuse
  // the open itself with a text that says why.
  if (sqlite3_db_readonly(db, "main") == 1) {
    sqlite3_close_v2(db);
    return err(CoreError::db("index en lecture seule (fichier ou dossier non inscriptible) : " + p, SQLITE_READONLY));
  }
  return Connection(db);
}

// The moved-from object holds null, so its destructor and in_transaction do nothing.
Connection::Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

// Closes the current handle before taking the other's; self-assignment is skipped, since it would
// close the handle being kept.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  // close_v2 defers the close until every statement is finalised, so a statement that outlives
  // its connection by mistake cannot leave a dangling handle.
  if (db_) sqlite3_close_v2(db_);
}

// Runs one or more semicolon-separated statements and keeps no rows. The message sqlite3_exec
// allocates is preferred as the error text and is freed with sqlite3_free; the code follows
// db_error's rule.
CoreStatus Connection::exec(std::string_view sql) {
  if (has_nul(sql)) return err(CoreError::db("SQL text contains a NUL character"));
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    int code = sqlite3_extended_errcode(db_);
    if ((code & 0xff) != (rc & 0xff)) code = rc;
    std::string message = msg ? msg : sqlite3_errstr(code);
    sqlite3_free(msg);
    return err(CoreError::db(std::move(message), code));
  }
  return Unit{};
}

// Compiles exactly one statement, using the view's length rather than a terminator. Text that is
// empty or only comments gives a null stmt with SQLITE_OK, and that is refused. Other text after
// the statement, beyond blanks and semicolons, is refused too.
CoreResult<Statement> Connection::prepare(std::string_view sql) {
  if (has_nul(sql)) return err(CoreError::db("SQL text contains a NUL character"));
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return err(db_error(db_, rc));
  }
  // Built before the checks, so its destructor finalises stmt when the multi-statement error is
  // returned.
  Statement out(stmt, db_);
  if (!stmt) return err(CoreError::db("empty SQL statement"));
  if (!only_blank_left(tail, sql.data() + sql.size()))
    return err(CoreError::db("more than one SQL statement given to prepare"));
  return out;
}

// SQLite then retries a locked database for up to ms before giving SQLITE_BUSY; a value of 0 or
// less turns the handler off.
CoreStatus Connection::set_busy_timeout_ms(int ms) {
  int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return err(db_error(db_, rc));
  return Unit{};
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Connection::changes() const { return sqlite3_changes(db_); }
// Autocommit is off between a BEGIN and the COMMIT or ROLLBACK that ends it, including one SQLite
// does itself on error. A moved-from connection reports false.
bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

// A moved-from connection reports SQLITE_MISUSE with its generic text.
CoreError Connection::last_error(std::string_view context) const {
  return db_error(db_, db_ ? sqlite3_extended_errcode(db_) : SQLITE_MISUSE, context);
}

// ---------------------------------------------------------------------------------------------
// Statement

Statement::Statement(Statement&& other) noexcept : stmt_(other.stmt_), db_(other.db_) { other.stmt_ = nullptr; }

// Takes the other's db_ too, so errors keep reading the connection that made the statement.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    db_ = other.db_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

// Parameter indexes start at 1; one out of range gives an error carrying SQLite's code.
CoreStatus Statement::bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return err(db_error(db_, rc));
  return Unit{};
}

CoreStatus Statement::bind(int index, std::string_view text) {
  // An empty view may carry a null pointer, which SQLite would bind as NULL: bind "" instead.
  const char* data = text.data() ? text.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes now, so the view may end before step.
  int rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return err(db_error(db_, rc));
  return Unit{};
}

// nullopt binds SQL NULL, which differs from an empty string.
CoreStatus Statement::bind(int index, const std::optional<std::string>& text) {
  if (!text) return bind_null(index);
  return bind(index, std::string_view(*text));
}

CoreStatus Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return err(db_error(db_, rc));
  return Unit{};
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

// true while a row is ready and false once done; any other result code becomes an error.
CoreResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return err(db_error(db_, rc));
}

// Steps through and discards rows, for statements run for their effect; it stops at the first
// error.
CoreStatus Statement::run() {
  for (;;) {
    NV_TRY(bool row, step());
    if (!row) return Unit{};
  }
}

// Rewinds the statement so it can run again; bindings are kept. If the last step failed, reset
// reports that failure again.
CoreStatus Statement::reset() {
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return err(db_error(db_, rc));
  return Unit{};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

StorageClass Statement::column_type(int col) const {
  return static_cast<StorageClass>(sqlite3_column_type(stmt_, col));
}

std::string Statement::column_name(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name ? name : "";
}

// Used when a value's storage class is not the one asked for. No conversion is tried, so a Real in
// an integer column fails instead of being truncated.
CoreError Statement::column_error(int col, std::string_view expected) const {
  // "Invalid column type Real at index: 7, name: size_bytes (expected Integer)"
  return CoreError::db("Invalid column type " + std::string(storage_class_name(column_type(col))) +
                       " at index: " + std::to_string(col) + ", name: " + column_name(col) + " (expected " +
                       std::string(expected) + ")");
}

namespace {
CoreError bad_index(int col) { return CoreError::db("Invalid column index: " + std::to_string(col)); }
}  // namespace

// The index is checked before column_type is asked. The check is strict: NULL also fails here, and
// nullable columns use get_opt_int64.
CoreResult<int64_t> Statement::get_int64(int col) const {
  if (col < 0 || col >= column_count()) return err(bad_index(col));
  if (column_type(col) != StorageClass::Integer) return err(column_error(col, "Integer"));
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, col));
}

CoreResult<std::optional<int64_t>> Statement::get_opt_int64(int col) const {
  if (col < 0 || col >= column_count()) return err(bad_index(col));
  if (column_type(col) == StorageClass::Null) return std::optional<int64_t>();
  NV_TRY(int64_t v, get_int64(col));
  return std::optional<int64_t>(v);
}

// Copies n bytes, so embedded NULs are kept; a null data pointer gives "". Text that is not valid
// UTF-8 is refused rather than returned.
CoreResult<std::string> Statement::get_text(int col) const {
  if (col < 0 || col >= column_count()) return err(bad_index(col));
  if (column_type(col) != StorageClass::Text) return err(column_error(col, "Text"));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  std::string out(data ? data : "", data ? static_cast<size_t>(n) : 0);
  if (!is_valid_utf8(out))
    return err(CoreError::db("Invalid UTF-8 text at index: " + std::to_string(col) + ", name: " + column_name(col)));
  return out;
}

CoreResult<std::optional<std::string>> Statement::get_opt_text(int col) const {
  if (col < 0 || col >= column_count()) return err(bad_index(col));
  if (column_type(col) == StorageClass::Null) return std::optional<std::string>();
  NV_TRY(std::string v, get_text(col));
  return std::optional<std::string>(std::move(v));
}

// ---------------------------------------------------------------------------------------------
// Transaction and savepoint

CoreResult<Transaction> Transaction::begin(Connection& conn, Mode mode) {
  // IMMEDIATE takes the write lock now, so a busy database fails here rather than at the first
  // write.
  NV_TRY_VOID(conn.exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
  return Transaction(&conn);
}

Transaction::Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }

Transaction::~Transaction() {
  // Some failures (I/O, full disk, busy during COMMIT) already end the transaction inside
  // SQLite; only roll back what is still open.
  if (conn_ && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
}

// If COMMIT fails, conn_ stays set, so commit can be tried again or the destructor rolls back.
CoreStatus Transaction::commit() {
  if (!conn_) return err(CoreError::db("transaction already finished"));
  auto r = conn_->exec("COMMIT");
  if (!r.ok()) return r;  // still open unless SQLite ended it: the destructor rolls back
  conn_ = nullptr;
  return Unit{};
}

// conn_ is cleared first, so the object is finished whatever ROLLBACK returns. If SQLite already
// ended the transaction, there is nothing to undo.
CoreStatus Transaction::rollback() {
  if (!conn_) return err(CoreError::db("transaction already finished"));
  Connection* c = conn_;
  conn_ = nullptr;
  if (!c->in_transaction()) return Unit{};
  return c->exec("ROLLBACK");
}

// Opened outside a transaction, a SAVEPOINT starts one itself.
CoreResult<Savepoint> Savepoint::begin(Connection& conn, std::string_view name) {
  if (!is_identifier(name)) return err(CoreError::db("invalid savepoint name"));
  NV_TRY_VOID(conn.exec("SAVEPOINT " + std::string(name)));
  return Savepoint(&conn, std::string(name));
}

Savepoint::Savepoint(Savepoint&& other) noexcept : conn_(other.conn_), name_(std::move(other.name_)) {
  other.conn_ = nullptr;
}

Savepoint::~Savepoint() {
  // ROLLBACK TO alone keeps the savepoint open; the RELEASE after it removes the savepoint and
  // leaves the outer transaction as it was before. If SQLite ended the whole transaction, the
  // savepoint is already gone.
  if (conn_ && conn_->in_transaction()) (void)conn_->exec("ROLLBACK TO " + name_ + "; RELEASE " + name_);
}

// RELEASE merges the changes into the enclosing transaction. On failure conn_ stays set, so the
// destructor undoes them.
CoreStatus Savepoint::release() {
  if (!conn_) return err(CoreError::db("savepoint already finished"));
  NV_TRY_VOID(conn_->exec("RELEASE " + name_));
  conn_ = nullptr;
  return Unit{};
}

CoreStatus Savepoint::rollback() {
  if (!conn_) return err(CoreError::db("savepoint already finished"));
  Connection* c = conn_;
  conn_ = nullptr;
  if (!c->in_transaction()) return Unit{};
  return c->exec("ROLLBACK TO " + name_ + "; RELEASE " + name_);
}

// ---------------------------------------------------------------------------------------------
// Writes together, and commits left unflushed

CoreResult<WriteTransaction> WriteTransaction::begin(Connection& conn, std::string_view savepoint_name) {
  // Inside an open transaction, a savepoint is opened and its commit only merges into the outer
  // one. Otherwise a new IMMEDIATE transaction is opened and its commit is final. Dropping w
  // without commit rolls back whichever was opened.
  WriteTransaction w;
  if (conn.in_transaction()) {
    NV_TRY(Savepoint sp, Savepoint::begin(conn, savepoint_name));
    w.sp_.emplace(std::move(sp));
  } else {
    NV_TRY(Transaction tx, Transaction::begin(conn, Transaction::Mode::Immediate));
    w.tx_.emplace(std::move(tx));
  }
  return w;
}

// tx_ and sp_ stay set after their commit, so a second call gets their own "already finished"
// error.
CoreStatus WriteTransaction::commit() {
  if (tx_) return tx_->commit();
  if (sp_) return sp_->release();
  return err(CoreError::db("transaction already finished"));
}

// Reads journal_mode and synchronous. Only in WAL mode with FULL or EXTRA does it set NORMAL and
// remember the old level; otherwise it returns an object that does nothing. For example, wal with
// 2 sets NORMAL and later restores 2, while delete with 2 or wal with 1 changes nothing.
CoreResult<DeferredFlush> DeferredFlush::begin(Connection& conn) {
  NV_TRY(Statement mode_query, conn.prepare("PRAGMA journal_mode"));
  NV_TRY(bool has_mode, mode_query.step());
  if (!has_mode) return err(CoreError::db("Query returned no rows"));
  NV_TRY(std::string mode, mode_query.get_text(0));
  NV_TRY(Statement sync_query, conn.prepare("PRAGMA synchronous"));
  NV_TRY(bool has_sync, sync_query.step());
  if (!has_sync) return err(CoreError::db("Query returned no rows"));
  // 0 OFF, 1 NORMAL, 2 FULL, 3 EXTRA: only ever relaxed to NORMAL, never made stricter.
  NV_TRY(int64_t level, sync_query.get_int64(0));
  if (mode != "wal" || level <= 1) return DeferredFlush(nullptr, 0);
  NV_TRY_VOID(conn.exec("PRAGMA synchronous = NORMAL"));
  return DeferredFlush(&conn, level);
}

DeferredFlush::~DeferredFlush() {
  // Restores the saved level on the same connection, which must outlive this object; a failure is
  // ignored, since a destructor cannot report it.
  if (conn_) (void)conn_->exec("PRAGMA synchronous = " + std::to_string(restore_));
}

}  // namespace norvane::core
