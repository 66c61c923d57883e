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

#include "norvane/app/guarded.hpp"
#include "norvane/app/records.hpp"
#include "norvane/core/client_config.hpp"

namespace norvane::app {

struct AppState {
  static constexpr size_t kMaxNotifications = 200;
  static constexpr size_t kMaxSyncLogs = 2000;

  AppState(std::filesystem::path data_dir, core::ClientConfig config, AppPreferences preferences);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::filesystem::path data_dir;  // set once, read without a lock

  Guarded<core::ClientConfig> config;
  Guarded<std::optional<std::string>> access_token;
  Guarded<std::vector<drive::DriveSpaceResponse>> spaces;
  Guarded<PullProgress> pull_progress;
  Guarded<PushProgress> push_progress;
  Guarded<AppPreferences> preferences;
  Guarded<std::deque<NotificationRecord>> notifications;  // newest first
  Guarded<std::deque<SyncLogEntry>> sync_logs;             // oldest first
  Guarded<std::optional<uint64_t>> last_sync_at;
  Guarded<bool> sync_paused;
  Guarded<bool> offline;
};

}  // namespace norvane::app
