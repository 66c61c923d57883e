#include "norvane/shell/headless/headless_shell.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace norvane::shell::headless {

namespace {

json::Value menu_json(const std::vector<MenuItem>& items);

json::Value menu_item_json(const MenuItem& m) {
  json::Value o = json::Value::object();
  switch (m.kind) {
    case MenuItem::Kind::Text:
      o["kind"] = "text";
      o["id"] = m.id;
      o["label"] = m.label;
      o["enabled"] = m.enabled;
      break;
    case MenuItem::Kind::Separator: o["kind"] = "separator"; break;
    case MenuItem::Kind::Submenu:
      o["kind"] = "submenu";
      o["id"] = m.id;
      o["label"] = m.label;
      o["items"] = menu_json(m.children);
      break;
    case MenuItem::Kind::Predefined: {
      static const char* names[] = {"undo", "redo", "cut", "copy", "paste", "select_all", "minimize", "maximize", "close_window"};
      o["kind"] = "predefined";
      o["item"] = names[static_cast<int>(m.predefined)];
      break;
    }
  }
  return o;
}

json::Value menu_json(const std::vector<MenuItem>& items) {
  json::Value a = json::Value::array();
  for (const MenuItem& m : items) a.push_back(menu_item_json(m));
  return a;
}

bool relabel(std::vector<MenuItem>& items, const std::string& id, const std::string& label) {
  for (MenuItem& m : items) {
    if (m.kind == MenuItem::Kind::Text && m.id == id) {
      m.label = label;
      return true;
    }
    if (m.kind == MenuItem::Kind::Submenu && relabel(m.children, id, label)) return true;
  }
  return false;
}

std::optional<std::string> find_label(const std::vector<MenuItem>& items, const std::string& id) {
  for (const MenuItem& m : items) {
    if (m.kind == MenuItem::Kind::Text && m.id == id) return m.label;
    if (m.kind == MenuItem::Kind::Submenu)
      if (auto l = find_label(m.children, id)) return l;
  }
  return std::nullopt;
}

const char* window_url_kind(WindowUrl::Kind k) { return k == WindowUrl::Kind::Local ? "local" : "external"; }

}  // namespace

class HeadlessShell::Impl {
 public:
  // ---- recording
  struct Failure {
    std::string text;
    int times;
  };

  // Records the call and answers the injected failure, if any.
  std::optional<std::string> enter(const std::string& op, json::Value args) {
    std::function<void(const RecordedCall&)> trace;
    RecordedCall call{op, std::move(args), false};
    std::optional<std::string> failure;
    {
      std::lock_guard<std::mutex> l(m);
      auto it = failures.find(op);
      if (it != failures.end()) {
        failure = it->second.text;
        if (it->second.times > 0 && --it->second.times == 0) failures.erase(it);
      }
      call.failed = failure.has_value();
      calls.push_back(call);
      trace = trace_fn;
    }
    if (trace) trace(call);
    return failure;
  }

