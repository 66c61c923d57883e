// The model test's checks: what holds after every step, what holds after every engine cycle, and
// what holds at the quiet points; with the oracle of names and server files they stand on (which
// server file each of the user's files continues, the renames made here, the freed files).
#include <sys/stat.h>

#include <algorithm>

#include "norvane/core/hashing.hpp"
#include "world.hpp"

namespace norvane::model {

namespace stdfs = std::filesystem;

// ---- the oracle of names and server files

std::map<std::string, fake::RemoteFile> World::server_by_id() const {
  std::map<std::string, fake::RemoteFile> out;
  for (const auto& s : spaces_)
    for (auto& f : remote_files(s.id)) out.emplace(f.id, std::move(f));
  return out;
}

// A row at rest whose content is the same on the disk and on the server proves which server file
// the user's file at its key continues; a key with no file on the disk continues none, and a file
// at the key of a freed row is never that row's file.
void World::refresh_lineage() {
  const auto local = local_map(true);
  const auto server = server_by_id();
  for (const auto& r : rows()) {
    if (r.pin_state == core::PinState::Evicted) lineage_.erase(r.local_path);
    if (r.sync_state != core::SyncState::Idle || r.pin_state == core::PinState::Evicted || !r.file_id || !r.sha256)
      continue;
    auto here = local.find(r.local_path);
    auto there = server.find(*r.file_id);
    if (here == local.end() || here->second != *r.sha256 || there == server.end() || there->second.sha256 != *r.sha256)
      continue;
    std::erase_if(lineage_, [&](const auto& e) { return e.second == *r.file_id && e.first != r.local_path; });
    lineage_[r.local_path] = *r.file_id;
    user_deleted_.erase(*r.file_id);
  }
  std::erase_if(lineage_, [&](const auto& e) { return !is_regular(root_ / e.first); });
}

void World::on_local_write(const std::string& key, bool existed, const std::string& sha) {
  names_had_.insert(key);
  placed_[key] = sha;
  if (existed) {
    auto it = lineage_.find(key);
    if (it != lineage_.end()) edit_of_[it->second] = sha;
  }
  for (Rename& r : renames_)
    if (r.from_key == key) r.old_reused = true;
}

void World::on_local_delete(const std::string& key, const std::string& sha) {
  placed_.erase(key);
  auto it = lineage_.find(key);
  if (it != lineage_.end()) {
    user_deleted_[it->second] = sha;
    edit_of_.erase(it->second);
    lineage_.erase(it);
  }
  for (Rename& r : renames_)
    if (r.to_key == key) r.met = "the user deleted it";
}

void World::on_local_rename(const std::string& from, const std::string& to, bool by_user) {
  names_had_.insert(to);
  placed_.erase(from);
  if (by_user && is_regular(root_ / to)) placed_[to] = core::sha256_hex(read_all(root_ / to));
  auto it = lineage_.find(from);
  if (it != lineage_.end()) {
    lineage_[to] = it->second;
    lineage_.erase(from);
  }
  if (!by_user) return;
  for (Rename& r : renames_) {
    if (r.to_key == from) {
      r.to_key = to;
      if (remote_of(to)->first != r.space_id) r.met = "the user took it to another space";
      // A name the index holds (a freed file's, one whose file moved on) is a rename of its own.
      for (const auto& row : rows())
        if (row.local_path == to) r.met = "the user renamed it again onto a tracked name";
    }
    if (r.from_key == to) r.old_reused = true;
  }
}

// A rename the user made of a file whose server file this client knows at its current version
// and place: unless something meets it, the server file ends at the new name. A rename onto a
// tracked name whose own file is nowhere else is an editor's save over that name, no rename.
void World::note_rename(const std::string& from, const std::string& to, const std::string& why) {
  auto it = lineage_.find(to);
  if (it == lineage_.end()) return;
  const std::string& id = it->second;
  if (std::any_of(renames_.begin(), renames_.end(), [&](const Rename& r) { return r.file_id == id && r.met.empty(); }))
    return;  // a rename of a rename: its record follows the file (on_local_rename)
  auto rp = remote_of(from), tp = remote_of(to);
  auto f = drive_->file(id);
  if (!rp || !tp || rp->first != tp->first || !f || f->space_id != rp->first || f->path != rp->second) return;
  bool current = false;
  bool over_own = false;  // the new name is tracked and its own file is nowhere else: an edit of it
  for (const auto& r : rows()) {
    current = current || (r.local_path == from && r.file_id == id && r.version == f->version &&
                          r.sync_state != core::SyncState::Conflict && r.pin_state != core::PinState::Evicted);
    if (r.local_path == to && r.file_id)
      over_own = std::none_of(lineage_.begin(), lineage_.end(), [&](const auto& e) { return e.second == *r.file_id; });
  }
  if (!current || over_own) return;
  Rename r{id, rp->first, from, to, why};
  if (hard_fault_) r.met = "a refusal injected before it";
  renames_.push_back(std::move(r));
}

// The user acted on the file at KEY (freed it, pinned it…): a rename from or to it is met.
void World::meet_renames_at(const std::string& key, const std::string& why) {
  for (Rename& r : renames_)
    if (r.to_key == key || r.from_key == key) r.met = why;
}

// The colleague changed the server file `id` or the server path `path`: a rename here that
// involves either is met by another device's change.
void World::on_colleague(const std::string& space, const std::string& path, const std::string& id) {
  names_had_.insert(key_of(space, path));
  for (Rename& r : renames_)
    if (r.file_id == id ||
        (r.space_id == space && (remote_of(r.from_key)->second == path || remote_of(r.to_key)->second == path)))
      r.met = "the colleague changed it";
}

bool World::colleague_move(const std::string& id, const std::string& path) {
  auto f = drive_->file(id);
  if (!f) return false;
  on_colleague(f->space_id, f->path, id);
  on_colleague(f->space_id, path, id);
  if (auto wrote = colleague_wrote_.find(f->sha256); wrote != colleague_wrote_.end())
    wrote->second.key = key_of(f->space_id, path);
  return drive_->move_file(id, path);
}

bool World::colleague_remove(const std::string& id) {
  auto f = drive_->file(id);
  if (!f) return false;
  on_colleague(f->space_id, f->path, id);
  colleague_removed_.insert(id);
  freed_.erase(id);
  release(f->sha256);
  return drive_->remove_file(id);
}

void World::clear_faults() {
  drive_->clear_faults();
  hard_fault_ = false;
}

// Every file freed from the disk is watched from its eviction on; it stops being watched when
// its row no longer says it is freed (asked back, pinned). A file whose copy the user deleted here
// is not freed by a later eviction of its name (the command marks a copy already gone as evicted):
// his delete, which a scan may already have queued, still stands.
void World::watch_freed() {
  const auto server = server_by_id();
  for (const auto& r : rows()) {
    if (!r.file_id) continue;
    if (r.pin_state != core::PinState::Evicted) {
      freed_.erase(*r.file_id);
      continue;
    }
    if (user_deleted_.count(*r.file_id) && !freed_.count(*r.file_id)) continue;
    auto f = server.find(*r.file_id);
    if (f != server.end() && !freed_.count(*r.file_id)) freed_[*r.file_id] = f->second.sha256;
  }
}

// ---- the checks of an engine cycle

// A server file the engine deleted: what it held, unless the user discarded it (the user deleted
// that very content here, or wrote over it), must be on another server file, and so must the last
// edit the user made to it here, unless he deleted the file.
std::optional<Failure> World::check_server_deletes(const std::map<std::string, fake::RemoteFile>& before,
                                                   size_t index) {
  const auto after = server_by_id();
  auto on_server = [&](const std::string& sha) {
    return std::any_of(after.begin(), after.end(), [&](const auto& e) { return e.second.sha256 == sha; });
  };
  for (const auto& [id, f] : before) {
    if (after.count(id) || colleague_removed_.count(id)) continue;
    auto deleted = user_deleted_.find(id);
    std::vector<std::pair<std::string, std::string>> need;  // sha256, what it is
    if (protected_.count(f.sha256) && !(deleted != user_deleted_.end() && deleted->second == f.sha256))
      need.push_back({f.sha256, "its content (" + protected_[f.sha256] + ")"});
    auto edit = edit_of_.find(id);
    if (deleted == user_deleted_.end() && edit != edit_of_.end() && protected_.count(edit->second) &&
        edit->second != f.sha256)
      need.push_back({edit->second, "the edit made to it here (" + protected_[edit->second] + ")"});
    for (const auto& [sha, what] : need)
      if (!on_server(sha))
        return Failure{index, "server delete",
                       "the engine deleted the server file " + id + " at " + f.path + " while " + what +
                           " is on no other server file"};
  }
  return std::nullopt;
}

std::optional<Failure> World::check_freed(size_t index) const {
  for (const auto& [id, sha] : freed_) {
    auto f = drive_->file(id);
    if (!f) return Failure{index, "freed changed", "the engine deleted the freed server file " + id};
    if (f->sha256 != sha)
      return Failure{index, "freed changed",
                     "the server content of the freed file " + id + " at " + f->path +
                         " changed without the colleague (version " + std::to_string(f->version) + ")"};
  }
  return std::nullopt;
}

// The pull hands a file id over from a kept-aside conflict row when the server's file reaches its
// place: while the download waits for a retry, a row waiting for the server's content may share
// the id. At a quiet point (`settled`: faults over, waits passed, rounds run) none may.
std::optional<Failure> World::check_shared_ids(size_t index, bool settled) const {
  std::map<std::string, std::vector<std::string>> keys;
  std::set<std::string> waiting;
  for (const auto& r : rows()) {
    if (!r.file_id) continue;
    keys[*r.file_id].push_back(r.local_path + " (" + core::to_text(r.sync_state) + ")");
    if (r.sync_state == core::SyncState::PendingDownload || r.sync_state == core::SyncState::Downloading ||
        r.sync_state == core::SyncState::Error)
      waiting.insert(*r.file_id);
  }
  for (const auto& [id, at] : keys) {
    if (at.size() < 2 || (!settled && waiting.count(id))) continue;
    std::string list;
    for (const auto& k : at) list += (list.empty() ? "" : ", ") + k;
    return Failure{index, "shared id", "rows hold the server file " + id + " more than once: " + list};
  }
  return std::nullopt;
}

// ---- the checks of a quiet point

// Every file under the spaces' folders, of any name (those of dot-folders and of the engine's own
// folders included), bears a name the user or the colleague gave a file.
std::optional<Failure> World::check_engine_names(size_t index) const {
  std::string found;
  for (const auto& s : spaces_) {
    const stdfs::path top = root_ / s.folder;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(top, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_symlink()) {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file()) continue;
      const std::string key = s.folder + "/" + stdfs::relative(it->path(), top).string();
      if (!names_had_.count(key)) found += (found.empty() ? "" : ", ") + key;
    }
  }
  if (found.empty()) return std::nullopt;
  return Failure{index, "engine name", "after the rounds the disk holds names the user never had: " + found};
}

