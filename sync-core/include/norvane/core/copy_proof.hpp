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
// inode number and change time, read by the same metadata read; a rename, a new file or any write
// changes one of them, and no user can set a change time. A row without them proves nothing.
//
// Which file a copy is, is a separate question (a copy found under a new name: the row's file,
// moved?). An inode number alone does not answer it: file systems hand a freed number to the next
// file created (ext4 gives the lowest free one of its group), so the file saved just after a
// delete often gets the deleted file's number. The copy is the row's file only when the device,
// the inode number and the birth time (statx's STATX_BTIME: ext4, btrfs, xfs, tmpfs) are all
// recorded and all the same. Where the file system gives no birth time, nothing is proven by
// identity; the content still proves a move, unless the file is empty: every empty file has the
// same digest, so an empty file's content says nothing about which file it is.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "norvane/core/error.hpp"
#include "norvane/core/hashing.hpp"
#include "norvane/core/index.hpp"

namespace norvane::core {

// Seconds by which a modification time must precede the row's recording for the stamp to count.
inline constexpr int64_t kStampSafetySecs = 1;

// The SHA-256 of no bytes, the digest of every empty file: an equal digest proves nothing then.
inline constexpr std::string_view kEmptyContentSha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// What one metadata read of a file says about the copy on disk.
struct FileStamp {
  int64_t size = 0;
  int64_t mtime_secs = 0;  // whole seconds, 0 before 1970
  std::optional<int64_t> inode;
  std::optional<int64_t> ctime_ns;  // unset when it does not fit in 64-bit nanoseconds
  std::optional<int64_t> device;    // the file system's device number, as its 64-bit pattern
  std::optional<int64_t> birth_ns;  // creation time; unset where the file system keeps none
};

// The one metadata read every stamp comes from: statx of the entry itself (a link is not
// followed) asking for the basic fields and the birth time, at the cost of a plain stat. 0, or the
// errno of the failure.
int stat_entry(int dir_fd, const char* path, struct statx& out);
FileStamp file_stamp_of(const struct statx& stx);
// The stamp of the entry at `path` (a link is not followed); an unreadable entry is an Io error.
CoreResult<FileStamp> read_file_stamp(const std::filesystem::path& path);

// Writes into `row` the modification time and identity of the stamp; the size is the caller's
// (the digest's, read with the content).
void record_stamp(LocalFile& row, const FileStamp& stamp);
// What `row` recorded of its copy, as a stamp.
FileStamp recorded_stamp(const LocalFile& row);

// True when the size, modification time and identity of `recorded`, written at `recorded_at`,
// prove that the copy `now` describes is unchanged since: the same inode and change time (an
// unknown one proves nothing), and no other device or birth time where both sides know them.
bool stamp_proves_unchanged(const FileStamp& recorded, int64_t recorded_at, const FileStamp& now);
// The same for an index row: its digest, size, modification time, identity and recording time.
bool stamp_proves_unchanged(const LocalFile& row, const FileStamp& now);

// True when the copy `now` is, by its identity, the very file whose copy `recorded` described:
// the same device, inode number and birth time, each known on both sides. Its content may have
// changed since.
bool same_file_identity(const FileStamp& recorded, const FileStamp& now);
bool same_file_identity(const LocalFile& row, const FileStamp& now);

// The whole rule for a regular file at `path` whose metadata gave `now`: proven by the stamp, or
// else hashed through `hasher` and equal to the row's digest (a file that moved while it was read
// proves nothing). A row without a digest proves nothing. A failure to read the file is returned,
// so no caller takes an unreadable copy for a clean one.
CoreResult<bool> copy_proven_clean(const LocalFile& row, const std::filesystem::path& path, const FileStamp& now,
                                   const FileHasher& hasher);

}  // namespace norvane::core
