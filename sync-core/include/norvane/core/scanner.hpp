#pragma once
// The folder scanner: compares one space's folder under the sync root with the index and turns
// what changed on disk into index rows and queued remote operations (upload, move, delete).
//
// One synchronous call per space, on the caller's connection; nothing is kept between calls. The
// index rows and the queued operations are the only lasting effects. While it runs, a few worker
// threads list folders and hash files ahead of the walk; the caller's thread alone uses the
// connection, and writes rows and operations in walk order.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norvane/core/error.hpp"
#include "norvane/core/hashing.hpp"
#include "norvane/core/index.hpp"
#include "norvane/core/sqlite.hpp"

namespace norvane::core {

// What a scan found and did; handed to the push cycle.
struct ScanReport {
  // One line per failure met during the walk, in the order met.
  std::vector<std::string> errors;
  // Files that passed the ignore rule and were examined (counted before any step that can fail).
  uint64_t scanned = 0;
  // Files without an index row, recorded as new.
  uint64_t new_files = 0;
  // Files whose content changed, plus files recorded as moved.
  uint64_t modified_files = 0;
  // Files found unchanged, with or without reading their content.
  uint64_t unchanged_files = 0;
  // Entries left out: links, folders whose name begins with ".", non-regular files, names that
  // are not valid UTF-8, and files excluded by the ignore rule (a skipped folder counts once).
  uint64_t ignored = 0;
  // Operations added to the queue (uploads, moves, deletes).
  uint64_t queued = 0;
  bool operator==(const ScanReport&) const = default;
};

// Scans `sync_root`/`folder` for the space `space_id`.
//
// `folder` must be a canonical relative path (non-empty, '/'-separated, no empty, "." or ".."
// segment); anything else ends the scan with InvalidConfig before anything is read or created.
// A sync root that is missing or not a folder ends it with InvalidConfig "dossier de
// synchronisation introuvable: {root}"; a scan folder that cannot be created, or that is (or lies
// below) a symbolic link, ends it with Io. Failures met during the walk become report lines.
// Each file's writes (its row and its queued operation) commit together or not at all.
CoreResult<ScanReport> scan_sync_root(Connection& conn, const std::filesystem::path& sync_root, std::string_view folder,
                                      std::string_view space_id);
// The same with the hashing seam (tests count or forbid reads). The hasher is called from the
// scan's worker threads, several at once, and must be safe for that.
CoreResult<ScanReport> scan_sync_root(Connection& conn, const std::filesystem::path& sync_root, std::string_view folder,
                                      std::string_view space_id, const FileHasher& hasher);

// The conflict of a file found at the name of a file whose content is not on this disk (freed, or
// asked back and not yet downloaded): the file is kept, and nothing goes up against the server's.
inline constexpr const char* kAbsentContentConflictText =
    "nouveau fichier à la place d'un fichier absent de ce disque (libéré ou en attente de "
    "téléchargement) : fichier local conservé, le fichier du serveur reste inchangé";

// Whether `row` is such a conflict. The identity it records is the kept file's, never its server
// file's: it proves nothing of that file.
inline bool kept_beside_absent_content(const LocalFile& row) {
  return row.sync_state == SyncState::Conflict && row.last_error == kAbsentContentConflictText;
}

// The sentence (shown behind "configuration invalide: ") that fails a space whose folder holds
// files another space synchronised there; "{}" is the folder as shown.
inline constexpr const char* kFolderOfAnotherSpaceText =
    "le dossier « {} » appartient à un autre espace (un autre compte, ou un espace qui n'est plus "
    "sélectionné) : rien n'y est envoyé, remplacé ni supprimé tant qu'il n'est pas déplacé ou qu'un "
    "autre dossier de synchronisation n'est pas choisi";

// Settles which space the folder `folder` (canonical, relative to `sync_root`) speaks for before
// space `space_id` reads or writes anything in it. Index keys are paths, so after an account
// switch (or a change of selection) another space's rows may lie under the same folder: taken as
// this space's rows they would send that space's files here, or replace them with this space's.
//   - No row of another space under the folder: nothing to do.
//   - One of them still has its folder on the disk (or the place cannot be examined): fails with
//     InvalidConfig kFolderOfAnotherSpaceText; nothing is written.
//   - The folders of all of them are gone (the user moved the folder away): those rows describe
//     nothing on this disk any more; they are removed with the operations queued for them, in one
//     transaction, and the folder is this space's.
// The scanner and the pull call it first.
CoreStatus claim_space_folder(Connection& conn, const std::filesystem::path& sync_root, std::string_view folder,
                              std::string_view space_id);

// The path of `path` relative to `base`, components converted to text one by one (invalid UTF-8
// replaced by U+FFFD) and joined with "/"; empty when both are the same. A path that is not under
// `base` gives InvalidConfig "{path} n'est pas sous {base}".
CoreResult<std::string> relative_path(const std::filesystem::path& base, const std::filesystem::path& path);

// The rows among `rows` that may be the old side of a move of a new file whose digest is
// `digest`, in the order given: same space, idle, not evicted, with a file id, the same sha256,
// a key under `folder_prefix`, and nothing left on disk at `scan_folder` joined with the rest of
// the key. None for the digest of an empty file, which every empty file shares. Only "not found" counts as gone: a row
// whose place cannot be examined (a failure other than ENOENT/ENOTDIR, a link on the way, a key that is not canonical)
// is no candidate, and when `unexamined` is given a line "{path}: {error}" is added to it for that row.
std::vector<LocalFile> find_rename_candidates(std::span<const LocalFile> rows, std::string_view space_id,
                                              std::string_view digest, std::string_view folder_prefix,
                                              const std::filesystem::path& scan_folder,
                                              std::vector<std::string>* unexamined = nullptr);

}  // namespace norvane::core