// Each rename nothing met ended as the same server file at the new name, and nothing at the old
// one (unless the user put something there since).
std::optional<Failure> World::check_renames(size_t index) {
  std::vector<Rename> renames;
  renames.swap(renames_);
  for (const Rename& r : renames) {
    if (!r.met.empty()) continue;
    ++renames_checked_;
    const auto from = remote_of(r.from_key)->second, to = remote_of(r.to_key)->second;
    const std::string what = r.from_key + " -> " + r.to_key + " (" + r.why + ")";
    auto f = drive_->file(r.file_id);
    if (!f || f->path != to)
      return Failure{index, "rename lost",
                     "after the rename " + what + " the server file " + r.file_id +
                         (f ? " is at " + f->path : std::string(" is gone"))};
    if (r.old_reused) continue;
    if (auto old = drive_->file_at(r.space_id, from))
      return Failure{index, "rename lost",
                     "after the rename " + what + " the server holds the file " + old->id + " at the old name"};
    if (is_regular(root_ / r.from_key))
      return Failure{index, "rename lost", "after the rename " + what + " the disk holds a file at the old name"};
  }
  return std::nullopt;
}

// The server file of a name the user saved keeping a backup is still at that name, with the last
// save unless the colleague's edit stood against it: neither the backup nor its delete took it.
std::optional<Failure> World::check_save_kept(size_t index) {
  if (!save_kept_) return std::nullopt;
  const SaveKept k = *save_kept_;
  save_kept_.reset();
  auto now = drive_->file(k.file_id);
  const std::string what = "after " + k.why + " the server file " + k.file_id + " of " + key_of(k.space_id, k.path);
  if (!now || now->status != "active") return Failure{index, "save identity", what + " is gone"};
  if (now->space_id != k.space_id || now->path != k.path)
    return Failure{index, "save identity", what + " is at " + key_of(now->space_id, now->path)};
  if (!k.sha256.empty() && now->sha256 != k.sha256)
    return Failure{index, "save identity",
                   what + " does not hold the last save (version " + std::to_string(now->version) + ")"};
  return std::nullopt;
}

