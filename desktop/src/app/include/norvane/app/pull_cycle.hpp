#pragma once
// The body of a pull cycle: `run_pull_cycle` frames one cycle (start log line, the work, the final
// progress record, the summary, at most one notification, the connectivity report);
// `pull_selected_spaces` does the work up to the level of a space: settings and token, the sync
// root, the remote (one API and one blob client for the whole cycle), the spaces list, the
// selection (saving a default one the first time), the index, then the pull engine's
// `sync::pull_space` for each space, going on when one fails.
//
// A 401 on the spaces request is a plain failure here: the cycle leaves the token and the saved
// session alone (only the spaces list command ends a session); its text holds "401", which the
// page reads as an expired session.
#include <string>

#include "norvane/app/app.hpp"
#include "norvane/app/cycles.hpp"
#include "norvane/core/result.hpp"
#include "norvane/drive/pull_remote.hpp"
#include "norvane/sync/cycle_failure.hpp"

namespace norvane::app {

// Texts (exact).
inline constexpr const char* kPullStartedLog = "Cycle de réception démarré";
inline constexpr const char* kPullSummaryLog =
    "Cycle de réception terminé ({}) : {} téléchargé(s), {} à jour, {} échec(s)";
inline constexpr const char* kPullCheckTitle = "Norvane Drive : réception à vérifier";
inline constexpr const char* kPullCheckBody =
    "{} fichier(s) reçu(s), {} à jour, {} échec(s). Ouvrez le diagnostic sync.";
inline constexpr const char* kPullNewFilesTitle = "Norvane Drive : nouveaux fichiers reçus";
inline constexpr const char* kPullNewFilesBody = "{} fichier(s) synchronisé(s) depuis Azure.";
inline constexpr const char* kSpacesLoadText = "Chargement des espaces impossible : {}";
inline constexpr const char* kNoSpaceToPullText = "Aucun espace synchronisable parmi la sélection";

// How a pull builds its two clients. The program uses the defaults; tests pass short limits.
using PullSettings = drive::PullRemoteOptions;

// The cycle's work. Success, or the first failure (the first failing space's when spaces fail;
// later spaces are still pulled). Blocking; runs on the pull task's thread.
Result<Unit, sync::CycleFailure> pull_selected_spaces(const AppHandle& app, const PullSettings& settings = {});

// The program's pull body. Ends the cycle itself: final progress record (then
// `end.progress_written()`), summary log line, the error line, the notification, then
// `end.report_connectivity`.
void run_pull_cycle(const AppHandle& app, CycleEnd& end);
// The same with given client settings (tests, benchmarks).
void run_pull_cycle_with(const AppHandle& app, CycleEnd& end, const PullSettings& settings);

}  // namespace norvane::app
