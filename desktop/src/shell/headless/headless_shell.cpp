/*
 * Builds the headless Shell as one Impl that is itself the Recorder and owns each service object,
 * each service holding a reference back to it. Tests drive it in three ways. The Shell accessors
 * hand out the services. The inspection methods copy shared state out under the Recorder mutex.
 * The simulated actions post closures to the loop, and each closure looks up the current handler
 * under the lock and then calls it with the lock released. invoke runs the page-call handler on
 * the loop thread when the loop runs on another thread, otherwise inline, and waits on a per-call
 * slot for the handler's verdict and its reply.
 */
#include "norvane/shell/headless/headless_shell.hpp"

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "credentials.hpp"
#include "desktop_services.hpp"
#include "loop.hpp"
#include "menus.hpp"
#include "recorder.hpp"
#include "windows.hpp"

namespace norvane::shell::headless {

// The shared record and one object per service, as the GTK backend has one per service.
class HeadlessShell::Impl : public Recorder {
 public:
  // Members are initialised in declaration order with loop first, so win, dialogs and process
  // receive a constructed loop. The lambda captures this and runs only once run starts, by which
  // time every member exists.
  Impl()
      : loop(*this, [this] { create_main_window(); }),
        win(*this, loop),
        events(*this),
        opener(*this),
        clipboard(*this),
        notifier(*this),
        creds(*this),
        autostart_svc(*this),
        shortcuts_svc(*this),
        menu_bar(*this),
        tray_svc(*this),
        dialogs(*this, loop),
        process(*this, loop) {}

  // The main window of the built configuration, created when the loop starts.
  void create_main_window() {
    // The spec is copied under the lock and the window is created after unlocking, because
    // win.create calls enter and takes m itself.
    std::optional<WindowSpec> main;
    {
      std::lock_guard<std::mutex> l(m);
      if (built) main = built->main_window;
    }
    // Creation is skipped for an empty label or a window that already exists (one the test
    // created, say). create's result is dropped, so a failure injected on "windows.create" shows
    // only in the recorded call.
    if (main && !main->label.empty() && !win.exists(main->label)) (void)win.create(*main);
  }