// ---- checks

std::optional<Failure> World::check(size_t index) {
  refresh_lineage();
  watch_freed();
  std::set<std::string> present;
  for (const auto& e : local_files(true)) present.insert(e.sha256);
  std::vector<fake::RemoteFile> server;
  for (const auto& s : spaces_)
    for (auto& f : remote_files(s.id)) {
      present.insert(f.sha256);
      server.push_back(std::move(f));
    }
  for (const auto& [sha, why] : protected_) {
    if (present.count(sha)) continue;
    // The colleague's edit of a server file reached neither the disk nor the server to stay: no
    // conflict kept it, and the user never replaced or deleted a file he knew held it.
    if (auto wrote = colleague_wrote_.find(sha); wrote != colleague_wrote_.end() && wrote->second.edit)
      return Failure{index, "edit lost",
                     "the colleague's edit of " + wrote->second.key + ", written by " + why +
                         ", is on neither the disk nor the server, and no conflict kept it"};
    return Failure{index, "lost content", "the content written by " + why + " is nowhere"};
  }
  if (auto f = check_save_kept(index)) return f;

  for (const Stray& s : strays_)
    for (const auto& f : server)
      if ((f.space_id == s.space_id && f.path == s.path) || s.sha256.count(f.sha256))
        return Failure{index, "stray sent",
                       "the server file " + f.id + " at " + f.path + " is the untracked file " + s.path +
                           " an application keeps (" + s.why + ")" +
                           (s.sha256.count(f.sha256) ? ", with what the application wrote in it" : "")};
  for (const Deleted& d : deleted_) {
    auto f = drive_->file(d.file_id);
    if (f && f->status == "active")
      return Failure{
          index, "delete lost",
          "the server file " + d.file_id + " whose copy the user deleted (" + d.why + ") is active at " + f->path};
  }

  if (outside_snapshot() != outside_before_)
    return Failure{index, "outside changed", "before:\n" + outside_before_ + "after:\n" + outside_snapshot()};

  for (const Reuse& r : reuses_) {
    auto f = drive_->file(r.file_id);
    if (f && f->status == "active" && (f->path == r.new_path || f->sha256 == r.sha256))
      return Failure{index, "identity transfer",
                     "the server file " + r.file_id + " became the unrelated file saved by " + r.why + " (now at " +
                         f->path + ")"};
  }

  if (auto f = check_freed(index)) return f;
  if (auto f = check_shared_ids(index, false)) return f;

  if (other_account_snapshot() != bob_files_)
    return Failure{index, "other account", "Bob's space changed:\n" + other_account_snapshot()};
  if (auto f = own_space_kept(index)) return f;

  auto violations = drive_->violations();
  if (!violations.empty()) {
    std::string all;
    for (const auto& v : violations) all += v + "\n";
    return Failure{index, "contract", all};
  }
  return std::nullopt;
}

