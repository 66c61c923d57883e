/*
 * Decides whether a local file still matches the copy recorded in its index row, cheaply from
 * metadata or by hashing it again. file_stamp_of turns statx output into a FileStamp, record_stamp
 * stores one in a LocalFile row, and recorded_stamp reads it back. stamp_proves_unchanged compares
 * a fresh stamp with the recorded one. copy_proven_clean tries that comparison first and falls
 * back to hashing.
 */
#include "norvane/core/copy_proof.hpp"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <limits>

#include "norvane/core/fs.hpp"

namespace norvane::core {

namespace {

// Computes seconds × 10^9 plus nanoseconds (e.g. 2 s, 5 ns gives 2000000005), or nullopt on
// overflow so that the value counts as unknown.
std::optional<int64_t> nanoseconds(const struct statx_timestamp& t) {
  int64_t ns = 0;
  if (__builtin_mul_overflow(static_cast<int64_t>(t.tv_sec), int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<int64_t>(t.tv_nsec), &ns))
    return std::nullopt;
  return ns;
}

// Equal, or unknown on one side.
bool agree(const std::optional<int64_t>& a, const std::optional<int64_t>& b) { return !a || !b || *a == *b; }

}  // namespace

// Does not follow links and also asks for the birth time; returns 0 or the errno.
int stat_entry(int dir_fd, const char* path, struct statx& out) {
  return ::statx(dir_fd, path, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &out) == 0
             ? 0
             : errno;
}

FileStamp file_stamp_of(const struct statx& stx) {
  FileStamp s;
  s.size = static_cast<int64_t>(stx.stx_size);
  // A negative mtime is clamped to 0.
  s.mtime_secs = stx.stx_mtime.tv_sec < 0 ? 0 : static_cast<int64_t>(stx.stx_mtime.tv_sec);
  // Inode and device numbers are kept as their 64-bit pattern (SQLite integers are signed).
  s.inode = static_cast<int64_t>(stx.stx_ino);
  s.ctime_ns = nanoseconds(stx.stx_ctime);
  s.device = static_cast<int64_t>(static_cast<uint64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor)));
  // Set only when the kernel reports a birth time; otherwise birth_ns keeps its default.
  if (stx.stx_mask & STATX_BTIME) s.birth_ns = nanoseconds(stx.stx_btime);
  return s;
}

CoreResult<FileStamp> read_file_stamp(const std::filesystem::path& path) {
  struct statx stx {};
  int e = fs::injected_fault(fs::FsOp::Stat, path);
  if (e == 0) e = stat_entry(AT_FDCWD, path.c_str(), stx);
  if (e != 0) return err(CoreError::io_errno(e));
  return file_stamp_of(stx);
}

void record_stamp(LocalFile& row, const FileStamp& stamp) {
  row.mtime = stamp.mtime_secs;
  row.inode = stamp.inode;
  row.ctime_ns = stamp.ctime_ns;
  row.device = stamp.device;
  row.birth_ns = stamp.birth_ns;
}

// Size comes from size_bytes, which record_stamp does not write.
FileStamp recorded_stamp(const LocalFile& row) {
  return FileStamp{row.size_bytes, row.mtime, row.inode, row.ctime_ns, row.device, row.birth_ns};
}

// Proof needs equal size and mtime, a recorded and equal inode and ctime, a device and birth time
// that agree, and an mtime strictly older than recorded_at minus kStampSafetySecs. With
// recorded_at 1000, mtime must be below 1000 − kStampSafetySecs, so a file modified near the time
// of the record is not trusted from whole-second mtimes.
bool stamp_proves_unchanged(const FileStamp& recorded, int64_t recorded_at, const FileStamp& now) {
  if (recorded.size != now.size || recorded.mtime_secs != now.mtime_secs) return false;
  if (!recorded.inode || !recorded.ctime_ns || recorded.inode != now.inode || recorded.ctime_ns != now.ctime_ns)
    return false;
  if (!agree(recorded.device, now.device) || !agree(recorded.birth_ns, now.birth_ns)) return false;
  // Written so that extreme stored values cannot overflow.
  return recorded_at > std::numeric_limits<int64_t>::min() + kStampSafetySecs &&
         recorded.mtime_secs < recorded_at - kStampSafetySecs;
}

// A row without a recorded hash never counts as proven.
bool stamp_proves_unchanged(const LocalFile& row, const FileStamp& now) {
  return row.sha256.has_value() && stamp_proves_unchanged(recorded_stamp(row), row.updated_at, now);
}

// Unlike agree, an unknown device, inode or birth time here means not the same file.
bool same_file_identity(const FileStamp& recorded, const FileStamp& now) {
  return recorded.device && recorded.inode && recorded.birth_ns && recorded.device == now.device &&
         recorded.inode == now.inode && recorded.birth_ns == now.birth_ns;
}

bool same_file_identity(const LocalFile& row, const FileStamp& now) {
  return same_file_identity(recorded_stamp(row), now);
}

// Hashing is skipped when the stamp already proves the file unchanged, or when there is no
// recorded hash to compare against. Hasher errors propagate, and a file that changed while it was
// read is not clean.
CoreResult<bool> copy_proven_clean(const LocalFile& row, const std::filesystem::path& path, const FileStamp& now,
                                   const FileHasher& hasher) {
  if (stamp_proves_unchanged(row, now)) return true;
  if (!row.sha256) return false;
  NV_TRY(FileDigest digest, hasher(path));
  return !digest.changed_while_read && digest.sha256 == *row.sha256;
}

}  // namespace norvane::core
