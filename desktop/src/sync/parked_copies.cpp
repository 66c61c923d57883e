// Copies a stopped pull parked. A ring of remote moves (a swap, a rotation) is untied by renaming
// one copy to a parking name beside it ("x.txt.nv-move", then "-2"…) and then moving its row there;
// a pull killed between the two leaves the copy under the parking name while its row still names
// the empty old place. Such a copy is settled before anything else reads the space's folder, at
// the start of each pull (before its reconciliation) and of each push (before its scan): its row
// follows it, and the pull then ends the parking as it ends any other.
#include "norvane/sync/parked_copies.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "norvane/core/clock.hpp"
#include "norvane/core/copy_proof.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/core/index.hpp"
#include "norvane/core/paths.hpp"
#include "norvane/core/unique_fd.hpp"
#include "pull_internal.hpp"

namespace norvane::sync {

namespace stdfs = std::filesystem;
namespace corefs = core::fs;
using core::LocalFile;
using core::PinState;
using core::SyncState;

bool parking_name(std::string_view key) {
  const size_t at = key.rfind(kParkingSuffix);
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view rest = key.substr(at + kParkingSuffix.size());
  return rest.empty() || (rest.size() > 1 && rest[0] == '-' && rest.find_first_not_of("0123456789", 1) == rest.npos);
}

// The `n`th parking name of `key` (from 1).
std::string parking_key(std::string_view key, int n) {
  std::string out(key);
  out += kParkingSuffix;
  if (n > 1) {
    out += '-';
    out += std::to_string(n);
  }
  return out;
}

namespace {

// Adds to `out` the keys under `key` (a folder open as `dir_fd`) whose names are parking names,
// by one listing of each folder below it: names only, nothing is read of the files, and no link is
// followed. A folder that cannot be listed is passed over.
void collect_parking_keys(int dir_fd, const std::string& key, std::vector<std::string>& out) {
  DIR* listing = ::fdopendir(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!listing) return;
  std::vector<std::string> folders;
  while (const dirent* ent = ::readdir(listing)) {
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    if (ent->d_type == DT_DIR) {
      folders.emplace_back(name);
    } else if (ent->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir_fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        folders.emplace_back(name);
      else if (parking_name(name))
        out.push_back(key + "/" + std::string(name));
    } else if (parking_name(name)) {
      out.push_back(key + "/" + std::string(name));
    }
  }
  ::closedir(listing);
  for (const std::string& folder : folders) {
    core::UniqueFd fd(::openat(dir_fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) collect_parking_keys(fd.get(), key + "/" + folder, out);
  }
}

// Rows a parking moves with their copy: those the reconciliation moves (a conflict's copy never
// moves) that may have one.
bool parked_with_a_copy(const LocalFile& row) {
  switch (row.sync_state) {
    case SyncState::Idle:
    case SyncState::PendingDownload:
    case SyncState::Downloading:
    case SyncState::Error: return row.file_id.has_value() && row.pin_state != PinState::Evicted;
    default: return false;
  }
}

}  // namespace

core::CoreResult<size_t> settle_parked_copies(core::Connection& db, const stdfs::path& sync_root,
                                              const std::string& space_folder, std::string_view space_id) {
  // The names are looked for first, by one walk of the folder's names: nearly always there are
  // none, and nothing of the index is read.
  std::vector<std::string> parked_keys;
  auto folder = core::confined_join(sync_root, space_folder);
  if (!folder.ok() || corefs::injected_fault(corefs::FsOp::Open, folder.value()) != 0) return size_t{0};
  core::UniqueFd fd(::open(folder.value().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return size_t{0};
  collect_parking_keys(fd.get(), space_folder, parked_keys);
  fd.reset();

  size_t settled = 0;
  for (const std::string& parked : parked_keys) {
    const std::string own_key = parked.substr(0, parked.rfind(kParkingSuffix));
    NV_TRY(std::optional<LocalFile> row, core::get_local_file(db, own_key));
    if (!row || row->space_id != space_id || !parked_with_a_copy(*row)) continue;
    const std::optional<struct statx> st = lstat_of(core::local_abs_path(sync_root, parked));
    if (!st || !S_ISREG(st->stx_mode) || !core::same_file_identity(*row, core::file_stamp_of(*st))) continue;
    // The row's own name holds nothing, and no row has the parking name: anything else is not
    // what a stopped parking leaves.
    auto at = core::confined_join(sync_root, parked);
    auto own = core::confined_join(sync_root, own_key);
    if (!at.ok() || !own.ok()) continue;
    NV_TRY(std::optional<corefs::FileMeta> own_copy, corefs::lstat_meta(own.value()));
    NV_TRY(std::optional<LocalFile> parked_row, core::get_local_file(db, parked));
    if (own_copy || parked_row) continue;
    LocalFile next = *row;
    next.local_path = parked;
    next.updated_at = core::now_unix_secs();
    NV_TRY(core::Transaction tx, core::Transaction::begin(db));
    NV_TRY_VOID(core::upsert_local_file(db, next));
    NV_TRY(bool gone, core::delete_local_file(db, own_key));
    (void)gone;
    NV_TRY_VOID(tx.commit());
    ++settled;
  }
  return settled;
}

}  // namespace norvane::sync
