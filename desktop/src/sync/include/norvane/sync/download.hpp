#pragma once
// Bringing one active remote file of a space to the sync root, without ever destroying a user's
// work.
//
// `download_remote_file` decides from the index row and the local copy whether the file must be
// fetched; when it must, it asks the Drive API for a signed download URL, streams the blob into
// "{name}.nv.part" beside the target, checks the size and the SHA-256 against the remote record,
// puts the file in place by a rename and records it in the index.
//
// What it will not do:
//   - replace a local copy that holds something the server never received. A present copy is
//     replaced only when the row is not pending_upload/uploading/conflict and the file's size and
//     modification time equal the row's (or its SHA-256 equals the row's). Otherwise the file is
//     kept and the row becomes a conflict ("Modification distante reçue alors que la copie locale
//     a été modifiée; fichier local conservé"). The target is looked at again right before the
//     rename: a file edited or created there during the transfer is kept the same way.
//   - overwrite a file found where no row exists (first sync into a folder that already holds
//     files): identical content is adopted without a transfer, different content is kept and gets
//     a conflict row carrying the node's id and version, so a later edit uploads on the right base.
//   - bring back a file the user deleted: an idle row at the server's version whose copy is gone
//     is a local deletion, left for the push to send.
//   - write through a link: the temporary file is created exclusively, without following links,
//     mode 0600, flushed before the rename; the folder is flushed after it.
//
// Signed URLs never appear in texts, rows or log lines.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "norvane/core/hashing.hpp"
#include "norvane/core/index.hpp"
#include "norvane/core/sqlite.hpp"
#include "norvane/drive/api_records.hpp"
#include "norvane/drive/pull_remote.hpp"
#include "norvane/sync/observer.hpp"
#include "norvane/sync/safe_destination.hpp"

namespace norvane::sync {

// ---------------------------------------------------------------------------------------------
// Texts (exact)

inline constexpr const char* kInvalidRemotePathText = "chemin distant invalide : {}";
inline constexpr const char* kLinkUnreachableText = "download-url injoignable : {}";
inline constexpr const char* kLinkRefusedText = "download-url refusé (HTTP {})";
inline constexpr const char* kLinkInvalidText = "réponse download-url invalide : {}";
inline constexpr const char* kBlobUnreachableText = "téléchargement blob impossible : {}";
inline constexpr const char* kBlobRefusedText = "blob refusé (HTTP {})";
inline constexpr const char* kTempWriteText = "écriture temporaire impossible : {}";
inline constexpr const char* kNetworkReadText = "lecture réseau interrompue : {}";
inline constexpr const char* kDiskWriteText = "écriture disque impossible : {}";
inline constexpr const char* kIncompleteText = "téléchargement incomplet : {} octets au lieu de {}";
inline constexpr const char* kDigestUnreadableText = "vérification d'empreinte impossible : {}";
inline constexpr const char* kDigestMismatchText =
    "empreinte SHA-256 invalide après téléchargement (attendu {}, obtenu {})";
inline constexpr const char* kFinalizeText = "finalisation du fichier impossible : {}";
inline constexpr const char* kLocalEditConflictText =
    "Modification distante reçue alors que la copie locale a été modifiée; fichier local conservé";

// Log lines (scope "pull").
inline constexpr const char* kDownloadFailedLog = "Échec téléchargement {} : {}";          // error
inline constexpr const char* kDownloadedLog = "Téléchargé : {} (v{})";                     // info
inline constexpr const char* kConflictLog = "Conflit téléchargement {} : {}";              // warn
inline constexpr const char* kAdoptedLog = "Copie locale identique conservée : {} (v{})";  // info

inline constexpr const char* kTempSuffix = ".nv.part";

// ---------------------------------------------------------------------------------------------
// Context and outcome

// What the pull hands every download of one space (built once per cycle by the pull; every
// member outlives the call). The remote, the connection and the observer belong to the pull task.
struct PullContext {
  drive::PullRemote& remote;  // download links and blobs
  core::Connection& db;
  std::filesystem::path sync_root;
  drive::ApiSpace space;
  PullObserver& observer;  // progress (`current_file`, counters) and log lines
  // Reads the local copies and temporary files; tests swap it to count reads.
  core::FileHasher hasher = core::default_file_hasher();
};

enum class DownloadResult {
  Downloaded,  // fetched, verified, put in place, row written
  Skipped,     // up to date, left alone (also: identical local copy adopted, local deletion kept)
  Failed,      // `text` says why; the previous local copy is untouched
  Conflict,    // local copy kept, row in conflict; `text` is kLocalEditConflictText
};

struct DownloadOutcome {
  DownloadResult result = DownloadResult::Skipped;
  std::string text;  // Failed and Conflict: the French text; empty otherwise

