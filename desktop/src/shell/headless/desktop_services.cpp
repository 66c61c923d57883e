/*
 * Implements the headless opener, clipboard, notifier, autostart, dialogs and process services
 * over the shared Recorder. Every method first calls rec_.enter with an "area.operation" name and
 * JSON arguments, which records the call and returns any injected failure text. Synchronous
 * methods return that text as an error before touching state, and the state they keep (clipboard
 * text, autostart flag) is written under rec_.m afterwards. Dialogs never fail synchronously: they
 * read the answers the test set and post the callback to the loop, so done runs later on the loop
 * thread. Restart asks the loop to quit with code 0.
 */
#include "desktop_services.hpp"

#include <utility>

namespace norvane::shell::headless {

ShellStatus HeadlessOpener::open_url(const std::string& url) { return simple("opener.open_url", "url", url); }
ShellStatus HeadlessOpener::open_path(const std::string& path) { return simple("opener.open_path", "path", path); }
ShellStatus HeadlessOpener::reveal(const std::string& path) { return simple("opener.reveal", "path", path); }

// Shared by the three opener operations. It only records the call under op with a one-key JSON
// object {key: v}; nothing is opened, so the result depends solely on injected failures.
ShellStatus HeadlessOpener::simple(const char* op, const char* key, const std::string& v) {
  if (auto f = rec_.enter(op, json::Value{{key, v}})) return err(*f);
  return ok_status();
}

ShellStatus HeadlessClipboard::write_text(const std::string& text) {
  if (auto f = rec_.enter("clipboard.write_text", json::Value{{"text", text}})) return err(*f);
  // enter locks rec_.m itself, so the lock is taken only after it returns.
  std::lock_guard<std::mutex> l(rec_.m);
  rec_.clipboard_text = text;
  return ok_status();
}

ShellStatus HeadlessNotifier::notify(const std::string& title, const std::string& body) {
  if (auto f = rec_.enter("notifier.notify", json::Value{{"title", title}, {"body", body}})) return err(*f);
  return ok_status();
}

ShellStatus HeadlessAutostart::enable() { return set("autostart.enable", true); }
ShellStatus HeadlessAutostart::disable() { return set("autostart.disable", false); }

ShellResult<bool> HeadlessAutostart::is_enabled() {
  if (auto f = rec_.enter("autostart.is_enabled", json::Value::object())) return err(*f);
  std::lock_guard<std::mutex> l(rec_.m);
  return rec_.autostart;
}

ShellStatus HeadlessAutostart::set(const char* op, bool on) {
  // Enable and disable record the same arguments, the "--minimized" launch flag, so only the op
  // name tells them apart.
  if (auto f = rec_.enter(op, json::Value{{"args", json::Value::array({"--minimized"})}})) return err(*f);
  std::lock_guard<std::mutex> l(rec_.m);
  // Written only after the failure check, so an injected failure leaves the flag unchanged; the
  // shell's autostart_enabled reads this same field.
  rec_.autostart = on;
  return ok_status();
}

void HeadlessDialogs::message(const MessageBox& box, std::function<void(bool)> done) {
  auto f = rec_.enter("dialogs.message", json::Value{{"title", box.title}, {"message", box.message}});
  // The callback takes only a bool, so an injected failure becomes a refusal (false) rather than
  // an error.
  bool accepted;
  {
    std::lock_guard<std::mutex> l(rec_.m);
    accepted = !f && rec_.dialog_accept;
  }
  // The answer is captured by value before posting, so a later set_dialog_answers does not change
  // it. If the loop has ended, post returns false and done is not called.
  loop_.post([done = std::move(done), accepted] { done(accepted); });
}

void HeadlessDialogs::choose_folder(const std::string& title, std::function<void(std::optional<std::string>)> done) {
  auto f = rec_.enter("dialogs.choose_folder", json::Value{{"title", title}});
  std::optional<std::string> folder;
  {
    std::lock_guard<std::mutex> l(rec_.m);
    // On failure, folder stays empty, the same as a cancelled choice. Otherwise it is whatever
    // set_dialog_answers last stored, which may itself be empty.
    if (!f) folder = rec_.dialog_folder;
  }
  loop_.post([done = std::move(done), folder] { done(folder); });
}

ShellStatus HeadlessProcess::restart() {
  if (auto f = rec_.enter("process.restart", json::Value::object())) return err(*f);
  // quit records "loop.quit" as well, so a restart leaves two recorded calls.
  loop_.quit(0);
  return ok_status();
}

}  // namespace norvane::shell::headless
