/*
 * Starts both progress records empty and the pause flag from the stored pause, so the flag and the
 * preferences agree at start.
 */
#include "norvane/app/state.hpp"

namespace norvane::app {

AppState::AppState(std::filesystem::path dir, core::ClientConfig cfg, AppPreferences prefs)
    : data_dir(std::move(dir)),
      config(std::move(cfg)),
      pull_progress(sync::PullProgress{}),
      push_progress(sync::PushProgress{}),
      preferences(prefs),
      notifications(),
      sync_logs(),
      last_sync_at(std::nullopt),
      sync_paused(prefs.sync_paused),
      offline(false) {}

}  // namespace norvane::app
