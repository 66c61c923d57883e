#pragma once
// The pull's work on one space: read the space's file tree, bring the space's rows of the index
// in line with it (remote moves applied to the local files, remote deletions removing unchanged
// copies, a deletion that meets a changed copy kept as a conflict), download every active remote
// file, then walk the space's change feed to advance its cursor.
//
// What it holds to, beyond the plain flow:
//   - The space folder comes from the server (slug, else id). A folder that is not a canonical
//     relative path ("..", "a/../b" cannot occur, but ".." alone can) fails the space before
//     anything is requested, read, moved or deleted.
//   - A space folder that is missing while the index holds synchronised files under it fails the
//     space before anything is asked or touched: it was moved away or its disk is not mounted,
//     and recreating it would fill a fresh folder (or the mount point's own disk).
//   - Every local path of the reconciliation goes through the confined join (no link on the
//     way, nothing outside the sync root); a row whose path is refused, whose destination is
//     unsafe, or whose local move or removal fails, fails alone, as does a server path that names
//     no place here. Only the index failing stops the space.
//   - Temporary files that a stopped download left in the space's staging folder are removed at
//     the start of the space's pull.
//   - The reconciliation reads all rows of this space, whatever the size of the index.
//   - A move whose destination is taken (a file there, or a row under the new key) waits until
//     the other rows are done: a deletion or another move may free it (rename chains). Moves that
//     only wait for each other (a swap, a rotation) are untied by parking one file under a
//     temporary name beside it. A destination still taken then fails that row alone; the space
//     goes on with its other rows, the downloads and the feed. A parked copy that cannot reach
//     its place never stays under the temporary name: it goes as a remote deletion takes a copy
//     (it held the synchronised content when parked), and the server's file comes down at its
//     place once that place is free. A row without a copy (freed, or waiting for its download)
//     whose place stays taken goes the same way: it holds nothing of the user's.
//   - A copy already at the file's new place while none is left at the old one is taken for the
//     file there when it holds the version the row records, or when it is the row's very file by
//     its identity (device, inode number and birth time, all recorded and equal) with an edit the
//     server never received: that row then waits for its upload there, the file's next version.
//   - Rows in error (a download or a local rename the server refused for good) and rows waiting
//     for the server's content are reconciled like idle ones: the server's name and presence
//     hold, so a refused rename is undone locally and a file deleted on the server goes, instead
//     of a row staying apart from the server for ever.
//   - A copy kept as a conflict stands against one server file at its name. Once that file is
//     gone from the name (deleted on the server, or come down at its new place, which releases
//     its id elsewhere), the copy is the user's new file there: no server identity, waiting for
//     its upload, which the next scan queues. The conflict a deletion leaves on an edit of the
//     synchronised copy stays one. A row whose content is not on this disk (freed, or waiting for
//     its download) has no copy the user could have edited: a file at its name when its server
//     file is deleted is his new file the same way. Such a new file whose copy goes before a scan
//     queued its upload stands for nothing, and its row goes.
//   - A move whose local file is missing only re-keys the row and marks it pending_download, so
//     the downloads bring the file to its new place (an evicted row stays an evicted placeholder).
//   - A move's new row and the removal of the old one are one transaction; when that fails the
//     file is renamed back, so a file never sits at its new place without a row.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "norvane/core/error.hpp"
#include "norvane/core/result.hpp"
#include "norvane/core/sqlite.hpp"
#include "norvane/drive/api_records.hpp"
#include "norvane/drive/drive_api.hpp"
#include "norvane/sync/cycle_failure.hpp"
#include "norvane/sync/download.hpp"

namespace norvane::sync {

// ---------------------------------------------------------------------------------------------
// Texts (exact)

inline constexpr const char* kTreeFailedText = "[{}] tree inaccessible : {}";
inline constexpr const char* kChangesFailedText = "[{}] changes inaccessible : {}";
inline constexpr const char* kFeedStuckText = "[{}] pagination changes sans progression";
inline constexpr const char* kRequestFailedText = "requête impossible : {}";
inline constexpr const char* kHttpStatusText = "HTTP {}";
inline constexpr const char* kInvalidAnswerText = "réponse invalide : {}";
inline constexpr const char* kDestinationTakenText = "destination locale déjà occupée : {}";
inline constexpr const char* kLocalMoveText = "déplacement local impossible : {}";
inline constexpr const char* kLocalRemoveText = "suppression locale impossible : {}";
inline constexpr const char* kRemoteDeleteConflictText =
    "Suppression distante reçue alors que la copie locale a été modifiée; fichier local conservé";
// The space's folder (slug, else id) is not a plain relative path under the sync root.
inline constexpr const char* kSpaceFolderInvalidText =
    "[{}] dossier local de l'espace refusé : « {} » n'est pas un chemin relatif valide";

// The space folder is gone while the index holds synchronised files under it (the same words as
// the scanner's, behind "configuration invalide: ").
inline constexpr const char* kSpaceFolderMissingText =
    "dossier d'espace introuvable alors que l'index y a des fichiers synchronisés : {}";

// Log lines (scope "pull").
inline constexpr const char* kMoveFailedLog = "Échec déplacement {} : {}";           // error
inline constexpr const char* kRowRefusedLog = "Chemin local refusé {} : {}";         // error
inline constexpr const char* kRemoveFailedLog = "Échec suppression locale {} : {}";  // error
// The copy already stood at the file's new place (renamed here the same way).
inline constexpr const char* kMovedCopyAdoptedLog = "Copie locale déjà déplacée reprise : {} → {}";  // info

// ---------------------------------------------------------------------------------------------

// The text of a failed Drive API request: "requête impossible : {}" (not sent, not formed, not
// answered in time), "HTTP {}" with the status and its reason phrase, or "réponse invalide : {}".
std::string request_failure_text(const drive::ApiError& error);

// The space's folder under the sync root: its slug made a relative path, else its id; none when
// neither gives a canonical relative path.
std::optional<std::string> space_folder_for(const drive::ApiSpace& space);

// One page of the feed read with `cursor`: the largest event id of the page (the cursor when
// it has none) and the cursor to keep.
struct FeedStep {
  int64_t max_event_id = 0;
  int64_t next_cursor = 0;
};
FeedStep feed_step(int64_t cursor, const drive::ApiChangesResponse& page);

// Pulls one space: tree, reconciliation, downloads, change feed. Success, or the failure that the
// pull counts against the space (with what the connectivity report needs to know about it).
// Files that fail to download are counted in `PullProgress` and do not fail the space. Blocking;
// runs on the pull task's thread.
Result<Unit, CycleFailure> pull_space(const PullContext& ctx);

}  // namespace norvane::sync
