#include "norvane/app/index_recovery.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "norvane/core/client_config.hpp"
#include "norvane/core/clock.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/core/index.hpp"
#include "norvane/core/random.hpp"
#include "norvane/shell/logging.hpp"

namespace norvane::app {

namespace {

namespace stdfs = std::filesystem;
namespace cfs = core::fs;

constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteNotADatabase = 26;
constexpr const char* kCompanionSuffixes[] = {"-wal", "-shm"};

core::CoreStatus open_and_close(const stdfs::path& p) {
  // The connection is dropped at once: every command and cycle opens its own.
  NV_TRY(core::Connection conn, core::open_and_migrate(p.string()));
  (void)conn;
  return Unit{};
}

std::optional<std::string> random_hex_id() {
  std::optional<std::string> uuid = core::random_uuid_v4();
  if (!uuid) return std::nullopt;
  std::string hex;
  for (char c : *uuid)
    if (c != '-') hex += c;
  return hex;
}

// 0 or the errno of the failed removal.
int remove_entry(const stdfs::path& p) {
  if (int e = cfs::injected_fault(cfs::FsOp::Unlink, p)) return e;
  return ::unlink(p.c_str()) == 0 ? 0 : errno;
}

// 0 or the errno of the failed rename. `to` is replaced when it exists.
int rename_entry(const stdfs::path& from, const stdfs::path& to) {
  if (int e = cfs::injected_fault(cfs::FsOp::Rename, to)) return e;
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Whether an entry (of any kind) is at `p`; a failure to read its metadata counts as none.
bool entry_exists(const stdfs::path& p) {
  auto meta = cfs::lstat_meta(p);
  return meta.ok() && meta.value().has_value();
}

stdfs::path with_suffix(const stdfs::path& p, const char* suffix) {
  stdfs::path out = p;
  out += suffix;
  return out;
}

// The companions moved so far, (before, after), in the order moved.
using RenameRecord = std::vector<std::pair<stdfs::path, stdfs::path>>;

void undo(const RenameRecord& moved) {
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) (void)rename_entry(it->second, it->first);
}

// The companions as they were found, copied under the backup's names before SQLite first opens
// the index: a failed open may delete them, or check a valid write-ahead log into the damaged
// file, before recovery could move them aside. Dropped when they are not needed.
class FoundCompanions {
 public:
  FoundCompanions(const stdfs::path& index_path, const stdfs::path& backup) {
    for (const char* suffix : kCompanionSuffixes) {
      const stdfs::path from = with_suffix(index_path, suffix);
      auto meta = cfs::lstat_meta(from);
      if (!meta.ok() || !meta.value() || meta.value()->type != cfs::FileType::Regular) continue;
      const stdfs::path to = with_suffix(backup, suffix);
      std::error_code ec;
      if (stdfs::copy_file(from, to, stdfs::copy_options::none, ec)) {
        kept_.push_back(suffix);
      } else {
        // Recovery then moves whatever SQLite left there, as it did before copies were taken.
        (void)stdfs::remove(to, ec);
        shell::log_warn("cannot keep a copy of " + from.string() + " before opening the index: " + ec.message());
      }
    }
    backup_ = backup;
  }
  FoundCompanions(const FoundCompanions&) = delete;
  FoundCompanions& operator=(const FoundCompanions&) = delete;
  ~FoundCompanions() {
    if (keep_) return;
    for (const std::string& suffix : kept_) (void)remove_entry(with_suffix(backup_, suffix.c_str()));
  }

  bool has(const char* suffix) const { return std::find(kept_.begin(), kept_.end(), suffix) != kept_.end(); }
  // From now on the copies belong to the preserved index.
  void keep() { keep_ = true; }

 private:
  stdfs::path backup_;
  std::vector<std::string> kept_;
  bool keep_ = false;
};

}  // namespace

bool is_recoverable_index_failure(const core::CoreError& e) {
  if (e.kind != core::CoreErrorKind::Db) return false;
  const int primary = e.sqlite_primary();
  return primary == kSqliteCorrupt || primary == kSqliteNotADatabase;
}

std::string corrupt_index_name(std::string_view file_name, int64_t unix_secs, std::string_view id) {
  return std::string(file_name) + ".corrupt-" + core::format_utc(unix_secs, "%Y%m%dT%H%M%SZ") + "-" + std::string(id);
}

std::string recovery_failed_index_name(std::string_view file_name, std::string_view id) {
  return std::string(file_name) + ".recovery-failed-" + std::string(id);
}

Result<Unit, std::string> open_index_with_recovery(const stdfs::path& index_path, const IndexRecoveryOptions& options) {
  const auto open = options.open ? options.open : &open_and_close;
  std::string file_name = index_path.filename().string();
  if (file_name.empty()) file_name = core::kIndexFileName;

  // The recovery's names are drawn before the first open, so the companions can be kept as found.
  std::optional<std::string> id = options.new_id ? options.new_id() : random_hex_id();
  std::optional<stdfs::path> backup;
  if (id) backup = index_path.parent_path() / corrupt_index_name(file_name, core::now_unix_secs(), *id);
  std::optional<FoundCompanions> found;
  if (backup) found.emplace(index_path, *backup);

  core::CoreStatus opened = open(index_path);
  if (opened.ok()) return Unit{};
  const core::CoreError failure = std::move(opened).error();

  // Only a file SQLite itself calls damaged is set aside; a busy, locked or unreadable index,
  // or one that is not there, is the user's to look at.
  if (!is_recoverable_index_failure(failure) || !entry_exists(index_path) || !backup) return err(failure.text());

  shell::log_error("SQLite initialization failed; preserving the index at " + backup->string() + ": " + failure.text());

  // A companion kept as found is already under its backup name: what SQLite left at its own name
  // goes. One that could not be copied is moved there as it now is.
  RenameRecord moved;
  for (const char* suffix : kCompanionSuffixes) {
    const stdfs::path from = with_suffix(index_path, suffix);
    const stdfs::path to = with_suffix(*backup, suffix);
    const bool kept = found->has(suffix);
    if (kept) moved.emplace_back(from, to);
    if (!entry_exists(from)) continue;
    if (int e = kept ? remove_entry(from) : rename_entry(from, to)) {
      found->keep();
      undo(moved);
      return err(core::os_error_text(e));
    }
    if (!kept) moved.emplace_back(from, to);
  }
  // Whatever happens next, the kept copies are the preserved companions or go back by the undo.
  found->keep();
  if (int e = rename_entry(index_path, *backup)) {
    undo(moved);
    return err(core::os_error_text(e));
  }

  core::CoreStatus reopened = open(index_path);
  if (reopened.ok()) {
    shell::log_warn("A fresh local Drive index was created after SQLite recovery");
    return Unit{};
  }

  // Put things back. The failed fresh index goes aside with its own write-ahead log and shared
  // memory file, so the damaged index never returns paired with another file's log.
  const stdfs::path failed = index_path.parent_path() / recovery_failed_index_name(file_name, *id);
  if (entry_exists(index_path)) (void)rename_entry(index_path, failed);
  for (const char* suffix : kCompanionSuffixes) {
    const stdfs::path own = with_suffix(index_path, suffix);
    if (entry_exists(own)) (void)rename_entry(own, with_suffix(failed, suffix));
  }
  (void)rename_entry(*backup, index_path);
  undo(moved);
  return err(reopened.error().text());
}

}  // namespace norvane::app
