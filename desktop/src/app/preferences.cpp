/*
 * Reads and writes the stored application preferences as JSON. `FieldsReader` accepts a record
 * either as an object keyed by field name or as an array read by position, and hands each field's
 * index to a switch that decodes it into the matching member. `read_preferences` reads the two
 * nested records through their own readers and clamps the result. `load_preferences` falls back to
 * defaults on any read, parse or decode failure, and `save_preferences` makes the folder before
 * writing atomically. `apply_sync_paused` changes the memory flag and the preferences, saves them,
 * and tells listeners only when the save succeeds.
 */
#include "norvane/app/preferences.hpp"

#include <string_view>
#include <vector>

#include "norvane/core/fs.hpp"

namespace norvane::app {

namespace {

// Reads one record's fields from an object (by key) or an array (by position). Each field is
// read by `field(index, value)`; the first failure is kept and the rest is skipped.
class FieldsReader {
 public:
  // Holds the document and the value by reference, so a reader must not outlive either; the keys'
  // order fixes the index each field gets.
  FieldsReader(const json::Document& doc, const json::Value& v, std::string_view record,
               std::initializer_list<std::string_view> keys)
      : doc_(doc), v_(v), record_(record), keys_(keys) {}

  // Calls `field(i, value)` for every field present, in declaration order.
  template <typename F>
  std::optional<json::JsonError> each(F&& field) {
    if (v_.is_object()) {
      size_t i = 0;
      for (std::string_view key : keys_) {
        auto it = v_.find(std::string(key));
        // A missing key is skipped and its member keeps its default; the index still advances
        // below, so `{"mail": true}` calls `field(1, ...)` only.
        if (it != v_.end()) {
          if (auto e = field(i, *it)) return place(std::move(*e), *it);
        }
        ++i;
      }
      return std::nullopt;
    }
    if (v_.is_array()) {
      // A longer array is refused, while a shorter one is accepted and leaves the trailing members
      // at their defaults: with 5 keys, 6 elements give "invalid length 6 ... at most 5 elements".
      if (v_.size() > keys_.size()) {
        return place(
            json::JsonError{"invalid length " + std::to_string(v_.size()) + ", expected struct " +
                                std::string(record_) + " with at most " + std::to_string(keys_.size()) + " elements",
                            0, 0},
            v_);
      }
      for (size_t i = 0; i < v_.size(); ++i) {
        if (auto e = field(i, v_[i])) return place(std::move(*e), v_[i]);
      }
      return std::nullopt;
    }
    // Any other kind of value, such as a number, string or null, is a type mismatch named after
    // the record.
    return place(json::mismatch(v_, "struct " + std::string(record_)), v_);
  }

 private:
  // A line of 0 marks an error not yet placed; an error that already carries a line is kept, so a
  // failure inside a nested record points at the innermost value rather than at the field holding
  // it.
  json::JsonError place(json::JsonError e, const json::Value& at) const {
    if (e.line == 0) {
      json::Position p = doc_.position_of(at);
      e.line = p.line;
      e.column = p.column;
    }
    return e;
  }

