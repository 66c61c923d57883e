// Which new name of a scan is which gone file, decided once the walk is done, when every name is
// known. Read top to bottom:
//   1. identity, for every new name: a copy whose device, inode number and birth time are those a
//      row recorded is that row's file, moved, whatever its content. A tracked name whose copy is
//      another row's file (b renamed to c, then a renamed to b) is a new name too once its own
//      file is found at a new name: its row moves first, then the name is matched in turn, so the
//      moves are queued in an order the server accepts (the move that frees a name before the one
//      that takes it). A tracked name whose own file is nowhere else is that file's next version,
//      and so is one whose copy no row knows (an editor's save, with or without a backup).
//   2. content, only for the names the identity said nothing of: an exact, non-empty content
//      match with one gone row proves a copy then a delete, or a move from another file system.
//      A row that a present copy's identity proves is never taken by content.
//   3. a freed file (no copy on the disk) follows its folder's rename as the folder's other files
//      did.
// And, for the final pass, where else a gone name's file stands.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "norvane/core/clock.hpp"
#include "norvane/core/paths.hpp"
#include "norvane/core/utf8.hpp"
#include "scanner_scan.hpp"

namespace norvane::core::scan_detail {

namespace stdfs = std::filesystem;

// ---- during the walk ----

// Whether a file without a row may be a gone file moved here: its identity names a row, or its
// content is that of a row that may be the old side of a move. Anything else is new at once.
CoreResult<bool> Scan::may_be_moved(const FileStamp& stamp, const FileDigest& digest) {
  if (!idx_.identity_keys(stamp).empty()) return true;
  if (digest.sha256 == kEmptyContentSha256) return false;
  NV_TRY(std::vector<std::string> keys, idx_.rename_keys(digest.sha256));
  return !keys.empty();
}

// Whether the copy at the tracked name `key` is, by its identity, the file another row recorded.
bool Scan::another_rows_file(const std::string& key, const FileStamp& stamp) {
  const std::vector<std::string> keys = idx_.identity_keys(stamp);
  return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return k != key; });
}

void Scan::defer(NewName name) {
  if (name.stamp.device && name.stamp.inode && name.stamp.birth_ns) holders_.emplace_back(name.stamp, name.key);
  if (name.row) tracked_names_[name.key] = names_.size();
  names_.push_back(std::move(name));
}

// ---- once the walk is done ----

void Scan::match_new_names() {
  // The untracked files left out that may be a tracked file renamed there: only where a row could
  // be it (its identity names one, or, in a followed dot-folder, a gone row that never recorded its
  // identity has its size); everything else stays out.
  for (NewName& s : strays_) {
    bool maybe = !idx_.identity_keys(s.stamp).empty() || (s.place == Place::FollowedDotFolder && s.stamp.size > 0 &&
                                                          idx_.gone_unidentified_row_of_size(s.stamp.size));
    if (maybe && !idx_.prefix_complete()) {
      // A row of another space under this folder: not this space's file to take.
      auto row = idx_.get(s.key);
      maybe = row.ok() && !row.value();
      if (!row.ok()) line(lossy_utf8(scan_abs_ + "/" + s.rel) + ": " + row.error().text());
    }
    if (maybe) {
      defer(std::move(s));
    } else {
      ++report_.ignored;
    }
  }
  strays_.clear();

  std::deque<size_t> work;
  for (size_t i = 0; i < names_.size(); ++i)
    if (!names_[i].row) work.push_back(i);
  if (auto r = match_by_identity(work); !r.ok()) line(lossy_utf8(scan_abs_) + ": " + r.error().text());

  for (NewName& n : names_) {
    if (n.settled) continue;
    auto r = n.row ? settle_unreleased(n) : match_by_content(n);
    if (!r.ok()) {
      line(lossy_utf8(scan_abs_ + "/" + n.rel) + ": " + r.error().text());
      if (left_out(n.place)) ++report_.ignored;
    }
    n.settled = true;
  }
  if (auto r = follow_folder_renames(); !r.ok()) line(lossy_utf8(scan_abs_) + ": " + r.error().text());
  commit();
}

// 1. Identity, name by name in walk order; a tracked name released by a move joins the work after
// the move that released it.
CoreStatus Scan::match_by_identity(std::deque<size_t>& work) {
  while (!work.empty()) {
    NewName& n = names_[work.front()];
    work.pop_front();
    auto proof = prove_by_identity(n.key, n.stamp);
    if (!proof.ok()) {
      line(lossy_utf8(scan_abs_ + "/" + n.rel) + ": " + proof.error().text());
      n.identity_named = true;  // nothing proven either way: no weaker proof decides
      continue;
    }
    if (!proof.value().row) {
      n.identity_named = proof.value().named;
      continue;
    }
    const std::optional<size_t> released = proof.value().released;
    if (auto moved = move_identified(n, std::move(*proof.value().row)); !moved.ok()) {
      line(lossy_utf8(scan_abs_ + "/" + n.rel) + ": " + moved.error().text());
      n.identity_named = true;
      continue;
    }
    n.settled = true;
    if (left_out(n.place)) ++report_.scanned;
    if (released) {
      NewName& freed = names_[*released];
      tracked_names_.erase(freed.key);
      freed.row.reset();
      work.push_back(*released);
    }
  }
  return Unit{};
}

