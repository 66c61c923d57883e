/*
 * Writes a file so that readers see either the old content or all of the new. The bytes go to an
 * exclusively created temporary beside the target and are flushed with fsync and closed. The
 * temporary is then renamed over the target, or next to it without replacing it, and the folder is
 * flushed so the rename itself survives a crash. AtomicFile owns the temporary until place
 * succeeds; discard, and a move-assignment over a live object, remove it. Each system call is
 * preceded by injected_fault, so tests can fail any open, write, fsync, rename or unlink.
 */
#include "norvane/core/atomic_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace norvane::core::fs {
namespace {

CoreError io(int e) { return CoreError::io_errno(e); }

int unlink_entry(const stdfs::path& p) {
  if (int e = injected_fault(FsOp::Unlink, p)) return e;
  return ::unlink(p.c_str()) == 0 ? 0 : errno;
}

// O_EXCL and O_NOFOLLOW: an existing file or a link at the temporary's path is never opened. An
// injected fault is reported through errno, the same way a real failure is.
int open_exclusive(const stdfs::path& p, mode_t mode) {
  if (int e = injected_fault(FsOp::Open, p)) {
    errno = e;
    return -1;
  }
  return ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

}  // namespace

stdfs::path AtomicFile::tmp_beside(const stdfs::path& target) {
  stdfs::path tmp = target;
  tmp += ".tmp";
  return tmp;
}

CoreResult<AtomicFile> AtomicFile::create(stdfs::path temp, mode_t mode) {
  UniqueFd fd(open_exclusive(temp, mode));
  // A temporary left behind (by a crash, say) is removed and creation is tried once more; a second
  // EEXIST, or any other failure, ends in an error.
  if (!fd.valid() && errno == EEXIST) {
    if (int e = unlink_entry(temp); e != 0 && !is_not_found_errno(e)) return err(io(e));
    fd.reset(open_exclusive(temp, mode));
  }
  if (!fd.valid()) return err(io(errno));
  AtomicFile out(std::move(temp), std::move(fd));
  // The creation mode is cut by the umask; the file gets exactly `mode`.
  if (::fchmod(out.fd_.get(), mode) != 0) return err(io(errno));
  return out;
}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : path_(std::move(o.path_)), fd_(std::move(o.fd_)), owned_(std::exchange(o.owned_, false)) {}

// The object's own temporary is removed first; after the move, `o` no longer owns a file, so its
// destruction removes nothing.
AtomicFile& AtomicFile::operator=(AtomicFile&& o) noexcept {
  if (this != &o) {
    discard();
    path_ = std::move(o.path_);
    fd_ = std::move(o.fd_);
    owned_ = std::exchange(o.owned_, false);
  }
  return *this;
}

CoreStatus AtomicFile::write(std::string_view bytes) {
  if (!fd_.valid()) return err(io(EBADF));
  if (int e = injected_fault(FsOp::Write, path_)) return err(io(e));
  if (int e = write_all(fd_.get(), bytes)) return err(io(e));
  return Unit{};
}

// fsync is retried after a signal; close_checked then reports a write error the kernel deferred
// until close.
CoreStatus AtomicFile::sync_and_close() {
  if (!fd_.valid()) return err(io(EBADF));
  if (int e = injected_fault(FsOp::Fsync, path_)) return err(io(e));
  while (::fsync(fd_.get()) != 0) {
    if (errno != EINTR) return err(io(errno));
  }
  if (int e = fd_.close_checked()) return err(io(e));
  return Unit{};
}

CoreStatus AtomicFile::place(const stdfs::path& target, Placement how) {
  // Once the file has been placed or discarded, owned_ is false, so placing it again fails with
  // ENOENT.
  if (!owned_) return err(io(ENOENT));
  if (fd_.valid()) {
    // Placing unflushed content could leave an empty file after a crash.
    NV_TRY_VOID(sync_and_close());
  }
  if (how == Placement::NoReplace) {
    NV_TRY_VOID(rename_no_replace(path_, target));
  } else {
    if (int e = injected_fault(FsOp::Rename, target)) return err(io(e));
    if (::rename(path_.c_str(), target.c_str()) != 0) return err(io(errno));
  }
  // Ownership ends only after a successful rename; on failure the temporary is still owned and
  // discard can remove it.
  owned_ = false;
  return Unit{};
}

void AtomicFile::discard() {
  fd_.reset();
  if (owned_) {
    (void)unlink_entry(path_);
    owned_ = false;
  }
}

// An empty folder (the parent of a bare file name) means the current folder. An fsync that answers
// EINVAL means the file system cannot sync this folder, which is taken as done.
CoreStatus flush_folder(const stdfs::path& dir) {
  const stdfs::path d = dir.empty() ? stdfs::path(".") : dir;
  if (int e = injected_fault(FsOp::Fsync, d)) return err(io(e));
  UniqueFd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return err(io(errno));
  while (::fsync(fd.get()) != 0) {
    if (errno == EINTR) continue;
    if (errno == EINVAL) break;
    return err(io(errno));
  }
  return Unit{};
}

CoreStatus rename_no_replace(const stdfs::path& from, const stdfs::path& to) {
  if (int e = injected_fault(FsOp::Rename, to)) return err(io(e));
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Unit{};
  const int e = errno;
  // EINVAL or ENOSYS mean the kernel or the file system lacks RENAME_NOREPLACE; any other errno,
  // EEXIST included, is the answer.
  if (e != EINVAL && e != ENOSYS) return err(io(e));
  // A file system without the flag: look once more right before the plain rename.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return err(io(EEXIST));
  if (!is_not_found_errno(errno)) return err(io(errno));
  if (::rename(from.c_str(), to.c_str()) != 0) return err(io(errno));
  return Unit{};
}

// For "cfg.json" the bytes go to "cfg.json.tmp", are flushed and closed, replace "cfg.json", and
// then the folder holding it is flushed.
CoreStatus write_file_atomic(const stdfs::path& p, std::string_view bytes, mode_t mode) {
  NV_TRY(AtomicFile file, AtomicFile::create(AtomicFile::tmp_beside(p), mode));
  NV_TRY_VOID(file.write(bytes));
  NV_TRY_VOID(file.sync_and_close());
  NV_TRY_VOID(file.place(p));
  return flush_folder(p.parent_path());
}

}  // namespace norvane::core::fs
