#include "norvane/core/copy_proof.hpp"

#include <limits>

namespace norvane::core {

bool stamp_proves_unchanged(int64_t recorded_size, int64_t recorded_mtime, int64_t recorded_at, int64_t size,
                            int64_t mtime_secs) {
  if (recorded_size != size || recorded_mtime != mtime_secs) return false;
  // Written so that extreme stored values cannot overflow.
  return recorded_at > std::numeric_limits<int64_t>::min() + kStampSafetySecs &&
         recorded_mtime < recorded_at - kStampSafetySecs;
}

bool stamp_proves_unchanged(const LocalFile& row, int64_t size, int64_t mtime_secs) {
  return row.sha256.has_value() && stamp_proves_unchanged(row.size_bytes, row.mtime, row.updated_at, size, mtime_secs);
}

CoreResult<bool> copy_proven_clean(const LocalFile& row, const std::filesystem::path& path, int64_t size,
                                   int64_t mtime_secs, const FileHasher& hasher) {
  if (stamp_proves_unchanged(row, size, mtime_secs)) return true;
  if (!row.sha256) return false;
  NV_TRY(FileDigest digest, hasher(path));
  return !digest.changed_while_read && digest.sha256 == *row.sha256;
}

}  // namespace norvane::core