  // ---- main-thread queue
  class Loop final : public EventLoop {
   public:
    explicit Loop(Impl& impl) : impl_(impl), main_id_(std::this_thread::get_id()) {}
    bool post(std::function<void()> fn) override {
      std::lock_guard<std::mutex> l(m_);
      if (ended_) return false;
      queue_.push_back(std::move(fn));
      cv_.notify_all();
      return true;
    }
    bool is_main_thread() const override {
      std::lock_guard<std::mutex> l(m_);
      return std::this_thread::get_id() == main_id_;
    }
    int run(std::function<void()> on_started) override {
      {
        std::lock_guard<std::mutex> l(m_);
        main_id_ = std::this_thread::get_id();
        running_ = true;
      }
      impl_.enter("loop.run", json::Value::object());
      impl_.create_main_window();
      if (on_started) guarded(on_started);
      for (;;) {
        std::function<void()> fn;
        {
          std::unique_lock<std::mutex> l(m_);
          cv_.wait(l, [&] { return quit_ || !queue_.empty(); });
          if (quit_) break;
          fn = std::move(queue_.front());
          queue_.pop_front();
        }
        guarded(fn);
      }
      std::lock_guard<std::mutex> l(m_);
      ended_ = true;
      running_ = false;
      queue_.clear();
      return code_;
    }
    void quit(int code) override {
      impl_.enter("loop.quit", json::Value{{"code", code}});
      std::lock_guard<std::mutex> l(m_);
      if (quit_) return;
      quit_ = true;
      code_ = code;
      cv_.notify_all();
    }
    bool running() const {
      std::lock_guard<std::mutex> l(m_);
      return running_;
    }
    size_t drain() {
      size_t n = 0;
      for (;;) {
        std::function<void()> fn;
        {
          std::lock_guard<std::mutex> l(m_);
          if (queue_.empty()) return n;
          fn = std::move(queue_.front());
          queue_.pop_front();
        }
        guarded(fn);
        ++n;
      }
    }

   private:
    static void guarded(const std::function<void()>& fn) {
      try {
        fn();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "headless loop: queued work failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "headless loop: queued work failed\n");
      }
    }
    Impl& impl_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::thread::id main_id_;
    bool running_ = false, quit_ = false, ended_ = false;
    int code_ = 0;
  };

  class HWindows final : public Windows {
   public:
    explicit HWindows(Impl& impl) : impl_(impl) {}
    ShellStatus create(const WindowSpec& spec) override {
      if (auto f = impl_.enter("windows.create", json::Value{{"label", spec.label},
                                                             {"url_kind", window_url_kind(spec.url.kind)},
                                                             {"url", spec.url.text},
                                                             {"title", spec.title},
                                                             {"width", spec.width},
                                                             {"height", spec.height}}))
        return err(*f);
      std::lock_guard<std::mutex> l(impl_.m);
      for (const auto& w : impl_.windows)
        if (w.spec.label == spec.label) return err("a window with the label `" + spec.label + "` already exists");
      WindowState w;
      w.spec = spec;
      w.visible = spec.visible;
      w.focused = spec.visible;
      impl_.windows.push_back(std::move(w));
      return ok_status();
    }
    bool exists(const std::string& label) override {
      std::lock_guard<std::mutex> l(impl_.m);
      return impl_.find_window(label) != nullptr;
    }
    std::vector<std::string> labels() override {
      std::lock_guard<std::mutex> l(impl_.m);
      std::vector<std::string> out;
      for (const auto& w : impl_.windows) out.push_back(w.spec.label);
      return out;
    }
    ShellStatus show(const std::string& label) override {
      return change("windows.show", label, [](WindowState& w) { w.visible = true; });
    }
    ShellStatus hide(const std::string& label) override {
      return change("windows.hide", label, [](WindowState& w) {
        w.visible = false;
        w.focused = false;
      });
    }
    ShellStatus focus(const std::string& label) override {
      return change("windows.focus", label, [&](WindowState& w) {
        for (auto& o : impl_.windows) o.focused = false;
        w.focused = true;
      });
    }
    ShellStatus unminimize(const std::string& label) override {
      return change("windows.unminimize", label, [](WindowState& w) { w.minimized = false; });
    }
    ShellStatus eval(const std::string& label, const std::string& script) override {
      if (auto f = impl_.enter("windows.eval", json::Value{{"label", label}, {"script", script}})) return err(*f);
      std::lock_guard<std::mutex> l(impl_.m);
      WindowState* w = impl_.find_window(label);
      if (!w) return err(missing(label));
      w->scripts.push_back(script);
      return ok_status();
    }
    void clear_browsing_data(const std::string& label, std::function<void(ShellStatus)> done) override {
      auto f = impl_.enter("windows.clear_browsing_data", json::Value{{"label", label}});
      ShellStatus result = ok_status();
      if (f) {
        result = err(*f);
      } else {
        std::lock_guard<std::mutex> l(impl_.m);
        if (!impl_.find_window(label)) result = err(missing(label));
      }
      // The platform answers later, from the loop.
      impl_.loop.post([done = std::move(done), result]() mutable { done(result); });
    }
    void set_event_handler(WindowEventHandler handler) override {
      std::lock_guard<std::mutex> l(impl_.m);
      impl_.window_handler = std::move(handler);
    }

