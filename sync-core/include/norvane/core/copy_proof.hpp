#pragma once
// Whether a local copy is proven to hold the content its index row recorded: the one rule the
// scanner (is there a local change to upload?) and the pull (may this copy be replaced?) share.
//
// Modification times are kept in whole seconds. An equal size and modification time prove
// nothing when the row was recorded within the same second as that modification time: an edit of
// the same size saved later in that second keeps both. The stamp proves the content only when the
// modification time lies safely before the recording (`updated_at`); otherwise the file is hashed.
// The margin covers the file system's clock running a tick behind the system clock.
//
// Size and time alone do not tell one file from another: two files of the same size modified in
// the same second and swapped by renames (or one renamed over the other) each show the other's
// stamp, since a rename keeps the modification time. The row therefore also records the copy's
// inode number and change time, read by the same stat; a rename, a new file or any write changes
// one of them, and no user can set a change time. A row without them proves nothing.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "norvane/core/error.hpp"
#include "norvane/core/hashing.hpp"
#include "norvane/core/index.hpp"

namespace norvane::core {

// Seconds by which a modification time must precede the row's recording for the stamp to count.
inline constexpr int64_t kStampSafetySecs = 1;

// What one metadata read of a file says about the copy on disk.
struct FileStamp {
  int64_t size = 0;
  int64_t mtime_secs = 0;  // whole seconds, 0 before 1970
  std::optional<int64_t> inode;
  std::optional<int64_t> ctime_ns;  // unset when it does not fit in 64-bit nanoseconds
};

FileStamp file_stamp_of(const struct stat& st);

// Writes into `row` the modification time and identity of the stamp; the size is the caller's
// (the digest's, read with the content).
void record_stamp(LocalFile& row, const FileStamp& stamp);

// True when the size, modification time and identity recorded at `recorded_at` prove that the
// copy `now` describes is unchanged since. An unknown identity proves nothing.
bool stamp_proves_unchanged(int64_t recorded_size, int64_t recorded_mtime, int64_t recorded_at,
                            const std::optional<int64_t>& recorded_inode,
                            const std::optional<int64_t>& recorded_ctime_ns, const FileStamp& now);
// The same for an index row: its digest, size, modification time, identity and recording time.
bool stamp_proves_unchanged(const LocalFile& row, const FileStamp& now);

// The whole rule for a regular file at `path` whose metadata gave `now`: proven by the stamp, or
// else hashed through `hasher` and equal to the row's digest (a file that moved while it was read
// proves nothing). A row without a digest proves nothing. A failure to read the file is returned,
// so no caller takes an unreadable copy for a clean one.
CoreResult<bool> copy_proven_clean(const LocalFile& row, const std::filesystem::path& path, const FileStamp& now,
                                   const FileHasher& hasher);

}  // namespace norvane::core
