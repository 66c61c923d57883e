#include "norvane/core/copy_proof.hpp"

#include <limits>

namespace norvane::core {

FileStamp file_stamp_of(const struct stat& st) {
  FileStamp s;
  s.size = static_cast<int64_t>(st.st_size);
  s.mtime_secs = st.st_mtim.tv_sec < 0 ? 0 : static_cast<int64_t>(st.st_mtim.tv_sec);
  // Inode numbers are kept as their 64-bit pattern (SQLite integers are signed).
  s.inode = static_cast<int64_t>(static_cast<uint64_t>(st.st_ino));
  int64_t ns = 0;
  if (!__builtin_mul_overflow(static_cast<int64_t>(st.st_ctim.tv_sec), int64_t{1'000'000'000}, &ns) &&
      !__builtin_add_overflow(ns, static_cast<int64_t>(st.st_ctim.tv_nsec), &ns))
    s.ctime_ns = ns;
  return s;
}

void record_stamp(LocalFile& row, const FileStamp& stamp) {
  row.mtime = stamp.mtime_secs;
  row.inode = stamp.inode;
  row.ctime_ns = stamp.ctime_ns;
}

bool stamp_proves_unchanged(int64_t recorded_size, int64_t recorded_mtime, int64_t recorded_at,
                            const std::optional<int64_t>& recorded_inode,
                            const std::optional<int64_t>& recorded_ctime_ns, const FileStamp& now) {
  if (recorded_size != now.size || recorded_mtime != now.mtime_secs) return false;
  if (!recorded_inode || !recorded_ctime_ns || recorded_inode != now.inode || recorded_ctime_ns != now.ctime_ns)
    return false;
  // Written so that extreme stored values cannot overflow.
  return recorded_at > std::numeric_limits<int64_t>::min() + kStampSafetySecs &&
         recorded_mtime < recorded_at - kStampSafetySecs;
}

bool stamp_proves_unchanged(const LocalFile& row, const FileStamp& now) {
  return row.sha256.has_value() &&
         stamp_proves_unchanged(row.size_bytes, row.mtime, row.updated_at, row.inode, row.ctime_ns, now);
}

CoreResult<bool> copy_proven_clean(const LocalFile& row, const std::filesystem::path& path, const FileStamp& now,
                                   const FileHasher& hasher) {
  if (stamp_proves_unchanged(row, now)) return true;
  if (!row.sha256) return false;
  NV_TRY(FileDigest digest, hasher(path));
  return !digest.changed_while_read && digest.sha256 == *row.sha256;
}

}  // namespace norvane::core
