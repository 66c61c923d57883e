/*
 * Keeps windows as WindowState entries in the Recorder, keyed by label, and records most window
 * operations. Show, hide, focus and unminimize go through change. change records the call and
 * returns any injected failure; then, under the lock, it finds the window and applies a small
 * mutation. A missing label yields "window not found: label". clear_browsing_data answers through
 * the loop instead of returning, and emit_all only records. The shell's create_main_window and
 * request_close work on the same list.
 */
#include "windows.hpp"

#include <utility>

namespace norvane::shell::headless {

namespace {

// Any kind other than Local is recorded as "external".
const char* window_url_kind(WindowUrl::Kind k) { return k == WindowUrl::Kind::Local ? "local" : "external"; }

std::string missing(const std::string& label) { return "window not found: " + label; }

}  // namespace

ShellStatus HeadlessWindows::create(const WindowSpec& spec) {
  if (auto f = rec_.enter("windows.create", json::Value{{"label", spec.label},
                                                        {"url_kind", window_url_kind(spec.url.kind)},
                                                        {"url", spec.url.text},
                                                        {"title", spec.title},
                                                        {"width", spec.width},
                                                        {"height", spec.height}}))
    return err(*f);
  std::lock_guard<std::mutex> l(rec_.m);
  for (const auto& w : rec_.windows)
    if (w.spec.label == spec.label) return err("a window with the label `" + spec.label + "` already exists");
  WindowState w;
  w.spec = spec;
  // A window created visible also starts focused; the focus flags of other windows are left as
  // they are.
  w.visible = spec.visible;
  w.focused = spec.visible;
  rec_.windows.push_back(std::move(w));
  return ok_status();
}

bool HeadlessWindows::exists(const std::string& label) {
  std::lock_guard<std::mutex> l(rec_.m);
  return rec_.find_window(label) != nullptr;
}

std::vector<std::string> HeadlessWindows::labels() {
  std::lock_guard<std::mutex> l(rec_.m);
  std::vector<std::string> out;
  for (const auto& w : rec_.windows) out.push_back(w.spec.label);
  return out;
}

ShellStatus HeadlessWindows::show(const std::string& label) {
  return change("windows.show", label, [](WindowState& w) { w.visible = true; });
}

ShellStatus HeadlessWindows::hide(const std::string& label) {
  return change("windows.hide", label, [](WindowState& w) {
    w.visible = false;
    // A hidden window does not keep focus.
    w.focused = false;
  });
}

ShellStatus HeadlessWindows::focus(const std::string& label) {
  return change("windows.focus", label, [&](WindowState& w) {
    // Focus is exclusive, so every other window loses it. This runs inside change with rec_.m
    // held, which is why it can touch rec_.windows directly.
    for (auto& o : rec_.windows) o.focused = false;
    w.focused = true;
  });
}

ShellStatus HeadlessWindows::unminimize(const std::string& label) {
  return change("windows.unminimize", label, [](WindowState& w) { w.minimized = false; });
}

ShellStatus HeadlessWindows::eval(const std::string& label, const std::string& script) {
  if (auto f = rec_.enter("windows.eval", json::Value{{"label", label}, {"script", script}})) return err(*f);
  std::lock_guard<std::mutex> l(rec_.m);
  WindowState* w = rec_.find_window(label);
  if (!w) return err(missing(label));
  // Scripts are only appended, in order, for inspection through the shell's window(); nothing
  // executes them.
  w->scripts.push_back(script);
  return ok_status();
}

void HeadlessWindows::clear_browsing_data(const std::string& label, std::function<void(ShellStatus)> done) {
  auto f = rec_.enter("windows.clear_browsing_data", json::Value{{"label", label}});
  ShellStatus result = ok_status();
  // Either an injected failure or a missing window becomes the result; the window itself is not
  // changed.
  if (f) {
    result = err(*f);
  } else {
    std::lock_guard<std::mutex> l(rec_.m);
    if (!rec_.find_window(label)) result = err(missing(label));
  }
  // The platform answers later, from the loop.
  loop_.post([done = std::move(done), result]() mutable { done(result); });
}

void HeadlessWindows::set_event_handler(WindowEventHandler handler) {
  // Not recorded, unlike most operations, so it cannot be made to fail.
  std::lock_guard<std::mutex> l(rec_.m);
  rec_.window_handler = std::move(handler);
}

// fn runs with rec_.m held, so it must not call enter or anything else that locks m.
ShellStatus HeadlessWindows::change(const char* op, const std::string& label,
                                    const std::function<void(WindowState&)>& fn) {
  if (auto f = rec_.enter(op, json::Value{{"label", label}})) return err(*f);
  std::lock_guard<std::mutex> l(rec_.m);
  WindowState* w = rec_.find_window(label);
  if (!w) return err(missing(label));
  fn(*w);
  return ok_status();
}

ShellStatus HeadlessEvents::emit_all(const std::string& event, const json::Value& payload) {
  // Nothing is delivered to any page; the event and payload are only recorded.
  if (auto f = rec_.enter("events.emit_all", json::Value{{"event", event}, {"payload", payload}})) return err(*f);
  return ok_status();
}

}  // namespace norvane::shell::headless
