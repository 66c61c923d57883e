// The model test's chained actions: sequences of user, colleague and engine steps that only mean
// something when they happen in one order (a move refused after the user's edit, an application's
// untracked file beside a deleted empty one).
#include <sys/stat.h>

#include <ctime>

#include "norvane/core/hashing.hpp"
#include "world.hpp"

namespace norvane::model {

namespace stdfs = std::filesystem;

int64_t World::set_next_attempt(const std::string& kind, const std::string& local_path, int64_t at) const {
  auto db = core::open_and_migrate((data_ / core::kIndexFileName).string());
  if (!db.ok()) return 0;
  auto stmt = db.value().prepare("UPDATE sync_queue SET next_attempt_at = ?1 WHERE op_type = ?2 AND local_path = ?3");
  if (!stmt.ok() || !stmt.value().bind(1, at).ok() || !stmt.value().bind(2, kind).ok() ||
      !stmt.value().bind(3, local_path).ok() || !stmt.value().run().ok())
    return 0;
  return db.value().changes();
}

void World::fail_once(fake::Route route, int status) {
  fake::Fault f;
  f.route = route;
  f.status = status;
  drive_->add_fault(f);
  ++faults_;
}

// The user renames the synchronised file FROM to TO while the colleague creates a file of his own
// at TO on the server. The push sends the move, which meets a 500 and waits for its retry; the
// user edits TO; the next push (the move not due yet) finds the name taken by the colleague's file;
// then the move falls due and the server refuses it for good (409, the name is taken), and a pull
// follows. Whatever the engine makes of it (a conflict copy kept aside, the server file back under
// its old name), the user's edit must survive on the disk or on the server (checked after every
// step, as every content the user wrote last).
std::optional<Failure> World::refused_move(const std::string& space, const std::string& from, const std::string& to,
                                           const std::string& remote_spec, const std::string& edit_spec, size_t index) {
  const std::string why = "refused_move at step " + std::to_string(index);
  const std::string key = key_of(space, from), moved = key_of(space, to);
  std::optional<core::LocalFile> row;
  for (auto& r : rows())
    if (r.local_path == key) row = std::move(r);
  const auto file = drive_->file_at(space, from);
  // A synchronised file (the same content on both sides, its row at rest), and a name free on both.
  if (!row || row->sync_state != core::SyncState::Idle || !row->file_id || !file || file->id != *row->file_id ||
      !is_regular(root_ / key) || core::sha256_hex(read_all(root_ / key)) != file->sha256 ||
      exists_entry(root_ / moved) || drive_->file_at(space, to))
    return std::nullopt;
  // The server answers as told below and nothing else: faults left by earlier steps are over.
  clear_faults();

  local_rename(key, moved);
  std::string error;
  if (!remote_write(space, to, remote_spec, why + " (the colleague's file)", error))
    return Failure{index, "engine", "seeding: " + error};
  fail_once(fake::Route::MoveFile, 500);
  if (auto f = cycle("push", KillPoint{}, index)) return f;
  // The move waits its 2 s; stretched, so that a slow start of the next push cannot end the wait.
  const bool waiting = set_next_attempt("move", moved, static_cast<int64_t>(std::time(nullptr)) + 3600) > 0;

  local_write(moved, edit_spec, why + " (the user's edit)");
  if (auto f = cycle("push", KillPoint{}, index)) return f;
  set_next_attempt("move", moved, 0);  // the wait is over
  if (auto f = cycle("push", KillPoint{}, index)) return f;
  if (waiting) {
    ++refused_tries_;
    bool queued_move = false;
    for (const auto& op : queued({space}))
      queued_move = queued_move || (op.op_type == "move" && op.local_path == moved);
    const auto now = drive_->file(file->id);
    if (!queued_move && now && now->status == "active" && now->path == from) ++refused_;
  }
  return cycle("pull", KillPoint{}, index);
}

// A followed dot-folder: the colleague keeps a settings file under FOLDER (the stray's folder) on
// the server, so the index follows that folder, and he creates an empty file EMPTY_PATH. After the
// pull, a local application keeps its own empty file at STRAY_PATH, which the index never tracked;
// the user deletes the synchronised empty file, and the push runs. With `secret`, the application
// then writes into its file and the push runs again. Neither the stray's path nor what the
// application wrote may ever reach the server, and the empty file's server file must be deleted
// (checked after every step).
std::optional<Failure> World::empty_stray(const std::string& space, const std::string& empty_path,
                                          const std::string& stray_path, const std::string& settings_spec, bool secret,
                                          size_t index) {
  const std::string why = "empty_stray at step " + std::to_string(index);
  const std::string empty_key = key_of(space, empty_path), stray_key = key_of(space, stray_path);
  const std::string folder = stray_path.substr(0, stray_path.rfind('/'));
  if (exists_entry(root_ / empty_key) || drive_->file_at(space, empty_path) || exists_entry(root_ / stray_key) ||
      drive_->file_at(space, stray_path))
    return std::nullopt;
  clear_faults();

  std::string error;
  const std::string settings = folder + "/settings.ini";
  if (!drive_->file_at(space, settings) &&
      !remote_write(space, settings, settings_spec, why + " (the colleague's settings)", error))
    return Failure{index, "engine", "seeding: " + error};
  auto put = drive_->put_file({space, empty_path, ""});
  if (!put.ok()) return Failure{index, "engine", "seeding: " + put.error()};
  on_colleague(space, empty_path, put.value());
  if (auto f = cycle("pull", KillPoint{}, index)) return f;

  // The folder followed (one of its files has a row) and the empty file synchronised.
  const std::string folder_key = key_of(space, folder) + "/";
  bool followed = false;
  std::optional<core::LocalFile> empty_row;
  for (auto& r : rows()) {
    followed = followed || r.local_path.rfind(folder_key, 0) == 0;
    if (r.local_path == empty_key) empty_row = std::move(r);
  }
  if (!followed || !empty_row || !empty_row->file_id || empty_row->file_id != put.value() ||
      empty_row->sync_state != core::SyncState::Idle || !is_regular(root_ / empty_key) ||
      stdfs::file_size(root_ / empty_key) != 0)
    return std::nullopt;

  write_all(root_ / stray_key, "");
  names_had_.insert(stray_key);
  strays_.push_back({space, stray_path, {}, why});
  local_delete(empty_key);
  if (auto f = cycle("push", KillPoint{}, index)) return f;
  deleted_.push_back({put.value(), why});
  ++stray_runs_;
  if (!secret) return std::nullopt;

  const std::string bytes = "pid=123 token=secret-" + std::to_string(index) + "\n";
  write_all(root_ / stray_key, bytes);
  strays_.back().sha256.insert(core::sha256_hex(bytes));
  ++stray_secrets_;
  return cycle("push", KillPoint{}, index);
}

}  // namespace norvane::model
