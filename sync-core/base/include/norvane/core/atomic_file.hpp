#pragma once
// Atomic placement: a file that replaces another (or appears under a name) is written beside it
// under a temporary name, flushed, and renamed into place, so a reader or a crash sees the old
// content or the new, never a part. The temporary is created exclusively and never through a
// link, with exactly the mode asked for, and removed on every path that does not place it.
//
// Every step consults the file-system fault seam of fs.hpp (Open, Write, Fsync, Rename, Unlink),
// so tests can make any of them fail.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "norvane/core/error.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/core/unique_fd.hpp"

namespace norvane::core::fs {

enum class Placement {
  Replace,    // rename over whatever is at the target
  NoReplace,  // fail with EEXIST when anything is at the target, checked atomically where the
              // file system allows it
};

// A temporary file being written beside its target. Move-only; dropping it before `place`
// succeeded removes the temporary.
class AtomicFile {
 public:
  // Creates `temp` exclusively with O_NOFOLLOW and gives it exactly `mode`, whatever the umask.
  // An entry already at that name (left by a crash, or planted) is removed and the creation tried
  // once more: unlink takes away a link itself, never what it points to, and something appearing
  // at the name again fails the call (EEXIST) instead of being written through.
  static CoreResult<AtomicFile> create(stdfs::path temp, mode_t mode = kPrivateFileMode);

  // The temporary name of the per-user files: "<target>.tmp" in the same folder.
  static stdfs::path tmp_beside(const stdfs::path& target);

  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&& o) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile() { discard(); }

  const stdfs::path& path() const { return path_; }
  // True while the temporary exists and is owned here (created, not yet placed or discarded).
  bool owned() const { return owned_; }

  // Appends all of `bytes` (short writes and EINTR retried; a write that writes nothing is EIO).
  CoreStatus write(std::string_view bytes);
  // Flushes the content to the disk and closes the descriptor, reporting a deferred write error.
  // Call before `place`: nothing may replace a file before its content is durable. The
  // temporary stays owned and can still be read (size and digest checks) before it is placed.
  CoreStatus sync_and_close();
  // Renames the temporary to `target` (same folder). On success the temporary is no longer
  // owned; the folder is not flushed here (see `flush_folder`). With NoReplace, an entry at the
  // target fails with os_errno EEXIST and the temporary stays owned.
  CoreStatus place(const stdfs::path& target, Placement how = Placement::Replace);
  // Removes the temporary now when it is still owned (a failed removal is ignored: the failure
  // that led here is the one to report).
  void discard();

 private:
  AtomicFile(stdfs::path p, UniqueFd fd) : path_(std::move(p)), fd_(std::move(fd)), owned_(true) {}
  stdfs::path path_;
  UniqueFd fd_;
  bool owned_ = false;
};

// Flushes `dir` so that a rename or removal inside it survives a crash. A file system that cannot
// flush a folder (EINVAL) counts as success: the data itself is already flushed.
CoreStatus flush_folder(const stdfs::path& dir);

// rename(2) that never replaces: atomic with RENAME_NOREPLACE, and on a file system without that
// flag a look right before the plain rename. An entry at `to` fails with os_errno EEXIST.
CoreStatus rename_no_replace(const stdfs::path& from, const stdfs::path& to);

// The per-user file writer: replaces `p` with `bytes` through "<p>.tmp" (AtomicFile::tmp_beside)
// with exactly `mode`, flushed, renamed over `p`, then the folder flushed. On failure `p` is
// unchanged and the temporary is removed.
CoreStatus write_file_atomic(const stdfs::path& p, std::string_view bytes, mode_t mode = kPrivateFileMode);

}  // namespace norvane::core::fs
