#pragma once
// The body of a push cycle: `run_push_cycle` frames one cycle (start log line, the work, the final
// progress record, the summary, at most one notification, the connectivity report);
// `push_selected_spaces` does the work: settings and token, the sync root, the DriveClient, the
// spaces list (on the push's own reading: only 400-599 is a refusal), the selection (saving a
// default one the first time), one index connection, then the push engine's `sync::push_spaces`
// (a scan of each space's folder, one run of the upload queue through the DriveClient).
//
// A space that could not be scanned at all ends the cycle in phase "error" and tells the
// connectivity report that it did not succeed (a plain failure, which never takes the program
// offline). Problems with single files keep the phase "done".
#include <string>

#include "norvane/app/app.hpp"
#include "norvane/app/cycles.hpp"
#include "norvane/core/result.hpp"
#include "norvane/drive/drive_client.hpp"
#include "norvane/sync/cycle_failure.hpp"
#include "norvane/sync/push_spaces.hpp"

namespace norvane::app {

// Texts (exact).

inline constexpr const char* kPushStartedLog = "Cycle d'envoi démarré";
inline constexpr const char* kPushSummaryLog =
    "Cycle d'envoi terminé ({}) : {} envoyé(s), {} déjà connu(s), {} conflit(s), {} échec(s), {} replanifié(s), {} "
    "en attente";
inline constexpr const char* kPushBareSummaryLog = "Cycle d'envoi terminé";
inline constexpr const char* kPushCheckTitle = "Norvane Drive : envoi à vérifier";
inline constexpr const char* kPushCheckBody = "{} fichier(s) envoyé(s), {} conflit(s), {} échec(s), {} en attente.";
inline constexpr const char* kPushSentTitle = "Norvane Drive : fichiers envoyés";
inline constexpr const char* kPushSentBody = "{} fichier(s) envoyé(s) vers Azure.";

inline constexpr const char* kPushSpacesLoadText = "Chargement des espaces impossible : {}";
inline constexpr const char* kPushSpacesRefusedText = "Chargement des espaces refusé : {}";
inline constexpr const char* kPushSpacesInvalidText = "Réponse espaces invalide : {}";
inline constexpr const char* kNoSpaceToPushText = "Aucun espace synchronisable parmi la sélection";

// ---------------------------------------------------------------------------------------------

// How a push builds its DriveClient. The program uses the defaults; tests pass short limits.
using PushSettings = drive::DriveClientOptions;

// The cycle's work, steps up to the stored counts. Fails with the first failure that ends the
// cycle (token, sync root, client, spaces request, selection, index, queue run as a whole).
// Blocking; runs on the push's thread of the pool for blocking work.
Result<sync::PushOutcome, sync::CycleFailure> push_selected_spaces(const AppHandle& app,
                                                                   const PushSettings& settings = {});

// The program's push body. Ends the cycle itself:
// final progress record (then `end.progress_written()`), summary, error line, notification, then
// `end.report_connectivity`.
void run_push_cycle(const AppHandle& app, CycleEnd& end);
// The same with given client settings (tests).
void run_push_cycle_with(const AppHandle& app, CycleEnd& end, const PushSettings& settings);

}  // namespace norvane::app