   private:
    static std::string missing(const std::string& label) { return "window not found: " + label; }
    template <typename F>
    ShellStatus change(const char* op, const std::string& label, F fn) {
      if (auto f = impl_.enter(op, json::Value{{"label", label}})) return err(*f);
      std::lock_guard<std::mutex> l(impl_.m);
      WindowState* w = impl_.find_window(label);
      if (!w) return err(missing(label));
      fn(*w);
      return ok_status();
    }
    Impl& impl_;
  };

  class HEvents final : public Events {
   public:
    explicit HEvents(Impl& impl) : impl_(impl) {}
    ShellStatus emit_all(const std::string& event, const json::Value& payload) override {
      if (auto f = impl_.enter("events.emit_all", json::Value{{"event", event}, {"payload", payload}})) return err(*f);
      return ok_status();
    }

   private:
    Impl& impl_;
  };

  class HOpener final : public Opener {
   public:
    explicit HOpener(Impl& impl) : impl_(impl) {}
    ShellStatus open_url(const std::string& url) override { return simple("opener.open_url", "url", url); }
    ShellStatus open_path(const std::string& path) override { return simple("opener.open_path", "path", path); }
    ShellStatus reveal(const std::string& path) override { return simple("opener.reveal", "path", path); }

   private:
    ShellStatus simple(const char* op, const char* key, const std::string& v) {
      if (auto f = impl_.enter(op, json::Value{{key, v}})) return err(*f);
      return ok_status();
    }
    Impl& impl_;
  };

  class HClipboard final : public Clipboard {
   public:
    explicit HClipboard(Impl& impl) : impl_(impl) {}
    ShellStatus write_text(const std::string& text) override {
      if (auto f = impl_.enter("clipboard.write_text", json::Value{{"text", text}})) return err(*f);
      std::lock_guard<std::mutex> l(impl_.m);
      impl_.clipboard_text = text;
      return ok_status();
    }

   private:
    Impl& impl_;
  };

  class HNotifier final : public Notifier {
   public:
    explicit HNotifier(Impl& impl) : impl_(impl) {}
    ShellStatus notify(const std::string& title, const std::string& body) override {
      if (auto f = impl_.enter("notifier.notify", json::Value{{"title", title}, {"body", body}})) return err(*f);
      return ok_status();
    }

   private:
    Impl& impl_;
  };

  class HEntry final : public CredentialEntry {
   public:
    HEntry(Impl& impl, std::string service, std::string user)
        : impl_(impl), service_(std::move(service)), user_(std::move(user)) {}
    Result<Unit, CredentialError> set_secret(const std::string& secret) override {
      if (auto e = gate("credentials.set")) return err(*e);
      std::lock_guard<std::mutex> l(impl_.m);
      impl_.secrets[key()] = secret;
      return Unit{};
    }
    Result<std::string, CredentialError> get_secret() override {
      if (auto e = gate("credentials.get")) return err(*e);
      std::lock_guard<std::mutex> l(impl_.m);
      auto it = impl_.secrets.find(key());
      if (it == impl_.secrets.end()) return err(CredentialError::no_entry());
      return it->second;
    }
    Result<Unit, CredentialError> delete_secret() override {
      if (auto e = gate("credentials.delete")) return err(*e);
      std::lock_guard<std::mutex> l(impl_.m);
      if (impl_.secrets.erase(key()) == 0) return err(CredentialError::no_entry());
      return Unit{};
    }

