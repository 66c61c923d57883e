#pragma once
// The user's preferences ("preferences.json" in the data folder) and the pause of
// synchronisation.
//
// The pause lives in two places: the running flag `AppState.sync_paused`, which the cycle starts,
// the background task and the status read, and the stored copy `AppPreferences.sync_paused`,
// which seeds the flag at the next start. Only `apply_sync_paused` changes the pause, and it
// changes both.
#include <filesystem>
#include <string>

#include "norvane/app/records.hpp"
#include "norvane/app/state.hpp"
#include "norvane/core/error.hpp"
#include "norvane/core/json.hpp"
#include "norvane/core/result.hpp"

namespace norvane::app {

inline constexpr const char* kPreferencesFileName = "preferences.json";

// Failure texts of the preference commands and of the pause ({} is the file-system error).
inline constexpr const char* kSavePreferencesFailedText = "Impossible d'enregistrer les préférences : ";
inline constexpr const char* kPersistPauseFailedText = "Impossible de persister la pause : ";

// Reads a preferences value, from the file or from the `set_preferences` argument, and brings
// it within bounds. Lenient per key: an object is read by key (unknown keys skipped, missing
// keys at their defaults, the nested records alike); an array is read by position (shorter:
// the rest at defaults; longer: invalid). Strict per value: booleans must be booleans, the poll
// interval a non-negative integer that fits 64 bits, the minutes integers from 0 to 65535; any
// other value where a record is expected (null included) is invalid.
Result<AppPreferences, json::JsonError> read_preferences(const json::Document& doc, const json::Value& v);

// The preferences of `data_dir`, clamped. A file that is missing, unreadable, not UTF-8 or
// invalid in any way gives all the defaults, silently. Never writes.
AppPreferences load_preferences(const std::filesystem::path& data_dir);

// The file's text: two-space pretty JSON in field order, no final line break.
std::string preferences_file_text(const AppPreferences& prefs);

// Creates the data folder when missing and replaces "preferences.json" through
// "preferences.json.tmp" (mode 0600, flushed, renamed).
core::CoreStatus save_preferences(const AppPreferences& prefs, const std::filesystem::path& data_dir);

// The text a failed save shows after its prefix: the file-system error's own text.
std::string save_error_text(const core::CoreError& e);

// Sets the running flag, then the stored copy, then saves (no lock held while saving). Memory
// keeps the new value when the save fails. Once saved, tells `state.pause_listeners`. Sends no
// event to the pages: the tray and the window menu announce the change themselves.
Result<Unit, std::string> apply_sync_paused(AppState& state, bool paused);

}  // namespace norvane::app
