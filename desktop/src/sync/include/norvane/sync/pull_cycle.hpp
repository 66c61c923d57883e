#pragma once
// The body of a pull cycle: `run_pull_cycle` frames one cycle (start log line, the work, the final
// progress record, the summary, at most one notification, the connectivity report);
// `pull_selected_spaces` does the work up to the level of a space: settings and token, the sync
// root, the two HTTP clients, the spaces list, the selection (saving a default one the first
// time), the index, then `pull_space` for each space, going on when one fails.
//
// A 401 on the spaces request is a plain failure here: the cycle leaves the token and the saved
// session alone (only the spaces list command ends a session); its text holds "401", which the
// page reads as an expired session.
#include <chrono>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "norvane/app/app.hpp"
#include "norvane/app/state.hpp"
#include "norvane/drive/http_client.hpp"
#include "norvane/core/result.hpp"
#include "norvane/sync/connectivity.hpp"
#include "norvane/sync/cycle_start.hpp"

namespace norvane::sync {

// ---------------------------------------------------------------------------------------------
// Texts (exact)

inline constexpr const char* kPullStartedLog = "Cycle de réception démarré";
inline constexpr const char* kPullSummaryLog =
    "Cycle de réception terminé ({}) : {} téléchargé(s), {} à jour, {} échec(s)";
inline constexpr const char* kPullCheckTitle = "Norvane Drive : réception à vérifier";
inline constexpr const char* kPullCheckBody =
    "{} fichier(s) reçu(s), {} à jour, {} échec(s). Ouvrez le diagnostic sync.";
inline constexpr const char* kPullNewFilesTitle = "Norvane Drive : nouveaux fichiers reçus";
inline constexpr const char* kPullNewFilesBody = "{} fichier(s) synchronisé(s) depuis Azure.";

inline constexpr const char* kNoSyncRootText = "Dossier local non défini : choisissez un dossier";
inline constexpr const char* kSyncRootMissingText = "Le dossier local n'existe pas : {}";
inline constexpr const char* kClientBuildText = "Client HTTP impossible: {}";
inline constexpr const char* kSpacesLoadText = "Chargement des espaces impossible : {}";
inline constexpr const char* kNoSpaceToPullText = "Aucun espace synchronisable parmi la sélection";

// ---------------------------------------------------------------------------------------------

// How a pull builds its two clients. The program uses the defaults (API 30 s for the whole
// request; blobs bounded by a connect limit and stall detection, so a large file on a slow link
// can finish); tests pass short limits.
struct PullSettings {
  drive::HttpClientOptions api = drive::HttpClientOptions::api(std::chrono::seconds(30));
  drive::HttpClientOptions blob = drive::HttpClientOptions::blob();
};

// The outcome of building an HTTP client as the program's message: the client, or
// "Client HTTP impossible: {}" with the HTTP client's text. Sign-in uses it too.
Result<drive::HttpClient, std::string> map_client_build_error(Result<drive::HttpClient, drive::HttpFailure> built);

// What both cycles read from the shared state before their first request: the settings, once
// for the whole cycle, the token (an empty one passes: the server judges it) and a sync root that
// is a directory (links followed).
struct CycleInputs {
  std::string base_url;
  std::filesystem::path sync_root;
  std::vector<std::string> configured;  // the stored selection
  std::string token;
};
Result<CycleInputs, CycleFailure> read_cycle_inputs(app::AppState& state);

// The selection in force: the stored one, else every allowed space. The first cycle without a
// choice saves that default, whatever happens later; a choice made meanwhile through
// select_spaces is not overwritten.
std::vector<std::string> selection_in_force(app::AppState& state, const CycleInputs& in,
                                            std::vector<std::string> allowed);

// The spaces a cycle works on, in answer order: the allowed ones within the selection in force.
inline constexpr const char* kAllowedPolicy = "allowed";
template <typename Space>
std::vector<const Space*> spaces_in_force(app::AppState& state, const CycleInputs& in,
                                          const std::vector<Space>& spaces) {
  std::vector<std::string> allowed;
  for (const auto& s : spaces)
    if (s.sync_policy == kAllowedPolicy) allowed.push_back(s.id);
  const std::vector<std::string> selection = selection_in_force(state, in, std::move(allowed));
  const std::unordered_set<std::string> selected(selection.begin(), selection.end());
  std::vector<const Space*> out;
  for (const auto& s : spaces)
    if (s.sync_policy == kAllowedPolicy && selected.count(s.id) != 0) out.push_back(&s);
  return out;
}

// The cycle's work. Success, or the first failure (the first failing space's when spaces fail;
// later spaces are still pulled). Blocking; runs on the pull task's thread.
Result<Unit, CycleFailure> pull_selected_spaces(const app::AppHandle& app, const PullSettings& settings = {});

// The body of the task that start_pull_sync starts (installed at static initialisation). Ends
// the cycle itself: final progress record (then `end.progress_written()`), summary log line,
// the error line, the notification, then `end.report_connectivity`.
void run_pull_cycle(const app::AppHandle& app, CycleEnd& end);
// The same with given client settings (tests, benchmarks).
void run_pull_cycle_with(const app::AppHandle& app, CycleEnd& end, const PullSettings& settings);

}  // namespace norvane::sync