  static DownloadOutcome downloaded() { return {DownloadResult::Downloaded, {}}; }
  static DownloadOutcome skipped() { return {DownloadResult::Skipped, {}}; }
  static DownloadOutcome failed(std::string text) { return {DownloadResult::Failed, std::move(text)}; }
  static DownloadOutcome conflict() { return {DownloadResult::Conflict, kLocalEditConflictText}; }

  // A conflict counts as a failure of the cycle: the user has something to look at.
  bool counts_as_failure() const { return result == DownloadResult::Failed || result == DownloadResult::Conflict; }
  bool operator==(const DownloadOutcome&) const = default;
};

// The pull's per-file counting (under the `pull_progress` lock): `processed_files` + 1, then
// `downloaded_files`, `skipped_files`, or `failed_files` with `last_error` = the text (conflicts
// included).
void count_download_outcome(PullProgress& progress, const DownloadOutcome& outcome);

// ---------------------------------------------------------------------------------------------
// The download

// One active node of the space whose folder (first segment(s) of every index key) is
// `space_folder`. Blocking; runs on the pull task's thread. Never throws.
//
// Row-level outcomes: Downloaded writes the success row; Failed writes the failure row (an
// existing row to error with the text, or a new error row at version 0) except for an invalid
// remote path and an unreadable index, which write nothing; Conflict writes the conflict row.
DownloadOutcome download_remote_file(const PullContext& ctx, std::string_view space_folder,
                                     const drive::ApiFileNode& node);

// ---------------------------------------------------------------------------------------------
// Decision helpers (pure; exposed for the pull and for tests)

// "{space_folder}/{normalised path}", or none when the node's path normalises to nothing.
std::optional<std::string> index_key_for(std::string_view space_folder, std::string_view node_path);

// The temporary path beside `target`: its folder joined with "{file name}.nv.part" ("bin.nv.part"
// when the target has no file name).
std::filesystem::path temporary_download_path(const std::filesystem::path& target);

enum class FetchDecision { Skip, Fetch };

// Whether the node must be fetched, from the row and the presence of the local copy (a folder
// counts as present), without reading the copy's content:
//   - no row: fetch (a present copy then goes through the adoption rule);
//   - pending_upload, uploading, conflict: skip;
//   - copy present: skip when the row's version is newer than the node's, or equal with the
//     row's or the node's digest absent or both equal; fetch otherwise (the replacement rule
//     then decides whether the copy may be replaced);
//   - copy absent: skip an evicted row; fetch pending_download, downloading and error rows, and
//     an idle row whose version is older than the node's; skip the rest (an idle row at the
//     node's version whose copy is gone was deleted by the user).
FetchDecision decide_fetch(const std::optional<core::LocalFile>& row, bool local_present,
                           const drive::ApiFileNode& node);

// The cheap half of the replacement rule: the copy's size and whole-second modification time
// equal the row's.
bool copy_matches_row(const core::LocalFile& row, uint64_t size, int64_t mtime_secs);

}  // namespace norvane::sync
