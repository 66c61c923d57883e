#pragma once
// Offline and online detection: every pull and push ends by calling `report_connectivity` with its
// failure, or with none after a success. Whether a failure means the Drive API is out of reach is
// decided from what failed (sync/cycle_failure.hpp).
#include <optional>
#include <string_view>

#include "norvane/app/app.hpp"
#include "norvane/sync/cycle_failure.hpp"

namespace norvane::app {

inline constexpr const char* kOfflineEvent = "norvane://offline";

// Called once at the end of every cycle with the cycle's scope ("pull" or "push") and its
// failure, or none after a success. Never fails and never throws:
//   - a success stamps `last_sync_at` and brings the program back online;
//   - a network failure takes it offline; any other failure keeps the current state;
//   - a change of state (only a change) is logged under the caller's scope, sent to every window
//     as "norvane://offline" with true or false, and notified with the module "drive".
// The previous state is read and the new one stored under one hold of the `offline` lock, so two
// cycles ending together never announce one change twice. A poisoned `offline` lock makes the
// whole call do nothing; a poisoned `last_sync_at` lock only skips the stamp.
void report_connectivity(const AppHandle& app, std::string_view scope,
                         const std::optional<sync::CycleFailure>& failure) noexcept;

}  // namespace norvane::app