   private:
    std::pair<std::string, std::string> key() const { return {service_, user_}; }
    std::optional<CredentialError> gate(const char* op) {
      // The secret itself is never recorded.
      if (auto f = impl_.enter(op, json::Value{{"service", service_}, {"user", user_}}))
        return CredentialError::unavailable(*f);
      std::lock_guard<std::mutex> l(impl_.m);
      if (impl_.credentials_unavailable) return CredentialError::unavailable(*impl_.credentials_unavailable);
      return std::nullopt;
    }
    Impl& impl_;
    std::string service_, user_;
  };

  class HCredentials final : public CredentialStore {
   public:
    explicit HCredentials(Impl& impl) : impl_(impl) {}
    Result<std::unique_ptr<CredentialEntry>, CredentialError> entry(const std::string& service,
                                                                   const std::string& user) override {
      if (auto f = impl_.enter("credentials.entry", json::Value{{"service", service}, {"user", user}}))
        return err(CredentialError::unavailable(*f));
      return std::unique_ptr<CredentialEntry>(std::make_unique<HEntry>(impl_, service, user));
    }

   private:
    Impl& impl_;
  };

  class HAutostart final : public Autostart {
   public:
    explicit HAutostart(Impl& impl) : impl_(impl) {}
    ShellStatus enable() override { return set("autostart.enable", true); }
    ShellStatus disable() override { return set("autostart.disable", false); }
    ShellResult<bool> is_enabled() override {
      if (auto f = impl_.enter("autostart.is_enabled", json::Value::object())) return err(*f);
      std::lock_guard<std::mutex> l(impl_.m);
      return impl_.autostart;
    }

   private:
    ShellStatus set(const char* op, bool on) {
      if (auto f = impl_.enter(op, json::Value{{"args", json::Value::array({"--minimized"})}})) return err(*f);
      std::lock_guard<std::mutex> l(impl_.m);
      impl_.autostart = on;
      return ok_status();
    }
    Impl& impl_;
  };

  class HShortcuts final : public GlobalShortcuts {
   public:
    explicit HShortcuts(Impl& impl) : impl_(impl) {}
    ShellStatus register_shortcut(const std::string& accelerator, std::function<void(ShortcutState)> handler) override {
      if (auto f = impl_.enter("shortcuts.register", json::Value{{"accelerator", accelerator}})) return err(*f);
      std::lock_guard<std::mutex> l(impl_.m);
      for (const auto& s : impl_.shortcuts)
        if (s.first == accelerator) return err("HotKey already registered: " + accelerator);
      impl_.shortcuts.emplace_back(accelerator, std::move(handler));
      return ok_status();
    }

   private:
    Impl& impl_;
  };

  class HMenuBar final : public MenuBar {
   public:
    explicit HMenuBar(Impl& impl) : impl_(impl) {}
    ShellStatus set_application_menu(const std::vector<MenuItem>& menus) override {
      if (auto f = impl_.enter("menu_bar.set_application_menu", json::Value{{"menus", menu_json(menus)}})) return err(*f);
      std::lock_guard<std::mutex> l(impl_.m);
      impl_.app_menu = menus;
      return ok_status();
    }
    void set_handler(MenuHandler handler) override {
      impl_.enter("menu_bar.set_handler", json::Value::object());
      std::lock_guard<std::mutex> l(impl_.m);
      impl_.menu_handler = std::move(handler);
    }

   private:
    Impl& impl_;
  };

