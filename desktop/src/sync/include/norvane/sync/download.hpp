#pragma once
// Bringing one active remote file of a space to the sync root, without ever destroying a user's
// work.
//
// `download_remote_file` decides from the index row and the local copy whether the file must be
// fetched; when it must, it asks the Drive API for a signed download URL, streams the blob into a
// temporary file, checks the size and the SHA-256 against the remote record, puts the file in
// place by a rename and records it in the index.
//
// What it will not do:
//   - replace a local copy that holds something the server never received. A present copy is
//     replaced only when the row is not pending_upload/uploading/conflict and the copy is proven
//     to be the synchronised one (the shared rule of copy_proof.hpp: a stamp recorded safely
//     after the modification time, else the digest). Otherwise the file is kept and the row
//     becomes a conflict ("Modification distante reçue alors que la copie locale a été modifiée;
//     fichier local conservé"). The target is looked at again right before the rename: a file
//     edited or created there during the transfer is kept the same way.
//   - keep a false conflict: a copy that is not proven clean, found where no row exists, or kept
//     as a conflict, but whose content is exactly the remote version (a download put in place
//     just before a crash, a user who resolved a conflict by hand) is adopted as synchronised.
//   - give a conflict row the remote file's identity when the local file was never synchronised:
//     the row keeps no file id, so a later upload from that path is answered as a conflict by
//     the server instead of replacing a version this client never had.
//   - bring back a file the user deleted: an idle row at the server's version whose copy is gone
//     is a local deletion, left for the push to send.
//   - leave a second row naming the server file it put at its place: a conflict row of the space
//     that still holds the file's id under another key gives it up in the same transaction (its
//     copy is from then on the user's new file at its name, waiting for its upload), so a delete
//     of the placed copy goes up as the user made it, and is not dropped for the other row.
//   - fetch a path (or a server file) that a queued or retrying local operation is about: a local
//     rename whose move waits for the server is not undone by downloading the old name again.
//   - write through a link, or beside the user's files: downloads in progress are written in a
//     staging folder of the space's own (`kStagingFolderName`), whose name no server path, space
//     folder or synchronised file can take, under a random name created exclusively, mode 0600,
//     flushed before the rename; the target's folder is flushed after it. What a stopped process
//     left there is removed by the next pull of the space (`clean_staging`).
//
// Signed URLs never appear in texts, rows or log lines.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "norvane/core/copy_proof.hpp"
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

// The staging folder of downloads in progress, inside each space folder. It begins with "." so
// the scanner never walks into it (it skips every folder whose name begins with "."), and it holds
// a backslash, which the index, the server's paths and the space folders all read as a separator: no
// synchronised file or folder can ever bear this name.
inline constexpr const char* kStagingFolderName = ".norvane\\partial";
// Temporary files in it: 32 lower-case hexadecimal digits, then this suffix.
inline constexpr const char* kTempSuffix = ".nv.part";

// ---------------------------------------------------------------------------------------------
// Context and outcome

// The index keys and server files that a queued (or retrying) local operation is about: the keys
// of queued uploads, moves and deletes and the old key of each queued move, the file ids of
// queued moves and deletes, and the file ids that rows waiting for an upload hold under another
// key (a local rename not yet sent). The pull downloads none of them: the operation would be undone
// or duplicated, and the next pull after it settles brings what is still missing.
struct LocalWork {
  std::unordered_set<std::string> keys;
  std::unordered_set<std::string> file_ids;
  bool holds(const std::string& key, const std::string& file_id) const {
    return keys.count(key) > 0 || file_ids.count(file_id) > 0;
  }
};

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
  // What local operations wait for (see `LocalWork`); none: nothing is checked.
  const LocalWork* local_work = nullptr;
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

// Reads the queue once, with `space_rows` the space's rows as the pull read them.
core::CoreResult<LocalWork> read_local_work(core::Connection& db, const std::vector<core::LocalFile>& space_rows);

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

// The staging folder of a space: the space folder joined with `kStagingFolderName`.
std::filesystem::path staging_folder(const std::filesystem::path& sync_root, std::string_view space_folder);
// Whether `name` is one the downloads give their temporary files.
bool is_staged_download_name(std::string_view name);
// Removes the temporary files a stopped download left in the space's staging folder, whatever
// became of their targets since, then the folder itself when it is empty. Nothing else is
// touched: entries under other names stay, and a link in place of the folder is left alone.
// Best effort: a failure leaves the rest for the next pull.
void clean_staging(const std::filesystem::path& sync_root, std::string_view space_folder);

enum class FetchDecision { Skip, Fetch };

// The digest of the server version a row records as synchronised, as far as it is known: the
// server's own when that version is still its current one, else the row's. A row's digest can
// stand for a local edit the server never received (one kept as a conflict, or whose move the
// server refused); where the server names the version's digest, that is what counts. The pull
// moves, replaces or removes a copy only when it holds this content.
std::optional<std::string> synchronised_digest(const core::LocalFile& row, const drive::ApiFileNode& node);

// Whether the regular file at `path`, whose metadata gave `now`, holds that content: by the shared
// rule (core::copy_proven_clean: the row's stamp, else its digest) when the row's digest is the
// synchronised one, else by its digest alone. A failure to read the file is returned.
core::CoreResult<bool> copy_holds_synchronised(const core::LocalFile& row, const drive::ApiFileNode& node,
                                               const std::filesystem::path& path, const core::FileStamp& now,
                                               const core::FileHasher& hasher);

// Whether the node must be fetched, from the row and the presence of the local copy (a folder
// counts as present), without reading the copy's content:
//   - no row: fetch (a present copy then goes through the adoption rule);
//   - pending_upload, uploading, conflict: skip;
//   - copy present: skip when the row's version is newer than the node's, or equal with the
//     row's or the node's digest absent or both equal; fetch otherwise (the replacement rule
//     then decides whether the copy may be replaced);
//   - copy absent: skip an evicted row; fetch pending_download, downloading, error and conflict
//     rows (the conflicting copy was moved or deleted by the user: the server's version is what
//     is left), and an idle row whose version is older than the node's; skip the rest (an idle
//     row at the node's version whose copy is gone was deleted by the user).
// (A conflict row with a present copy is also checked for adoption by the download itself.)
FetchDecision decide_fetch(const std::optional<core::LocalFile>& row, bool local_present,
                           const drive::ApiFileNode& node);

}  // namespace norvane::sync