// A tracked name whose own file was found nowhere else: the copy there is its next version (an
// editor's save, or another file renamed over it), read afresh in case this scan changed the row.
CoreStatus Scan::settle_unreleased(NewName& n) {
  tracked_names_.erase(n.key);
  NV_TRY(std::optional<LocalFile> row, idx_.get(n.key));
  if (!row) return record_changed(std::nullopt, n.key, n.rel, *n.digest, n.stamp, now_unix_secs());
  return settle_tracked(*row, n.key, n.rel, *n.digest, n.stamp);
}

// 2. Content, for a name the identity said nothing of; what is not a move is a new file (or, left
// out, stays out). A file left out by its name is taken by its identity only.
CoreStatus Scan::match_by_content(NewName& n) {
  bool moved = false;
  if (!n.identity_named && n.place != Place::IgnoredName) {
    NV_TRY(moved, content_move(n));
  }
  if (left_out(n.place)) {
    ++(moved ? report_.scanned : report_.ignored);
    return Unit{};
  }
  if (moved) return Unit{};
  return record_changed(std::nullopt, n.key, n.rel, *n.digest, n.stamp, now_unix_secs());
}

CoreResult<bool> Scan::content_move(NewName& n) {
  if (n.place == Place::FollowedDotFolder && (n.stamp.size == 0 || !idx_.gone_unidentified_row_of_size(n.stamp.size)))
    return false;
  NV_TRY(const FileDigest* digest, digest_of(n));
  NV_TRY(std::vector<std::string> keys, idx_.rename_keys(digest->sha256));
  if (keys.empty()) return false;
  // Fresh rows: what this scan already wrote or deleted is taken into account.
  std::vector<LocalFile> rows;
  for (const std::string& k : keys) {
    // A row that a present copy's identity proves is that copy's, wherever it stands.
    if (identity_proven_.count(k)) continue;
    // A row whose remote delete waits in the queue is never the old side of a move: the delete
    // would later remove the very file the move keeps (the restored copy is uploaded as new).
    NV_TRY(bool deleting, idx_.delete_queued(k));
    if (deleting) continue;
    NV_TRY(std::optional<LocalFile> r, idx_.get(k));
    if (r) rows.push_back(std::move(*r));
  }
  std::vector<std::string> unexamined;
  std::vector<LocalFile> candidates =
      find_rename_candidates(rows, space_, digest->sha256, prefix_, scan_path_, &unexamined);
  for (auto& l : unexamined) line(std::move(l));
  if (candidates.size() != 1) return false;
  // In a followed dot-folder, the content alone takes only a row that never recorded its identity:
  // an application's own copy of a synchronised file there is no rename.
  if (n.place == Place::FollowedDotFolder && knows_identity(candidates.front())) return false;

  const std::string old_key = candidates.front().local_path;
  LocalFile moved = waiting_row(std::move(candidates.front()), n.key, *digest, n.stamp, now_unix_secs());
  NV_TRY(std::string payload, move_payload(*moved.file_id, old_key, space_));
  std::vector<IndexWrite> unit;
  unit.push_back(IndexWrite::remove(old_key));
  unit.push_back(IndexWrite::upsert(std::move(moved)));
  unit.push_back(IndexWrite::enqueue("move", n.key, "/" + n.rel, std::move(payload)));
  NV_TRY_VOID(write_unit(unit));
  idx_.note_move_queued(n.key);
  idx_.forget_rename_key(digest->sha256, old_key);
  moves_.emplace_back(old_key, n.key);
  count(&ScanReport::modified_files);
  count(&ScanReport::queued);
  return true;
}

