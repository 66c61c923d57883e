#pragma once
// The one record shared by commands, menu, tray and shortcut handlers, cycles and the
// background task. Every field but `data_dir` is its own lock; code takes them one at a time
// and never holds two.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "norvane/app/pause_listeners.hpp"
#include "norvane/app/records.hpp"
#include "norvane/core/client_config.hpp"
#include "norvane/core/guarded.hpp"
#include "norvane/drive/session_state.hpp"
#include "norvane/sync/progress.hpp"

namespace norvane::app {

struct AppState {
  static constexpr size_t kMaxNotifications = 200;
  static constexpr size_t kMaxSyncLogs = 2000;

  AppState(std::filesystem::path data_dir, core::ClientConfig config, AppPreferences preferences);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // What the session operations of the Drive layer work on.
  drive::SessionContext session_context() { return {data_dir, config, session}; }

  const std::filesystem::path data_dir;  // set once, read without a lock

  core::Guarded<core::ClientConfig> config;
  // The access token in force and the spaces loaded under it, also known by their own names.
  drive::SessionState session;
  core::Guarded<std::optional<std::string>>& access_token = session.access_token;
  core::Guarded<std::vector<drive::DriveSpaceResponse>>& spaces = session.spaces;
  core::Guarded<sync::PullProgress> pull_progress;
  core::Guarded<sync::PushProgress> push_progress;
  core::Guarded<AppPreferences> preferences;
  core::Guarded<std::deque<NotificationRecord>> notifications;  // newest first
  core::Guarded<std::deque<SyncLogEntry>> sync_logs;            // oldest first
  core::Guarded<std::optional<uint64_t>> last_sync_at;
  core::Guarded<bool> sync_paused;
  PauseListeners pause_listeners;  // told after every successful pause change
  core::Guarded<bool> offline;
};

}  // namespace norvane::app
