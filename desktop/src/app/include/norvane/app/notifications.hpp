#pragma once
// The notification centre: the in-app list of notifications (newest first, at most 200), the
// choice of which of them also appear on the desktop (per-module switches and do-not-disturb),
// and the event that tells every window about a new one.
//
// `create_notification` raises every notification of the program: the `notify` command for the
// page and the framed web application, the sync cycles and the connectivity report with the
// module "drive", and a download the user asked for that was not saved with the module "system"
// (download_notices.hpp).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "norvane/app/app.hpp"
#include "norvane/app/records.hpp"
#include "norvane/app/state.hpp"
#include "norvane/core/result.hpp"

namespace norvane::app {

inline constexpr const char* kNotificationEvent = "norvane://notification";

// Bounds of what a notification may hold: the framed web application reaches `notify` through
// the page, so nothing it sends may grow the program's memory without limit. A longer title or
// body is cut, its last kept character "…"; a longer module text is refused. The list keeps at
// most 200 records and, from the oldest, drops any beyond the byte bound (id, module, title and
// body counted).
inline constexpr size_t kMaxNotificationTitleChars = 256;
inline constexpr size_t kMaxNotificationBodyChars = 4096;
inline constexpr size_t kMaxNotificationModuleBytes = 64;
inline constexpr size_t kMaxNotificationListBytes = 1024 * 1024;

// The module classes; each but System has its switch in `ModuleNotificationPrefs`.
enum class NotificationModule { Vorta, Mail, Todo, Drive, System };

// The class of a module text: trimmed of white space (Unicode) at both ends, A-Z lowered (only
// those), then compared whole with the accepted words. None for an empty or unknown word.
std::optional<NotificationModule> classify_notification_module(std::string_view module);

// Whether do-not-disturb holds at `minute` (0..1439 of the local day). The start minute is
// inside the window, the end minute outside; equal start and end is an empty window.
bool do_not_disturb_active(const DoNotDisturbPrefs& dnd, uint32_t minute);

// The local minute of the day (hour * 60 + minute) at `unix_secs`, under the system's time zone.
uint32_t local_minute_of_day(int64_t unix_secs);

// Creates, lists and announces one notification; shows it on the desktop when its class allows
// it now. A desktop failure only leaves `delivered_natively` false. Failures: an unknown module
// ("Module de notification inconnu : {module as given}", a module over the bound quoted by its
// first 64 characters and "…"), a poisoned lock, no random id.
Result<NotificationRecord, std::string> create_notification(const AppHandle& app, AppState& state,
                                                            std::string_view module, std::string_view title,
                                                            std::string_view body);

}  // namespace norvane::app