// The inode number alone proves nothing: the file system hands a freed number to the next file
// created, so an unrelated file saved just after a delete often has the deleted one's number;
// without a birth time on both sides nothing is named. A row is named when its name is gone, or
// when its name holds another file and is waiting to know where its own went (a tracked name of
// this scan); it takes the move when `can_take_move` says so and it is the only one named.
CoreResult<Scan::IdentityProof> Scan::prove_by_identity(const std::string& key, const FileStamp& stamp) {
  IdentityProof proof;
  if (!stamp.inode || !stamp.device || !stamp.birth_ns) return proof;
  size_t named = 0;
  for (const std::string& k : idx_.identity_keys(stamp)) {
    if (k == key) continue;
    // Fresh row: one this scan already moved elsewhere is gone.
    NV_TRY(std::optional<LocalFile> r, idx_.get(k));
    if (!r || !same_file_identity(*r, stamp)) continue;
    std::optional<size_t> released;
    if (auto tracked = tracked_names_.find(k); tracked != tracked_names_.end()) {
      released = tracked->second;
    } else {
      const std::string_view rest = std::string_view(k).substr(prefix_.size());
      auto exists = entry_exists(scan_path_, rest);
      if (!exists.ok()) {
        // Not provably gone: the copy may be that row's file, so it is no other row's either.
        line(display(local_abs_path(scan_path_, rest)) + ": " + exists.error().text());
        ++named;
        identity_proven_.insert(k);
        continue;
      }
      if (exists.value()) continue;
    }
    ++named;
    identity_proven_.insert(k);
    if (can_take_move(*r, space_)) {
      proof.row = std::move(r);
      proof.released = released;
    }
  }
  proof.named = named > 0;
  if (named != 1) {
    proof.row.reset();
    proof.released.reset();
  }
  return proof;
}

// A new name whose copy is, by its identity, the file `found` whose name is gone (or holds another
// file now): the same file, moved (with its folder, say) and maybe edited before this scan, or
// while its edit was being sent. It goes to the server as a move of that file, then, unless the
// server already holds this very content, its content as the file's next version: never as a
// delete and a new file, which would lose the file's history. The old name's operations that were
// waiting (its upload, or the delete queued when its file vanished under the upload) go: the move
// and the upload replace them.
CoreStatus Scan::move_identified(NewName& n, LocalFile found) {
  NV_TRY(const FileDigest* digest, digest_of(n));
  const std::string old_key = found.local_path;
  const std::optional<std::string> old_digest = found.sha256;
  const bool content_sent = found.sync_state == SyncState::Idle && old_digest == digest->sha256;
  LocalFile moved = waiting_row(std::move(found), n.key, *digest, n.stamp, now_unix_secs());
  NV_TRY(std::string payload, move_payload(*moved.file_id, old_key, space_));
  NV_TRY(const std::string* upload, space_upload_payload());
  NV_TRY(const bool upload_queued, idx_.upload_queued(n.key));
  const bool enqueue_upload = !content_sent && !upload_queued;

  std::vector<IndexWrite> unit;
  unit.push_back(IndexWrite::remove(old_key));
  unit.push_back(IndexWrite::upsert(std::move(moved)));
  for (const char* kind : {"upload", "delete", "move"}) unit.push_back(IndexWrite::dequeue(kind, old_key));
  // The move first (smaller id, so carried out first), then the content as a new version.
  unit.push_back(IndexWrite::enqueue("move", n.key, "/" + n.rel, std::move(payload)));
  if (enqueue_upload) unit.push_back(IndexWrite::enqueue("upload", n.key, "/" + n.rel, *upload));
  NV_TRY_VOID(write_unit(unit));
  idx_.forget_queued(old_key);
  idx_.note_move_queued(n.key);
  if (enqueue_upload) idx_.note_upload_queued(n.key);
  if (old_digest) idx_.forget_rename_key(*old_digest, old_key);
  moves_.emplace_back(old_key, n.key);
  count(&ScanReport::modified_files);
  count(&ScanReport::queued);
  if (enqueue_upload) count(&ScanReport::queued);
  return Unit{};
}

// The digest of a name's copy: read by the walk, or now for a followed dot-folder's file (outside
// the batch's write lock when it is big).
CoreResult<const FileDigest*> Scan::digest_of(NewName& n) {
  if (!n.digest) {
    if (n.stamp.size >= kHashOutsideBatchBytes && idx_.batch_open()) commit();
    NV_TRY(FileDigest d, hasher_(stdfs::path(scan_abs_ + "/" + n.rel)));
    n.digest = std::move(d);
  }
  return &*n.digest;
}

// ---- 3. freed files follow their folder ----

namespace {

std::vector<std::string_view> segments(std::string_view key) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t slash = key.find('/', start);
    out.push_back(key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

std::string joined(const std::vector<std::string_view>& segs, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out.append(segs[i]);
  }
  return out;
}

}  // namespace