// The user settles each conflict by moving the kept copy aside under a name of its own (which the
// next push sends as a new file); what the server holds then comes down under the original name.
// A name the index holds is not free even when nothing is on the disk there: it may be a file
// freed from the disk, which the Drive screens still list (a copy written there is that file's
// next version).
void World::settle_conflicts() {
  const auto all = rows();
  std::set<std::string> indexed;
  for (const auto& r : all) indexed.insert(r.local_path);
  for (const auto& r : all) {
    if (r.sync_state != core::SyncState::Conflict || !is_regular(root_ / r.local_path)) continue;
    const stdfs::path p(r.local_path);
    for (int n = 1;; ++n) {
      const std::string aside =
          (p.parent_path() / (p.stem().string() + " (conflit " + std::to_string(n) + ")" + p.extension().string()))
              .string();
      if (indexed.count(aside)) continue;
      if (local_rename(r.local_path, aside, /*by_user=*/false)) {
        ++settled_;
        break;
      }
    }
  }
}

std::optional<Failure> World::quiet(size_t index) {
  clear_faults();
  std::map<std::string, std::string> last_local, last_server;
  // The first rounds leave the conflicts as they are: whatever the engine keeps aside for a name a
  // conflict holds must not stay under a name of its own. Then the user settles them.
  constexpr int kUnsettled = 2;
  for (int round = 0; round < kUnsettled + 8; ++round) {
    if (round == kUnsettled) {
      if (auto f = check_engine_names(index)) return f;
      if (auto f = check_shared_ids(index, true)) return f;
    }
    if (round >= kUnsettled) settle_conflicts();
    {
      // The waits of rescheduled operations pass, as they would in real time.
      auto db = core::open_and_migrate((data_ / core::kIndexFileName).string());
      if (db.ok()) (void)db.value().exec("UPDATE sync_queue SET next_attempt_at = 0");
    }
    if (auto f = cycle("push", KillPoint{}, index)) return f;
    if (auto f = cycle("pull", KillPoint{}, index)) return f;
    auto local = local_map(true);
    auto server = server_map();
    const bool still = local == last_local && server == last_server;
    last_local = std::move(local);
    last_server = std::move(server);
    if (still && round > kUnsettled) break;
  }

  // The same files with the same contents on both sides, evicted files only on the server.
  std::set<std::string> evicted;
  for (const auto& r : rows())
    if (r.pin_state == core::PinState::Evicted) evicted.insert(r.local_path);
  std::string diff;
  int shown = 0;
  auto note = [&](const std::string& line) {
    if (shown++ < 12) diff += line + "\n";
  };
  for (const auto& [key, sha] : last_server) {
    auto it = last_local.find(key);
    if (it == last_local.end()) {
      if (!evicted.count(key)) note("only on the server: " + key);
    } else if (it->second != sha) {
      note("different contents: " + key);
    }
  }
  const auto synchronised = local_map(false);
  for (const auto& [key, sha] : synchronised)
    if (!last_server.count(key)) note("only on the disk: " + key);
  if (auto f = check_engine_names(index)) return f;
  if (!diff.empty()) return Failure{index, "not converged", diff};
  return check_renames(index);
}

}  // namespace norvane::model
