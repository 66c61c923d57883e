#include "norvane/commands/preference_commands.hpp"

#include "norvane/app/preferences.hpp"

namespace norvane::commands {

namespace {

json::Value paused_reply(bool paused) {
  json::Value o = json::Value::object();
  o["paused"] = paused;
  return o;
}

}  // namespace

CommandResult get_preferences(CommandCall& call) {
  auto prefs = call.state().preferences.read();
  if (!prefs.ok()) return err(std::move(prefs).error());
  return app::to_json(prefs.value());
}

CommandResult set_preferences(CommandCall& call) {
  auto given = call.record_with<app::AppPreferences>("preferences", &app::read_preferences);
  if (!given.ok()) return err(std::move(given).error());
  app::AppPreferences next = given.value();
  AppState& state = call.state();

  // The stored pause follows the running flag, whatever the page sends: the preferences panel
  // sends back the value it read earlier, and a pause set from the tray meanwhile would
  // otherwise be lost at the next start. The pause changes only through apply_sync_paused.
  auto flag = state.sync_paused.read();
  if (!flag.ok()) return err(std::move(flag).error());
  next.sync_paused = flag.value();

  auto stored = state.preferences.with([&next](app::AppPreferences& p) { p = next; });
  if (!stored.ok()) return err(std::move(stored).error());

  auto saved = app::save_preferences(next, state.data_dir);
  if (!saved.ok()) return err(app::kSavePreferencesFailedText + app::save_error_text(saved.error()));
  return app::to_json(next);
}

CommandResult set_do_not_disturb(CommandCall& call) {
  const bool enabled = call.flag("enabled");
  AppState& state = call.state();
  auto copy = state.preferences.with([enabled](app::AppPreferences& p) {
    p.do_not_disturb.enabled = enabled;
    return p;
  });
  if (!copy.ok()) return err(std::move(copy).error());

  auto saved = app::save_preferences(copy.value(), state.data_dir);
  if (!saved.ok()) return err(app::kSavePreferencesFailedText + app::save_error_text(saved.error()));
  return app::to_json(copy.value());
}

CommandResult set_sync_paused(CommandCall& call) {
  const bool paused = call.flag("paused");
  auto applied = app::apply_sync_paused(call.state(), paused);
  if (!applied.ok()) return err(std::move(applied).error());
  return paused_reply(paused);
}

CommandResult get_sync_paused(CommandCall& call) {
  auto flag = call.state().sync_paused.read();
  if (!flag.ok()) return err(std::move(flag).error());
  return paused_reply(flag.value());
}

}  // namespace norvane::commands
