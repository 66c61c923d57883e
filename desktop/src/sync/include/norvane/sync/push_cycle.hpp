#pragma once
// The body of a push cycle: `run_push_cycle` frames one cycle (start log line, the work, the final
// progress record, the summary, at most one notification, the connectivity report);
// `push_selected_spaces` does the work: settings and token, the sync root, the DriveClient, the
// spaces list (on the push's own reading: only 400-599 is a refusal), the selection (saving a
// default one the first time), one index connection, a scan of each space's folder, then one run
// of the upload queue through the DriveClient.
//
// A space that cannot be scanned at all (its folder is no canonical relative path, the folder
// cannot be made, the index fails) does not stop the others, but that space was not pushed: the
// cycle ends in phase "error" and tells the connectivity report that it did not succeed (a plain
// failure, which never takes the program offline). Problems with single files keep the phase
// "done".
#include <string>

#include "norvane/app/app.hpp"
#include "norvane/drive/drive_client.hpp"
#include "norvane/core/result.hpp"
#include "norvane/sync/connectivity.hpp"
#include "norvane/sync/cycle_start.hpp"

namespace norvane::sync {

// ---------------------------------------------------------------------------------------------
// Texts (exact)

inline constexpr const char* kPushStartedLog = "Cycle d'envoi démarré";
inline constexpr const char* kPushSummaryLog =
    "Cycle d'envoi terminé ({}) : {} envoyé(s), {} déjà connu(s), {} conflit(s), {} échec(s), {} replanifié(s), {} "
    "en attente";
inline constexpr const char* kPushBareSummaryLog = "Cycle d'envoi terminé";
inline constexpr const char* kPushCheckTitle = "Norvane Drive : envoi à vérifier";
inline constexpr const char* kPushCheckBody = "{} fichier(s) envoyé(s), {} conflit(s), {} échec(s), {} en attente.";
inline constexpr const char* kPushSentTitle = "Norvane Drive : fichiers envoyés";
inline constexpr const char* kPushSentBody = "{} fichier(s) envoyé(s) vers Azure.";
inline constexpr const char* kPushConflictsLog =
    "{} conflit(s) détecté(s) — fichiers marqués « conflict », aucun écrasement";
inline constexpr const char* kPushScanProblemLog = "scan : {}";
inline constexpr const char* kPushScanFailedText = "[{}] scan impossible : {}";

inline constexpr const char* kPushSpacesLoadText = "Chargement des espaces impossible : {}";
inline constexpr const char* kPushSpacesRefusedText = "Chargement des espaces refusé : {}";
inline constexpr const char* kPushSpacesInvalidText = "Réponse espaces invalide : {}";
inline constexpr const char* kNoSpaceToPushText = "Aucun espace synchronisable parmi la sélection";

// ---------------------------------------------------------------------------------------------

// How a push builds its DriveClient. The program uses the defaults; tests pass short limits.
using PushSettings = drive::DriveClientOptions;

// What the work of a cycle ran into without failing: the first space that could not be scanned
// at all (its "[{slug}] scan impossible : {}" text). Its phase is "error" all the same.
struct PushOutcome {
  std::optional<std::string> unscanned_space;
};

// The cycle's work, steps up to the stored counts. Fails with the first failure that ends the
// cycle (token, sync root, client, spaces request, selection, index, queue run as a whole).
// Blocking; runs on the push's thread of the pool for blocking work.
Result<PushOutcome, CycleFailure> push_selected_spaces(const app::AppHandle& app, const PushSettings& settings = {});

// The body that start_push_sync runs (installed at static initialisation). Ends the cycle itself:
// final progress record (then `end.progress_written()`), summary, error line, notification, then
// `end.report_connectivity`.
void run_push_cycle(const app::AppHandle& app, CycleEnd& end);
// The same with given client settings (tests).
void run_push_cycle_with(const app::AppHandle& app, CycleEnd& end, const PushSettings& settings);

}  // namespace norvane::sync
