#pragma once
// The push's work once its spaces are chosen: a scan of each space's folder into the index's
// queue, then one run of the queue through the remote, its report lines and the counts.
//
// A space that cannot be scanned at all (its folder is no canonical relative path, the folder
// cannot be made, the index fails) does not stop the others, but that space was not pushed: the
// outcome names it. Problems with single files are report lines only.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "norvane/core/remote.hpp"
#include "norvane/core/result.hpp"
#include "norvane/core/sqlite.hpp"
#include "norvane/drive/api_records.hpp"
#include "norvane/sync/cycle_failure.hpp"
#include "norvane/sync/observer.hpp"

namespace norvane::sync {

// Texts (exact).
inline constexpr const char* kPushConflictsLog =
    "{} conflit(s) détecté(s) — fichiers marqués « conflict », aucun écrasement";
inline constexpr const char* kPushScanProblemLog = "scan : {}";
inline constexpr const char* kPushScanFailedText = "[{}] scan impossible : {}";

// What the work ran into without failing: the first space that could not be scanned at all (its
// "[{slug}] scan impossible : {}" text).
struct PushOutcome {
  std::optional<std::string> unscanned_space;
};

// Scans every space of `spaces` (in order) under `sync_root`, runs the queue once through `remote`
// for the due operations of the spaces scanned (not at all when every scan failed; the operations
// of any other space stay queued untouched), and reports the counts, the queue's lines, the scan
// problems and the conflicts through `observer`. Fails only when the queue run fails as a whole.
// Blocking.
Result<PushOutcome, CycleFailure> push_spaces(core::Connection& db, const std::filesystem::path& sync_root,
                                              const std::vector<const drive::ApiSpaceLite*>& spaces,
                                              core::DriveRemote& remote, PushObserver& observer);

}  // namespace norvane::sync
