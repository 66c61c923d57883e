#pragma once
// Whether a local copy is proven to hold the content its index row recorded: the one rule the
// scanner (is there a local change to upload?) and the pull (may this copy be replaced?) share.
//
// Modification times are kept in whole seconds. An equal size and modification time prove
// nothing when the row was recorded within the same second as that modification time: an edit of
// the same size saved later in that second keeps both. The stamp proves the content only when the
// modification time lies safely before the recording (`updated_at`); otherwise the file is hashed.
// The margin covers the file system's clock running a tick behind the system clock.
#include <cstdint>
#include <filesystem>

#include "norvane/core/error.hpp"
#include "norvane/core/hashing.hpp"
#include "norvane/core/index.hpp"

namespace norvane::core {

// Seconds by which a modification time must precede the row's recording for the stamp to count.
inline constexpr int64_t kStampSafetySecs = 1;

// True when the size and modification time recorded at `recorded_at` prove that a copy of
// `size` bytes last modified at `mtime_secs` is unchanged since.
bool stamp_proves_unchanged(int64_t recorded_size, int64_t recorded_mtime, int64_t recorded_at, int64_t size,
                            int64_t mtime_secs);
// The same for an index row: its digest, size, modification time and recording time.
bool stamp_proves_unchanged(const LocalFile& row, int64_t size, int64_t mtime_secs);

// The whole rule for a regular file at `path` whose metadata gave `size` and `mtime_secs`: proven
// by the stamp, or else hashed through `hasher` and equal to the row's digest (a file that moved
// while it was read proves nothing). A row without a digest proves nothing. A failure to read the
// file is returned, so no caller takes an unreadable copy for a clean one.
CoreResult<bool> copy_proven_clean(const LocalFile& row, const std::filesystem::path& path, int64_t size,
                                   int64_t mtime_secs, const FileHasher& hasher);

}  // namespace norvane::core