  class HTray final : public Tray {
   public:
    explicit HTray(Impl& impl) : impl_(impl) {}
    ShellStatus create(const TraySpec& spec) override {
      if (auto f = impl_.enter("tray.create", json::Value{{"id", spec.id},
                                                          {"tooltip", spec.tooltip},
                                                          {"icon_bytes", spec.icon_png.size()},
                                                          {"menu", menu_json(spec.menu)}}))
        return err(*f);
      std::lock_guard<std::mutex> l(impl_.m);
      if (impl_.tray) return err("tray icon `" + spec.id + "` already exists");
      impl_.tray = spec;
      return ok_status();
    }
    ShellStatus set_item_label(const std::string& tray_id, const std::string& item_id, const std::string& label) override {
      if (auto f = impl_.enter("tray.set_item_label", json::Value{{"tray", tray_id}, {"id", item_id}, {"label", label}}))
        return err(*f);
      std::lock_guard<std::mutex> l(impl_.m);
      if (!impl_.tray || impl_.tray->id != tray_id) return err("tray icon not found: " + tray_id);
      if (!relabel(impl_.tray->menu, item_id, label)) return err("menu item not found: " + item_id);
      return ok_status();
    }

   private:
    Impl& impl_;
  };

  class HDialogs final : public Dialogs {
   public:
    explicit HDialogs(Impl& impl) : impl_(impl) {}
    void message(const MessageBox& box, std::function<void(bool)> done) override {
      auto f = impl_.enter("dialogs.message", json::Value{{"title", box.title}, {"message", box.message}});
      bool accepted;
      {
        std::lock_guard<std::mutex> l(impl_.m);
        accepted = !f && impl_.dialog_accept;
      }
      impl_.loop.post([done = std::move(done), accepted] { done(accepted); });
    }
    void choose_folder(const std::string& title, std::function<void(std::optional<std::string>)> done) override {
      auto f = impl_.enter("dialogs.choose_folder", json::Value{{"title", title}});
      std::optional<std::string> folder;
      {
        std::lock_guard<std::mutex> l(impl_.m);
        if (!f) folder = impl_.dialog_folder;
      }
      impl_.loop.post([done = std::move(done), folder] { done(folder); });
    }

   private:
    Impl& impl_;
  };

  class HProcess final : public Process {
   public:
    explicit HProcess(Impl& impl) : impl_(impl) {}
    ShellStatus restart() override {
      if (auto f = impl_.enter("process.restart", json::Value::object())) return err(*f);
      impl_.loop.quit(0);
      return ok_status();
    }

   private:
    Impl& impl_;
  };

  Impl()
      : loop(*this), win(*this), events(*this), opener(*this), clipboard(*this), notifier(*this), creds(*this),
        autostart_svc(*this), shortcuts_svc(*this), menu_bar(*this), tray_svc(*this), dialogs(*this), process(*this) {}

  WindowState* find_window(const std::string& label) {
    for (auto& w : windows)
      if (w.spec.label == label) return &w;
    return nullptr;
  }

  void create_main_window() {
    std::optional<WindowSpec> main;
    {
      std::lock_guard<std::mutex> l(m);
      if (built) main = built->main_window;
    }
    if (main && !main->label.empty() && !win.exists(main->label)) (void)win.create(*main);
  }

  mutable std::mutex m;
  std::vector<RecordedCall> calls;
  std::map<std::string, Failure> failures;
  std::function<void(const RecordedCall&)> trace_fn;

  std::vector<WindowState> windows;
  WindowEventHandler window_handler;
  InvokeHandler invoke_handler;
  std::optional<ShellConfig> built;
  std::map<std::pair<std::string, std::string>, std::string> secrets;
  std::optional<std::string> credentials_unavailable;
  bool autostart = false;
  std::vector<std::pair<std::string, std::function<void(ShortcutState)>>> shortcuts;
  std::vector<MenuItem> app_menu;
  MenuHandler menu_handler;
  std::optional<TraySpec> tray;
  std::optional<std::string> clipboard_text;
  bool dialog_accept = true;
  std::optional<std::string> dialog_folder;

  Loop loop;
  HWindows win;
  HEvents events;
  HOpener opener;
  HClipboard clipboard;
  HNotifier notifier;
  HCredentials creds;
  HAutostart autostart_svc;
  HShortcuts shortcuts_svc;
  HMenuBar menu_bar;
  HTray tray_svc;
  HDialogs dialogs;
  HProcess process;
};

