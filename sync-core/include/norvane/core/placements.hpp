#pragma once
// Versions under way: what this client is about to put in place, recorded before the step that
// puts it there and removed with the row's write that follows. A kill between the two leaves the
// record, and the next cycle settles it, so a copy that is exactly a version this client placed
// (a download renamed into place) or sent (an upload the server completed) is taken for what it
// is instead of being compared with the version the row still names: otherwise it turns into a
// conflict that never clears, or a file the colleague deleted comes back as a new one.
//
// A record is written with a deferred flush: a kill of the process never loses a committed
// write in WAL mode, but a power cut can lose the record while the step it announced stands. A
// download's rename is flushed with its folder before the record reaches the disk, and an
// upload's completion is the server's. The copy or the upload is then met as if nothing had been
// recorded: a copy still holding the server's current version is offered back to it and found
// there ("noop"), but one the server has moved on from or deleted meanwhile becomes a conflict or
// is sent again as a new file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvane/core/error.hpp"
#include "norvane/core/hashing.hpp"
#include "norvane/core/index.hpp"
#include "norvane/core/sqlite.hpp"

namespace norvane::core {

enum class PlacementKind { Download, Upload };

struct Placement {
  std::string local_path;
  PlacementKind kind = PlacementKind::Download;
  std::string space_id;
  std::string file_id;  // the server file the version belongs to
  std::optional<std::string> folder_id;
  int64_t version = 0;
  std::string sha256;
  std::optional<std::string> etag;
  int64_t size_bytes = 0;
  bool operator==(const Placement&) const = default;
};

// Records (or replaces) the placement of its key, committed at once with a deferred flush.
CoreStatus record_placement(Connection& conn, const Placement& p);
// The placement of a key, or unset.
CoreResult<std::optional<Placement>> get_placement(Connection& conn, std::string_view local_path);
// Removing an absent key is no error. Callers put it in the transaction of the row's write.
CoreStatus delete_placement(Connection& conn, std::string_view local_path);
// Every placement of one kind in a space, in byte order of the key.
CoreResult<std::vector<Placement>> space_placements(Connection& conn, std::string_view space_id, PlacementKind kind);

// The row a settled placement stands for: `existing` (or a new row of the key) with the server
// identity, version and digest of the placement, synchronised. The copy's identity is left
// unknown, so the scanner reads it once before trusting its stamp.
LocalFile placed_row(const Placement& p, const std::optional<LocalFile>& existing, int64_t mtime_secs);

// The row of a copy that stands from now on for a new file of the user's at its key, the server
// file it stood against being gone from that name: no server identity (file id, folder id, etag,
// version 0), waiting for its upload with no error, no longer freed (its copy is here), and no
// digest, so that the next scan reads the copy and queues its upload as a new server file.
LocalFile new_file_row(LocalFile row);

// One row holds one server file. Once the file `file_id` is in place at `key` (downloaded, or a
// copy there taken for it), a conflict row of the space that still names it under another key (a
// copy kept aside by a move, or by an upload the server refused, or a file found at a freed
// name, while the server file went to this place) stands for it no more: with its copy there (a
// regular file), it is the user's new file at its own name (`new_file_row`); without one, it
// only gives up the server identity (no file id, folder id or etag, version 0, its state kept),
// and the pull drops it as a conflict whose copy is gone. Rows of other states need nothing: one
// waiting for its upload keeps the download away, and a settled one (idle, waiting for the
// server's content, in error, evicted) is moved to the file's place by the pull's
// reconciliation, or, once a row holds the file there, goes as a remote deletion takes a copy.
// Callers put it in the transaction of the row's write at `key`.
CoreStatus release_file_id_elsewhere(Connection& conn, const std::filesystem::path& sync_root,
                                     std::string_view space_id, std::string_view file_id, std::string_view key);

// Settles the download placements of a space left by a kill between a rename and the row's write:
// the copy at the key holding exactly the recorded digest gets the row the download would have
// written, and the server file's id is released elsewhere as the download would have released it;
// any other (gone, edited, never renamed) only loses the record, and the row says what it said. A
// row waiting for an upload is never overwritten. A copy that cannot be read keeps its record for
// the next cycle. Answers how many rows were written.
CoreResult<size_t> settle_download_placements(Connection& conn, const std::filesystem::path& sync_root,
                                              std::string_view space_id, const FileHasher& hasher);

}  // namespace norvane::core
