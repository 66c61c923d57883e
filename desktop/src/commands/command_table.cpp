/*
 * Declares every command the page may call. Each row gives the name the dispatcher matches and
 * whether it runs on the calling thread (Sync) or as a runtime task (Async). It also gives the
 * arguments, in the order they are taken, and the body. The helpers below build ArgSpec values
 * that pair an ArgKind with a JSON key.
 */
#include "norvane/commands/command_table.hpp"

#include "norvane/commands/drive_commands.hpp"
#include "norvane/commands/eviction.hpp"
#include "norvane/commands/local_files.hpp"
#include "norvane/commands/notification_commands.hpp"
#include "norvane/commands/preference_commands.hpp"
#include "norvane/commands/pwa_commands.hpp"
#include "norvane/commands/session_commands.hpp"
#include "norvane/commands/sync_commands.hpp"
#include "norvane/commands/sync_log_commands.hpp"

namespace norvane::commands {

namespace {

// State and App have empty keys because the dispatcher supplies them from the application instead
// of reading the page's JSON.
constexpr ArgSpec kState{ArgKind::State, ""};
constexpr ArgSpec kApp{ArgKind::App, ""};
// Text and Flag are required: a missing key fails the call with "missing required key".
constexpr ArgSpec text(const char* k) { return {ArgKind::Text, k}; }
constexpr ArgSpec flag(const char* k) { return {ArgKind::Flag, k}; }
// For the optional kinds, a missing key and a JSON null give the same empty optional.
constexpr ArgSpec opt_text(const char* k) { return {ArgKind::OptText, k}; }
constexpr ArgSpec opt_i64(const char* k) { return {ArgKind::OptI64, k}; }
// OptU64 is decoded as unsigned, so a negative number fails where OptI64 would accept it.
constexpr ArgSpec opt_u64(const char* k) { return {ArgKind::OptU64, k}; }
constexpr ArgSpec text_list(const char* k) { return {ArgKind::TextList, k}; }
// A Record keeps only a pointer to the JSON value. The body decodes it later with its own reader.
constexpr ArgSpec record(const char* k) { return {ArgKind::Record, k}; }

}  // namespace

// A function-local static, built once on first use. find_command scans it front to back, so if two
// rows shared a name, only the first would ever run. Async rows are the ones run as tasks on the
// runtime, off the thread that received the call.
const CommandTable& command_table() {
  using R = RunKind;
  // name, how it runs, its arguments in the order they are taken, its body.
  static const CommandTable table = {
      {"notify", R::Sync, {kApp, kState, record("request")}, &notify},
      {"clear_notifications", R::Sync, {kState}, &clear_notifications},
      {"mark_notifications_read", R::Sync, {kState, opt_text("id")}, &mark_notifications_read},
      {"list_notifications", R::Sync, {kState}, &list_notifications},
      {"set_do_not_disturb", R::Sync, {kState, flag("enabled")}, &set_do_not_disturb},
      {"get_preferences", R::Sync, {kState}, &get_preferences},
      {"set_preferences", R::Sync, {kState, record("preferences")}, &set_preferences},
      {"get_config", R::Sync, {kState}, &get_config},
      {"select_spaces", R::Sync, {kState, text_list("spaceIds")}, &select_spaces},
      {"set_sync_root", R::Sync, {kState, text("path")}, &set_sync_root},
      {"sync_status", R::Sync, {kState}, &sync_status},
      {"logout", R::Sync, {kState}, &logout},
      {"get_saved_session", R::Sync, {kState}, &get_saved_session},
      {"login_real", R::Async, {kState, text("email"), text("password")}, &login_real},
      {"list_spaces_real", R::Async, {kState}, &list_spaces_real},
      {"open_pwa_window", R::Sync, {kApp, text("moduleId"), text("title"), text("url")}, &open_pwa_window},
      {"reset_pwa_session", R::Sync, {kApp}, &reset_pwa_session},
      {"open_quillo", R::Sync, {kApp}, &open_quillo},
      {"run_pull_sync", R::Async, {kApp}, &run_pull_sync},
      {"pull_progress", R::Sync, {kState}, &pull_progress},
      {"run_push_sync", R::Async, {kApp}, &run_push_sync},
      {"push_progress", R::Sync, {kState}, &push_progress},
      {"get_sync_logs", R::Sync, {kState, opt_u64("limit")}, &get_sync_logs},
      {"export_sync_logs", R::Sync, {kState}, &export_sync_logs},
      {"clear_sync_logs", R::Sync, {kState}, &clear_sync_logs},
      {"list_local_files", R::Sync, {kState, opt_i64("limit"), opt_i64("offset")}, &list_local_files},
      {"drive_file_actions", R::Sync, {kState, text("localPath")}, &drive_file_actions},
      {"copy_drive_link", R::Sync, {kApp, kState, text("localPath")}, &copy_drive_link},
      {"open_in_norvane", R::Sync, {kApp, kState, text("localPath")}, &open_in_norvane},
      {"reveal_in_file_manager", R::Sync, {kApp, kState, text("localPath")}, &reveal_in_file_manager},
      {"open_sync_root", R::Sync, {kApp, kState}, &open_sync_root},
      {"download_file", R::Sync, {kState, text("localPath")}, &download_file},
      {"pin_file", R::Sync, {kState, text("localPath")}, &pin_file},
      {"unpin_file", R::Sync, {kState, text("localPath")}, &unpin_file},
      {"evict_file", R::Sync, {kState, text("localPath")}, &evict_file},
      {"set_sync_paused", R::Sync, {kState, flag("paused")}, &set_sync_paused},
      {"get_sync_paused", R::Sync, {kState}, &get_sync_paused},
  };
  // Returns the single static table. A Dispatcher takes its table by value, so it holds its own
  // copy.
  return table;
}

}  // namespace norvane::commands