  const json::Document& doc_;
  const json::Value& v_;
  std::string_view record_;
  std::vector<std::string_view> keys_;
};

// Leaves `out` untouched when decoding fails, so a failed field never half-writes a member.
template <typename T>
std::optional<json::JsonError> decode_into(const json::Document& doc, const json::Value& v, T& out) {
  auto r = json::Decoder<T>::decode(doc, v);
  if (!r.ok()) return std::move(r).error();
  out = std::move(r).value();
  return std::nullopt;
}

Result<ModuleNotificationPrefs, json::JsonError> read_notifications(const json::Document& doc, const json::Value& v) {
  ModuleNotificationPrefs out;
  FieldsReader r(doc, v, "ModuleNotificationPrefs", {"vorta", "mail", "todo", "drive"});
  auto e = r.each([&](size_t i, const json::Value& f) -> std::optional<json::JsonError> {
    // `default` serves the last key: `each` only passes indexes below the key count, 4 here.
    switch (i) {
      case 0: return decode_into(doc, f, out.vorta);
      case 1: return decode_into(doc, f, out.mail);
      case 2: return decode_into(doc, f, out.todo);
      default: return decode_into(doc, f, out.drive);
    }
  });
  if (e) return err(std::move(*e));
  return out;
}

Result<DoNotDisturbPrefs, json::JsonError> read_do_not_disturb(const json::Document& doc, const json::Value& v) {
  DoNotDisturbPrefs out;
  FieldsReader r(doc, v, "DoNotDisturbPrefs", {"enabled", "schedule_enabled", "start_minutes", "end_minutes"});
  auto e = r.each([&](size_t i, const json::Value& f) -> std::optional<json::JsonError> {
    switch (i) {
      case 0: return decode_into(doc, f, out.enabled);
      case 1: return decode_into(doc, f, out.schedule_enabled);
      case 2: return decode_into(doc, f, out.start_minutes);
      default: return decode_into(doc, f, out.end_minutes);
    }
  });
  if (e) return err(std::move(*e));
  return out;
}

// Adapts a nested reader's Result to the optional-error shape that `each` expects.
template <typename T>
std::optional<json::JsonError> nested_into(Result<T, json::JsonError> r, T& out) {
  if (!r.ok()) return std::move(r).error();
  out = std::move(r).value();
  return std::nullopt;
}

}  // namespace

Result<AppPreferences, json::JsonError> read_preferences(const json::Document& doc, const json::Value& v) {
  AppPreferences out;
  FieldsReader r(doc, v, "AppPreferences",
                 {"notifications", "do_not_disturb", "launch_at_login", "sync_paused", "poll_interval_secs"});
  auto e = r.each([&](size_t i, const json::Value& f) -> std::optional<json::JsonError> {
    switch (i) {
      case 0: return nested_into(read_notifications(doc, f), out.notifications);
      case 1: return nested_into(read_do_not_disturb(doc, f), out.do_not_disturb);
      case 2: return decode_into(doc, f, out.launch_at_login);
      case 3: return decode_into(doc, f, out.sync_paused);
      default: return decode_into(doc, f, out.poll_interval_secs);
    }
  });
  if (e) return err(std::move(*e));
  // Out-of-range numbers are not errors: they are clamped only after every field has decoded.
  return out.clamped();
}

AppPreferences load_preferences(const std::filesystem::path& data_dir) {
  auto text = core::fs::read_own_file(data_dir / kPreferencesFileName);
  // A missing or unreadable file gives the defaults.
  if (!text.ok()) return AppPreferences{};
  // The strict reader refuses a byte-order mark, invalid UTF-8, a key given twice and anything
  // after the value: each of those gives the defaults, nothing of the file kept.
  auto doc = json::parse(text.value());
  if (!doc.ok()) return AppPreferences{};
  auto prefs = read_preferences(doc.value(), doc.value().root());
  // One mistyped field anywhere discards the whole file, not only that field.
  if (!prefs.ok()) return AppPreferences{};
  return prefs.value();
}

std::string preferences_file_text(const AppPreferences& prefs) {
  // Only booleans and integers: the writer cannot meet invalid UTF-8 here.
  auto text = json::dump_pretty(to_json(prefs));
  // A failed dump yields an empty text.
  return text.ok() ? text.value() : std::string();
}

core::CoreStatus save_preferences(const AppPreferences& prefs, const std::filesystem::path& data_dir) {
  // If the folder cannot be made, this returns before anything is written.
  NV_TRY_VOID(core::fs::create_dir_private(data_dir));
  return core::fs::write_file_atomic(data_dir / kPreferencesFileName, preferences_file_text(prefs),
                                     core::fs::kPrivateFileMode);
}

std::string save_error_text(const core::CoreError& e) { return e.detail; }

Result<Unit, std::string> apply_sync_paused(AppState& state, bool paused) {
  // The flag is changed first; the lambda below returns a copy of the updated preferences, so the
  // save runs outside that lock.
  auto flag = state.sync_paused.with([paused](bool& f) { f = paused; });
  if (!flag.ok()) return err(std::move(flag).error());

  auto copy = state.preferences.with([paused](AppPreferences& p) {
    p.sync_paused = paused;
    return p;
  });
  if (!copy.ok()) return err(std::move(copy).error());

  // Saved with no lock held; memory keeps the new value whatever the outcome.
  auto saved = save_preferences(copy.value(), state.data_dir);
  // A failed save returns the fixed text followed by the error's detail, and listeners are not
  // told.
  if (!saved.ok()) return err(kPersistPauseFailedText + save_error_text(saved.error()));
  state.pause_listeners.notify(paused);
  return Unit{};
}

}  // namespace norvane::app