// A folder renamed (or moved) moves its files, which this scan found by their identity or content
// under the new folder. A freed file of that folder has no copy to be found: it follows the way its
// folder's other files went, when every one of them that could move did, to the same place, and
// the old folder is gone. A folder deleted keeps its freed files where they were.
CoreStatus Scan::follow_folder_renames() {
  if (moves_.empty()) return Unit{};
  const std::vector<std::string> freed = idx_.freed_keys();
  if (freed.empty()) return Unit{};

  // Each move names the folders it may have come with: those along the part of the path it kept.
  std::map<std::string, std::set<std::string>> folder_moves;
  std::map<std::string, std::string> moved_to;
  for (const auto& [from, to] : moves_) {
    moved_to[from] = to;
    const auto f = segments(from), t = segments(to);
    size_t i = f.size(), j = t.size();
    while (i > 1 && j > 1 && f[i - 1] == t[j - 1]) {
      --i;
      --j;
      folder_moves[joined(f, i)].insert(joined(t, j));
    }
  }
  std::map<std::string, std::optional<std::string>> verdicts;  // old folder -> new folder, once checked
  auto destination = [&](const std::string& old_folder) -> CoreResult<std::optional<std::string>> {
    if (auto v = verdicts.find(old_folder); v != verdicts.end()) return v->second;
    std::optional<std::string> to;
    const auto& candidates = folder_moves[old_folder];
    if (candidates.size() == 1 && old_folder.size() > prefix_.size()) {
      to = *candidates.begin();
      NV_TRY(bool still_there, entry_exists(root_, old_folder));
      bool all_moved = !still_there;
      for (const std::string& k : idx_.movable_keys_under(old_folder + "/")) {
        auto it = moved_to.find(k);
        if (!all_moved || it == moved_to.end() || it->second != *to + k.substr(old_folder.size())) all_moved = false;
      }
      if (!all_moved) to.reset();
    }
    verdicts[old_folder] = to;
    return to;
  };

  for (const std::string& key : freed) {
    // The deepest folder of the file that went somewhere as a whole.
    const auto segs = segments(key);
    std::optional<std::string> new_key;
    for (size_t depth = segs.size() - 1; depth > 0 && !new_key; --depth) {
      const std::string old_folder = joined(segs, depth);
      if (!folder_moves.count(old_folder)) continue;
      NV_TRY(std::optional<std::string> to, destination(old_folder));
      if (to) new_key = *to + key.substr(old_folder.size());
    }
    if (!new_key) continue;
    NV_TRY(std::optional<LocalFile> row, idx_.get(key));
    NV_TRY(std::optional<LocalFile> taken, idx_.get(*new_key));
    if (!row || taken || row->pin_state != PinState::Evicted || !row->file_id) continue;
    NV_TRY(bool occupied, entry_exists(root_, *new_key));
    if (occupied) continue;
    LocalFile moved = *row;
    moved.local_path = *new_key;
    moved.sync_state = SyncState::PendingUpload;  // until the move is sent, like any move
    moved.updated_at = now_unix_secs();
    const std::string rel = new_key->substr(prefix_.size());
    NV_TRY(std::string payload, move_payload(*moved.file_id, key, space_));
    std::vector<IndexWrite> unit;
    unit.push_back(IndexWrite::remove(key));
    unit.push_back(IndexWrite::upsert(std::move(moved)));
    unit.push_back(IndexWrite::enqueue("move", *new_key, "/" + rel, std::move(payload)));
    NV_TRY_VOID(write_unit(unit));
    idx_.note_move_queued(*new_key);
    count(&ScanReport::modified_files);
    count(&ScanReport::queued);
  }
  return Unit{};
}

// ---- for the final pass ----

// Where else the identity (device, inode number, birth time) of the gone row's file stands now: a
// copy found this scan under another name, or a row of another name that recorded it and whose
// copy the walk found unchanged. What that copy's row says decides: kept aside as a conflict, or
// holding content the server has not received yet, or synchronised.
CoreResult<Scan::Holder> Scan::identity_holder(const LocalFile& gone) {
  if (!knows_identity(gone)) return Holder::None;
  const FileStamp identity = recorded_stamp(gone);
  Holder best = Holder::None;
  auto consider = [&](const LocalFile& r) {
    if (r.space_id != space_ || r.local_path == gone.local_path) return;
    const Holder h = r.sync_state == SyncState::Conflict ? Holder::KeptAside
                     : r.sync_state == SyncState::Idle   ? Holder::Synchronised
                                                         : Holder::Unsent;
    best = std::max(best, h);
  };
  for (const auto& [stamp, key] : holders_) {
    if (!same_file_identity(identity, stamp)) continue;
    NV_TRY(std::optional<LocalFile> r, idx_.get(key));
    if (r) consider(*r);
  }
  for (const std::string& key : idx_.identity_keys(identity)) {
    const SnapshotRow* snap = idx_.snapshot_row(key);
    if (!snap || !snap->seen) continue;
    NV_TRY(std::optional<LocalFile> r, idx_.get(key));
    if (r && same_file_identity(*r, identity)) consider(*r);
  }
  return best;
}

}  // namespace norvane::core::scan_detail
