#pragma once
// What both cycles take from the shared state before their first request, the selection of
// spaces in force, and the observer through which the engines report into the shared state.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "norvane/app/app.hpp"
#include "norvane/app/state.hpp"
#include "norvane/app/sync_log.hpp"
#include "norvane/core/result.hpp"
#include "norvane/sync/cycle_failure.hpp"
#include "norvane/sync/observer.hpp"

namespace norvane::app {

inline constexpr const char* kNoSyncRootText = "Dossier local non défini : choisissez un dossier";
inline constexpr const char* kClientBuildText = "Client HTTP impossible: {}";

// The settings, read once for the whole cycle, the token (an empty one passes: the server judges
// it) and a sync root that is a directory (links followed).
struct CycleInputs {
  std::string base_url;
  std::filesystem::path sync_root;
  std::vector<std::string> configured;  // the stored selection
  std::string token;
};
Result<CycleInputs, sync::CycleFailure> read_cycle_inputs(AppState& state);

// The selection in force: the stored one, else every allowed space. The first cycle without a
// choice saves that default, whatever happens later; a choice made meanwhile through
// select_spaces is not overwritten.
std::vector<std::string> selection_in_force(AppState& state, const CycleInputs& in, std::vector<std::string> allowed);

// The spaces a cycle works on, in answer order: the allowed ones within the selection in force.
inline constexpr const char* kAllowedPolicy = "allowed";
template <typename Space>
std::vector<const Space*> spaces_in_force(AppState& state, const CycleInputs& in, const std::vector<Space>& spaces) {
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

// What the end of a cycle says, taken from the final record under the same hold of its lock that
// ends the cycle, so that a cycle started right after cannot slip its own values in.
struct CycleReport {
  std::string summary;
  std::optional<std::string> last_error;
  std::optional<std::pair<std::string, std::string>> notification;  // title, body
};

// Logs the summary (info) and the error line (error) under `scope`, then raises the notification
// with the module "drive"; its outcome is not the cycle's to report.
void publish_cycle_report(const AppHandle& app, std::string_view scope, CycleReport report);

// The engines' reports, into the shared state: progress changes under the record's own lock (a
// poisoned lock, or no state yet, skips the change) and log lines under the cycle's scope.
template <typename Progress>
class StateObserver final : public sync::CycleObserver<Progress> {
 public:
  StateObserver(AppHandle app, core::Guarded<Progress> AppState::*record, const char* scope)
      : app_(std::move(app)), record_(record), scope_(scope) {}

  void progress(const std::function<void(Progress&)>& change) override {
    if (AppState* state = app_.state()) (void)(state->*record_).with(change);
  }
  void log(sync::SyncLogLevel level, std::string line) override {
    push_sync_log_owned(app_, level, scope_, std::move(line));
  }

 private:
  AppHandle app_;
  core::Guarded<Progress> AppState::*record_;
  const char* scope_;
};

inline StateObserver<sync::PullProgress> pull_observer(const AppHandle& app) {
  return {app, &AppState::pull_progress, "pull"};
}
inline StateObserver<sync::PushProgress> push_observer(const AppHandle& app) {
  return {app, &AppState::push_progress, "push"};
}

}  // namespace norvane::app