HeadlessShell::HeadlessShell() : impl_(std::make_unique<Impl>()) {}
HeadlessShell::~HeadlessShell() = default;

ShellStatus HeadlessShell::build(const ShellConfig& config) {
  if (auto f = impl_->enter("build", json::Value{{"app_id", config.app_id}, {"main_window", config.main_window.label}}))
    return err(*f);
  std::lock_guard<std::mutex> l(impl_->m);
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
  if (times == 0) {
    impl_->failures.erase(op);
    return;
  }
  impl_->failures[op] = Impl::Failure{std::move(text), times};
}

void HeadlessShell::clear_failures() {
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->failures.clear();
}

InvokeOutcome HeadlessShell::invoke(const std::string& command, const InvokeArgs& args, const std::string& window,
                                    std::chrono::milliseconds wait) {
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    bool handled_known = false, handled = false, answered = false, ok = false;
    std::string payload;
  };
  auto slot = std::make_shared<Slot>();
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
    req.reply = ReplyChannel([slot](bool ok, std::string payload) {
      std::lock_guard<std::mutex> l(slot->m);
      slot->answered = true;
      slot->ok = ok;
      slot->payload = std::move(payload);
      slot->cv.notify_all();
    });
    bool handled = handler && handler(req);
    if (!handled) req.reply.reject(command_not_found_text(command));
    std::lock_guard<std::mutex> l(slot->m);
    slot->handled_known = true;
    slot->handled = handled;
    slot->cv.notify_all();
  };
  // Page calls are served on the main thread: when the loop runs elsewhere, go through it.
  if (impl_->loop.running() && !impl_->loop.is_main_thread()) {
    if (!impl_->loop.post(call)) return InvokeOutcome{false, true, false, command_not_found_text(command)};
  } else {
    call();
  }
  std::unique_lock<std::mutex> l(slot->m);
  auto deadline = std::chrono::steady_clock::now() + wait;
  slot->cv.wait_until(l, deadline, [&] { return slot->handled_known; });
  if (slot->handled_known && slot->handled) slot->cv.wait_until(l, deadline, [&] { return slot->answered; });
  return InvokeOutcome{slot->handled, slot->answered, slot->ok, slot->payload};
}

void HeadlessShell::request_close(const std::string& label) {
  impl_->loop.post([this, label] {
    WindowEventHandler handler;
    {
      std::lock_guard<std::mutex> l(impl_->m);
      if (!impl_->find_window(label)) return;
      handler = impl_->window_handler;
    }
    WindowEvent ev(label, WindowEventKind::CloseRequested);
    if (handler) handler(ev);
    if (ev.close_prevented()) return;
    std::lock_guard<std::mutex> l(impl_->m);
    auto& ws = impl_->windows;
    ws.erase(std::remove_if(ws.begin(), ws.end(), [&](const WindowState& w) { return w.spec.label == label; }), ws.end());
  });
}

void HeadlessShell::click_menu(const std::string& id) {
  impl_->loop.post([this, id] {
    MenuHandler h;
    {
      std::lock_guard<std::mutex> l(impl_->m);
      h = impl_->menu_handler;
    }
    if (h) h(id);
  });
}

void HeadlessShell::click_tray(const std::string& id) {
  impl_->loop.post([this, id] {
    MenuHandler h;
    {
      std::lock_guard<std::mutex> l(impl_->m);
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
      for (const auto& s : impl_->shortcuts)
        if (s.first == accelerator) h = s.second;
    }
    if (h) h(state);
  });
}

void HeadlessShell::set_dialog_answers(bool accepted, std::optional<std::string> folder) {
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->dialog_accept = accepted;
  impl_->dialog_folder = std::move(folder);
}

std::optional<WindowState> HeadlessShell::window(const std::string& label) const {
  std::lock_guard<std::mutex> l(impl_->m);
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

size_t HeadlessShell::drain() { return impl_->loop.drain(); }

}  // namespace norvane::shell::headless
