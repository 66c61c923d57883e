// The model test's chained actions about names: a rename met by the same rename, a copy beside a
// rename, rename chains of files and folders, a new save under a name whose delete waits, a
// server swap met by an edit, a file that comes to a freed file's name, and a save that keeps the
// original under a backup name.
#include <sys/stat.h>

#include <ctime>

#include "norvane/core/hashing.hpp"
#include "world.hpp"

namespace norvane::model {

namespace stdfs = std::filesystem;

namespace {

bool is_folder(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<fake::RemoteFile> World::synchronised(const std::string& space, const std::string& path) const {
  const std::string key = key_of(space, path);
  auto file = drive_->file_at(space, path);
  if (!file || !is_regular(root_ / key) || core::sha256_hex(read_all(root_ / key)) != file->sha256) return std::nullopt;
  for (const auto& r : rows())
    if (r.local_path == key)
      return r.sync_state == core::SyncState::Idle && r.pin_state != core::PinState::Evicted && r.file_id == file->id &&
                     r.sha256 == file->sha256
                 ? file
                 : std::nullopt;
  return std::nullopt;
}

// Renames a folder of the user's and every file in it, as one rename of the folder.
bool World::rename_folder(const std::string& from, const std::string& to) {
  const stdfs::path a = root_ / from, b = root_ / to;
  if (!is_folder(a) || exists_entry(b)) return false;
  std::vector<std::string> inside;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(a, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec))
    if (!it->is_symlink() && it->is_regular_file()) inside.push_back(stdfs::relative(it->path(), a).string());
  // The folder's freed files, which are not on the disk, take their new names with it.
  for (const auto& r : rows())
    if (r.local_path.rfind(from + "/", 0) == 0) names_had_.insert(to + r.local_path.substr(from.size()));
  stdfs::create_directories(b.parent_path());
  stdfs::rename(a, b);
  for (const auto& rel : inside) on_local_rename(from + "/" + rel, to + "/" + rel, true);
  for (const auto& rel : inside) note_rename(from + "/" + rel, to + "/" + rel, "folder_chain");
  return true;
}

// The user renames the synchronised FROM to TO, and with EDIT writes into it in place (its inode
// kept); meanwhile the colleague moves the same server file to the same new name. The cycle FIRST
// ("pull" or "push") runs, then the other. The server file ends at TO, with the edit as its next
// version: no other device's change meets the rename, since the colleague made the same one.
std::optional<Failure> World::same_rename(const std::string& space, const std::string& from, const std::string& to,
                                          const std::string& edit_spec, const std::string& first, size_t index) {
  const std::string why = "same_rename at step " + std::to_string(index);
  const std::string key = key_of(space, from), moved = key_of(space, to);
  auto f = synchronised(space, from);
  if (!f || exists_entry(root_ / moved) || drive_->file_at(space, to)) return std::nullopt;
  clear_faults();
  if (!local_rename(key, moved)) return std::nullopt;
  note_rename(key, moved, why);
  if (!edit_spec.empty()) local_write(moved, edit_spec, why + " (the user's edit)");
  drive_->move_file(f->id, to);
  ++same_renames_;
  const std::string second = first == "pull" ? "push" : "pull";
  if (auto failure = cycle(first == "pull" ? "pull" : "push", KillPoint{}, index)) return failure;
  return cycle(second, KillPoint{}, index);
}

// The user copies the synchronised FROM to each of COPIES (some sorting before TO, some after) and
// renames FROM to TO, all before one push. The server file goes to TO; each copy is a new file.
std::optional<Failure> World::copy_rename(const std::string& space, const std::string& from, const std::string& to,
                                          const std::vector<std::string>& copies, size_t index) {
  const std::string why = "copy_rename at step " + std::to_string(index);
  const std::string key = key_of(space, from), moved = key_of(space, to);
  if (!synchronised(space, from) || exists_entry(root_ / moved) || drive_->file_at(space, to)) return std::nullopt;
  for (const auto& c : copies)
    if (exists_entry(root_ / key_of(space, c)) || drive_->file_at(space, c)) return std::nullopt;
  clear_faults();
  const std::string bytes = read_all(root_ / key);
  for (const auto& c : copies) {
    write_all(root_ / key_of(space, c), bytes);
    protect(bytes, why + " (a copy)");
    on_local_write(key_of(space, c), false, core::sha256_hex(bytes));
  }
  if (!local_rename(key, moved)) return std::nullopt;
  note_rename(key, moved, why);
  ++copy_renames_;
  return cycle("push", KillPoint{}, index);
}

// The user renames the synchronised B to C, then the synchronised A to B, before one push. With
// REMOTE, the colleague has written into B's server file meanwhile (which meets both renames).
// Both server files keep their ids: B at C, A at B; none is deleted while the content that left it
// is on no other server file.
std::optional<Failure> World::rename_chain(const std::string& space, const std::string& a, const std::string& b,
                                           const std::string& c, const std::string& remote_spec, size_t index) {
  const std::string why = "rename_chain at step " + std::to_string(index);
  const std::string ka = key_of(space, a), kb = key_of(space, b), kc = key_of(space, c);
  if (a == b || !synchronised(space, a) || !synchronised(space, b) || exists_entry(root_ / kc) ||
      drive_->file_at(space, c))
    return std::nullopt;
  clear_faults();
  if (!local_rename(kb, kc)) return std::nullopt;
  note_rename(kb, kc, why);
  if (!local_rename(ka, kb)) return std::nullopt;
  note_rename(ka, kb, why);
  std::string error;
  if (!remote_spec.empty() && !remote_write(space, b, remote_spec, why + " (the colleague's edit)", error))
    return Failure{index, "engine", "seeding: " + error};
  ++chains_;
  return cycle("push", KillPoint{}, index);
}

// The same at folder scale: the folder OLD is renamed to AWAY, then the folder NEW to OLD, before
// one push. Every synchronised file of both keeps its server file at its new place.
std::optional<Failure> World::folder_chain(const std::string& space, const std::string& old_folder,
                                           const std::string& away, const std::string& new_folder, size_t index) {
  const std::string ko = key_of(space, old_folder), ka = key_of(space, away), kn = key_of(space, new_folder);
  auto nested = [](const std::string& x, const std::string& y) { return x == y || x.rfind(y + "/", 0) == 0; };
  if (nested(ko, kn) || nested(kn, ko) || nested(ka, ko) || nested(ka, kn) || !is_folder(root_ / ko) ||
      !is_folder(root_ / kn) || exists_entry(root_ / ka))
    return std::nullopt;
  for (const auto& f : remote_files(space))
    if (f.path.rfind(away + "/", 0) == 0) return std::nullopt;
  clear_faults();
  if (!rename_folder(ko, ka) || !rename_folder(kn, ko)) return std::nullopt;
  ++folder_chains_;
  return cycle("push", KillPoint{}, index);
}

// The user deletes the synchronised PATH; the push's delete meets a 503 at its version check and
// waits. The user saves a new file NEW under the name; a push with the delete not yet due, then one
// with it due. The new file is the server file's next version, or a new server file: the waiting
// delete, queued for the version the user deleted, never deletes it.
std::optional<Failure> World::delete_waits(const std::string& space, const std::string& path,
                                           const std::string& new_spec, size_t index) {
  const std::string why = "delete_waits at step " + std::to_string(index);
  const std::string key = key_of(space, path);
  if (!synchronised(space, path)) return std::nullopt;
  clear_faults();
  local_delete(key);
  // The delete's version check is the push's first listing of the space.
  fail_once(fake::Route::Tree, 503);
  if (auto f = cycle("push", KillPoint{}, index)) return f;
  const bool waiting =
      set_next_attempt("delete", key, static_cast<int64_t>(std::time(nullptr)) + 3600) > 0;  // not due yet
  local_write(key, new_spec, why + " (the new file)");
  if (auto f = cycle("push", KillPoint{}, index)) return f;
  set_next_attempt("delete", key, 0);  // the wait is over
  ++delete_waits_;
  if (waiting) ++delete_waited_;
  return cycle("push", KillPoint{}, index);
}

// The user edits the synchronised B; the colleague swaps the names of A and B on the server. The
// cycles that follow are the walk's (and the quiet point's rounds).
std::optional<Failure> World::swap_edit(const std::string& space, const std::string& a, const std::string& b,
                                        const std::string& edit_spec, size_t index) {
  const std::string why = "swap_edit at step " + std::to_string(index);
  auto fa = synchronised(space, a), fb = synchronised(space, b);
  if (a == b || !fa || !fb) return std::nullopt;
  local_write(key_of(space, b), edit_spec, why + " (the user's edit)");
  colleague_move(fa->id, a + "~swap");
  colleague_move(fb->id, a);
  colleague_move(fa->id, b);
  ++swap_edits_;
  return std::nullopt;
}

// PATH is freed from the disk (evicted now when it is synchronised, or already); then a file comes
// to its name: HOW is "save" (a new file, WHAT its content), "editor" (WHAT written to a
// temporary beside it, then renamed to the name), "copy" (a copy of the file at the path WHAT) or
// "rename" (the user's file at the path WHAT renamed to the name). The freed server file keeps its
// content; a renamed file's server file is not deleted for it.
std::optional<Failure> World::freed_name(const std::string& space, const std::string& path, const std::string& how,
                                         const std::string& what, size_t index) {
  const std::string why = "freed_name at step " + std::to_string(index);
  const std::string key = key_of(space, path);
  auto freed = [&] {
    for (const auto& r : rows())
      if (r.local_path == key) return r.pin_state == core::PinState::Evicted && r.file_id && !exists_entry(root_ / key);
    return false;
  };
  const std::string source = (how == "copy" || how == "rename") ? key_of(space, what) : std::string();
  if (!source.empty() && (source == key || !is_regular(root_ / source))) return std::nullopt;
  if (!freed()) {
    if (!synchronised(space, path)) return std::nullopt;
    meet_renames_at(key, "the user freed it");
    auto body = json::dump_compact(json::Value{{"localPath", key}});
    EngineRun r = engine({"call", "evict_file", body.ok() ? body.value() : "{}"}, KillPoint{});
    if (r.failure) return Failure{index, "engine", *r.failure};
    watch_freed();
    refresh_lineage();
    if (!freed()) return std::nullopt;
  }
  if (how == "save") {
    local_write(key, what, why);
  } else if (how == "editor") {
    const std::string temp = key + ".tmp";
    local_write(temp, what, why);
    local_rename(temp, key);
  } else if (how == "copy") {
    const std::string bytes = read_all(root_ / source);
    write_all(root_ / key, bytes);
    protect(bytes, why + " (a copy)");
    on_local_write(key, false, core::sha256_hex(bytes));
  } else if (how == "rename") {
    local_rename(source, key);
  } else {
    return Failure{index, "engine", "freed_name: unknown way " + how};
  }
  ++freed_names_;
  return std::nullopt;
}

bool World::backup_known(const std::string& backup, const std::string& sha) const {
  auto mine = placed_.find(backup);
  if (mine != placed_.end() && mine->second == sha) return true;
  auto wrote = colleague_wrote_.find(sha);
  return wrote != colleague_wrote_.end() && wrote->second.key == backup;
}

// The tool renames the file at KEY to BACKUP, replacing the last backup, and writes the new
// content at KEY. The file at KEY goes on being the same server file (this save is its edit); the
// backup is a new file of the user's. He never looks at the backup: what it held goes with its
// replacement only when he knew it was there (backup_known); anything the engine put into it
// meanwhile must still be somewhere else.
bool World::save_keeping_backup(const std::string& key, const std::string& backup, const std::string& spec,
                                const std::string& why) {
  const stdfs::path p = root_ / key, b = root_ / backup;
  if (!is_regular(p) || (exists_entry(b) && !is_regular(b))) return false;
  meet_renames_at(key, "the user saved it keeping a backup");
  meet_renames_at(backup, "the user's save replaced the backup");
  if (is_regular(b)) {
    const std::string replaced = core::sha256_hex(read_all(b));
    if (backup_known(backup, replaced)) release(replaced);
  }
  const std::string kept = core::sha256_hex(read_all(p));
  stdfs::rename(p, b);
  names_had_.insert(backup);
  placed_[backup] = kept;
  const std::string bytes = expand(spec);
  write_all(p, bytes);
  protect(bytes, why);
  on_local_write(key, true, core::sha256_hex(bytes));
  return true;
}

// The user saves the synchronised PATH with a tool that keeps the original under a backup name
// (PATH followed by SUFFIX: ".bak" as `sed -i.bak` or `cp --backup`, "~" as an editor), the
// content EDIT; with REMOTE, the colleague edited the same server file before (the engine has not
// seen it). A push and a pull. With AGAIN, a second such save (`now`: before those cycles, else
// after them, followed by a push and a pull); with `drop`, the user then deletes the backup, and a
// push and a pull. The file at PATH stays the server file it was, each save its edit (checked at
// the end of the step); the colleague's edit is never lost without a conflict.
std::optional<Failure> World::backup_save(const std::string& space, const std::string& path, const std::string& suffix,
                                          const std::string& remote_spec, const std::string& edit_spec,
                                          const std::string& again_spec, bool again_now, bool drop, size_t index) {
  const std::string why = "backup_save at step " + std::to_string(index);
  const std::string key = key_of(space, path), backup = key + suffix;
  const auto file = synchronised(space, path);
  if (suffix.empty() || !file || (exists_entry(root_ / backup) && !is_regular(root_ / backup))) return std::nullopt;
  // A backup name the index holds with nothing on the disk is a freed file: another action's case.
  for (const auto& r : rows())
    if (r.local_path == backup && !exists_entry(root_ / backup)) return std::nullopt;
  clear_faults();
  std::string error;
  if (!remote_spec.empty()) {
    if (!remote_write(space, path, remote_spec, why + " (the colleague's edit)", error))
      return Failure{index, "engine", "seeding: " + error};
    ++backup_saves_met_;
  }
  if (!save_keeping_backup(key, backup, edit_spec, why)) return std::nullopt;
  ++backup_saves_;
  std::string saved = edit_spec;
  const bool again = !again_spec.empty();
  if (again && again_now && save_keeping_backup(key, backup, again_spec, why + " (again)")) {
    ++backup_saves_;
    saved = again_spec;
  }
  if (auto f = cycle("push", KillPoint{}, index)) return f;
  if (auto f = cycle("pull", KillPoint{}, index)) return f;
  if (again && !again_now && save_keeping_backup(key, backup, again_spec, why + " (again)")) {
    ++backup_saves_;
    saved = again_spec;
    if (auto f = cycle("push", KillPoint{}, index)) return f;
    if (auto f = cycle("pull", KillPoint{}, index)) return f;
  }
  // Judged after the step, once the colleague's edit is known to be kept (World::check).
  save_kept_ =
      SaveKept{file->id, space, path, remote_spec.empty() ? core::sha256_hex(expand(saved)) : std::string(), why};
  if (!drop || !is_regular(root_ / backup)) return std::nullopt;
  meet_renames_at(backup, "the user deleted the backup");
  const std::string sha = core::sha256_hex(read_all(root_ / backup));
  if (backup_known(backup, sha)) release(sha);
  stdfs::remove(root_ / backup);
  on_local_delete(backup, sha);
  if (auto f = cycle("push", KillPoint{}, index)) return f;
  return cycle("pull", KillPoint{}, index);
}

std::string World::names_tally() const {
  return std::to_string(same_renames_) + " same renames on both sides, " + std::to_string(copy_renames_) +
         " copies plus a rename, " + std::to_string(chains_) + " rename chains (" + std::to_string(folder_chains_) +
         " of folders), " + std::to_string(delete_waited_) + "/" + std::to_string(delete_waits_) +
         " deletes waiting under a new save, " + std::to_string(swap_edits_) + " server swaps met by an edit, " +
         std::to_string(freed_names_) + " files at a freed name, " + std::to_string(backup_saves_) +
         " saves keeping a backup (" + std::to_string(backup_saves_met_) + " actions met by the colleague's edit), " +
         std::to_string(renames_checked_) + " renames judged";
}

}  // namespace norvane::model