  HeadlessLoop loop;
  HeadlessWindows win;
  HeadlessEvents events;
  HeadlessOpener opener;
  HeadlessClipboard clipboard;
  HeadlessNotifier notifier;
  HeadlessCredentials creds;
  HeadlessAutostart autostart_svc;
  HeadlessShortcuts shortcuts_svc;
  HeadlessMenuBar menu_bar;
  HeadlessTray tray_svc;
  HeadlessDialogs dialogs;
  HeadlessProcess process;
};

HeadlessShell::HeadlessShell() : impl_(std::make_unique<Impl>()) {}
HeadlessShell::~HeadlessShell() = default;

ShellStatus HeadlessShell::build(const ShellConfig& config) {
  if (auto f = impl_->enter("build", json::Value{{"app_id", config.app_id}, {"main_window", config.main_window.label}}))
    return err(*f);
  std::lock_guard<std::mutex> l(impl_->m);
  // The config is stored only when build is not failed. create_main_window reads
  // built->main_window when the loop starts, so build must come before run for the main window to
  // appear.
  impl_->built = config;
  return ok_status();
}

void HeadlessShell::set_invoke_handler(InvokeHandler handler) {
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->invoke_handler = std::move(handler);
}

EventLoop& HeadlessShell::loop() { return impl_->loop; }
Windows& HeadlessShell::windows() { return impl_->win; }
Events& HeadlessShell::events() { return impl_->events; }
Opener& HeadlessShell::opener() { return impl_->opener; }
Clipboard& HeadlessShell::clipboard() { return impl_->clipboard; }
Notifier& HeadlessShell::notifier() { return impl_->notifier; }
CredentialStore& HeadlessShell::credentials() { return impl_->creds; }
Autostart& HeadlessShell::autostart() { return impl_->autostart_svc; }
GlobalShortcuts& HeadlessShell::shortcuts() { return impl_->shortcuts_svc; }
MenuBar& HeadlessShell::menu_bar() { return impl_->menu_bar; }
Tray& HeadlessShell::tray() { return impl_->tray_svc; }
Dialogs& HeadlessShell::dialogs() { return impl_->dialogs; }
Process& HeadlessShell::process() { return impl_->process; }

std::vector<RecordedCall> HeadlessShell::calls() const {
  std::lock_guard<std::mutex> l(impl_->m);
  // Returns a copy, so callers can inspect it while other threads keep recording.
  return impl_->calls;
}

std::vector<RecordedCall> HeadlessShell::calls_of(const std::string& op) const {
  std::lock_guard<std::mutex> l(impl_->m);
  std::vector<RecordedCall> out;
  for (const auto& c : impl_->calls)
    if (c.op == op) out.push_back(c);
  return out;
}

void HeadlessShell::clear_calls() {
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->calls.clear();
}

void HeadlessShell::set_trace(std::function<void(const RecordedCall&)> trace) {
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->trace_fn = std::move(trace);
}

void HeadlessShell::fail(const std::string& op, std::string text, int times) {
  std::lock_guard<std::mutex> l(impl_->m);
  // A count of 0 removes any pending failure for op. A negative count is stored as is and
  // Recorder::enter never erases it, so every call fails until cleared. Example: fail("x","t",2)
  // makes the next two enter("x") calls return "t", then removes the entry.
  if (times == 0) {
    impl_->failures.erase(op);
    return;
  }
  impl_->failures[op] = Recorder::Failure{std::move(text), times};
}

void HeadlessShell::clear_failures() {
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->failures.clear();
}

InvokeOutcome HeadlessShell::invoke(const std::string& command, const InvokeArgs& args, const std::string& window,
                                    std::chrono::milliseconds wait) {
  // Shared by this waiting thread, the call closure and the reply channel, which may fire later
  // from a task. It lives in a shared_ptr so it outlives whichever side finishes last.
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    bool handled_known = false, handled = false, answered = false, ok = false;
    std::string payload;
  };
  auto slot = std::make_shared<Slot>();
  // The handler is copied out under the lock so it can run without holding m, because it may call
  // services that enter the recorder.
  auto call = [this, slot, command, args, window]() {
    InvokeHandler handler;
    {
      std::lock_guard<std::mutex> l(impl_->m);
      handler = impl_->invoke_handler;
    }
    InvokeRequest req;
    req.window_label = window;
    req.command = command;
    req.args = args;
    // The reply may come from any thread; it only fills the slot and wakes the waiter.
    req.reply = ReplyChannel([slot](bool ok, std::string payload) {
      std::lock_guard<std::mutex> l(slot->m);
      slot->answered = true;
      slot->ok = ok;
      slot->payload = std::move(payload);
      slot->cv.notify_all();
    });
    bool handled = handler && handler(req);
    // An unhandled command is rejected through the same reply, so answered is true, ok is false
    // and the payload is the not-found text.
    if (!handled) req.reply.reject(command_not_found_text(command));
    std::lock_guard<std::mutex> l(slot->m);
    // Set after the handler returns, so a reply sent synchronously inside the handler is already
    // in the slot when the waiter sees the verdict.
    slot->handled_known = true;
    slot->handled = handled;
    slot->cv.notify_all();
  };
  // Page calls are served on the main thread: when the loop runs elsewhere, go through it.
  if (impl_->loop.running() && !impl_->loop.is_main_thread()) {
    // post fails only once the loop has ended; the outcome then reads as answered but not handled,
    // carrying the not-found text.
    if (!impl_->loop.post(call)) return InvokeOutcome{false, true, false, command_not_found_text(command)};
  } else {
    call();
  }
  std::unique_lock<std::mutex> l(slot->m);
  auto deadline = std::chrono::steady_clock::now() + wait;
  // Both waits share one deadline, so wait bounds the total time. If no verdict arrives in time,
  // handled stays false. If the call was handled but no reply came by the deadline, answered stays
  // false and the payload is empty.
  slot->cv.wait_until(l, deadline, [&] { return slot->handled_known; });
  if (slot->handled_known && slot->handled) slot->cv.wait_until(l, deadline, [&] { return slot->answered; });
  return InvokeOutcome{slot->handled, slot->answered, slot->ok, slot->payload};
}

void HeadlessShell::request_close(const std::string& label) {
  impl_->loop.post([this, label] {
    WindowEventHandler handler;
    {
      std::lock_guard<std::mutex> l(impl_->m);
      // A label already gone when the closure runs, for example one closed twice, is ignored
      // without calling the handler.
      if (!impl_->find_window(label)) return;
      handler = impl_->window_handler;
    }
    WindowEvent ev(label, WindowEventKind::CloseRequested);
    // The handler runs with m released, so it may call window services; it can prevent the close
    // through ev.
    if (handler) handler(ev);
    if (ev.close_prevented()) return;
    std::lock_guard<std::mutex> l(impl_->m);
    // The list is read again under a new lock because the handler may have changed it meanwhile;
    // remove_if erases every entry with this label.
    auto& ws = impl_->windows;
    ws.erase(std::remove_if(ws.begin(), ws.end(), [&](const WindowState& w) { return w.spec.label == label; }),
             ws.end());
  });
}

void HeadlessShell::click_menu(const std::string& id) {
  impl_->loop.post([this, id] {
    MenuHandler h;
    {
      std::lock_guard<std::mutex> l(impl_->m);
      h = impl_->menu_handler;
    }
    // The id is passed on whether or not any menu item has it; with no handler installed, the
    // click is dropped.
    if (h) h(id);
  });
}

void HeadlessShell::click_tray(const std::string& id) {
  impl_->loop.post([this, id] {
    MenuHandler h;
    {
      std::lock_guard<std::mutex> l(impl_->m);
      // The tray's own on_menu_event is used, not the application-menu handler; when there is no
      // tray, nothing runs.
      if (impl_->tray) h = impl_->tray->on_menu_event;
    }
    if (h) h(id);
  });
}

void HeadlessShell::press_shortcut(const std::string& accelerator, ShortcutState state) {
  impl_->loop.post([this, accelerator, state] {
    std::function<void(ShortcutState)> h;
    {
      std::lock_guard<std::mutex> l(impl_->m);
      // Registration refuses duplicates, so at most one entry matches; an unknown accelerator does
      // nothing.
      for (const auto& s : impl_->shortcuts)
        if (s.first == accelerator) h = s.second;
    }
    if (h) h(state);
  });
}

// Each dialog call reads these answers when it is made, not when its callback runs.
void HeadlessShell::set_dialog_answers(bool accepted, std::optional<std::string> folder) {
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->dialog_accept = accepted;
  impl_->dialog_folder = std::move(folder);
}

std::optional<WindowState> HeadlessShell::window(const std::string& label) const {
  std::lock_guard<std::mutex> l(impl_->m);
  // Returns a copy of the state, so it stays valid after the window is closed.
  if (WindowState* w = impl_->find_window(label)) return *w;
  return std::nullopt;
}

std::optional<TraySpec> HeadlessShell::tray_spec() const {
  std::lock_guard<std::mutex> l(impl_->m);
  return impl_->tray;
}

std::optional<std::string> HeadlessShell::tray_label(const std::string& item_id) const {
  std::lock_guard<std::mutex> l(impl_->m);
  if (!impl_->tray) return std::nullopt;
  // Searches the stored tray menu, so the result reflects changes made by set_item_label.
  return find_label(impl_->tray->menu, item_id);
}

std::vector<MenuItem> HeadlessShell::application_menu() const {
  std::lock_guard<std::mutex> l(impl_->m);
  return impl_->app_menu;
}

std::vector<std::string> HeadlessShell::shortcut_accelerators() const {
  std::lock_guard<std::mutex> l(impl_->m);
  std::vector<std::string> out;
  for (const auto& s : impl_->shortcuts) out.push_back(s.first);
  return out;
}

bool HeadlessShell::autostart_enabled() const {
  std::lock_guard<std::mutex> l(impl_->m);
  return impl_->autostart;
}

std::optional<std::string> HeadlessShell::clipboard_text() const {
  std::lock_guard<std::mutex> l(impl_->m);
  return impl_->clipboard_text;
}

std::optional<std::string> HeadlessShell::stored_secret(const std::string& service, const std::string& user) const {
  std::lock_guard<std::mutex> l(impl_->m);
  auto it = impl_->secrets.find({service, user});
  if (it == impl_->secrets.end()) return std::nullopt;
  return it->second;
}

void HeadlessShell::set_credentials_unavailable(std::optional<std::string> text) {
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->credentials_unavailable = std::move(text);
}

std::optional<ShellConfig> HeadlessShell::built_config() const {
  std::lock_guard<std::mutex> l(impl_->m);
  return impl_->built;
}

// Runs queued closures on the caller's thread. Each simulated action above needs either this or a
// running loop before its handler fires.
size_t HeadlessShell::drain() { return impl_->loop.drain(); }

}  // namespace norvane::shell::headless
