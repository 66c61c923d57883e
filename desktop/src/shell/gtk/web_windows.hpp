#pragma once
// The program's windows: each a GTK window holding one WebKit view, known by its label, with
// the page bridge, the navigation policy and the page's alert and confirmation boxes.
// Every GTK call happens on the main thread; the public operations may be called from any
// thread and are carried there.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "main_loop.hpp"
#include "navigation.hpp"
#include "norvane/shell/invoke.hpp"
#include "norvane/shell/services.hpp"
#include "norvane/shell/windows.hpp"
#include "page_origin.hpp"
#include "shell_operations.hpp"

namespace norvane::shell::gtk {

struct WebWindow;

class WebWindows final : public Windows, public Events {
 public:
  explicit WebWindows(GtkEventLoop& loop);
  ~WebWindows() override;

  struct Setup {
    GtkApplication* app = nullptr;
    WebKitWebContext* context = nullptr;
    PageSettings page;
    Opener* opener = nullptr;  // links that leave the program's windows
    ShellOperations* operations = nullptr;
    TopFrameGuard* top_frame_guard = nullptr;  // keeps each view's top frame on its page
    bool automation = false;                   // test builds driven by WebKitWebDriver
    bool developer_extras = false;             // debug builds: the web inspector
    // Accelerated compositing: off where GL runs on the processor (see gl_renderer.hpp).
    WebKitHardwareAccelerationPolicy acceleration = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  };
  // At build time, on the main thread.
  void attach(Setup setup);
  void set_invoke_handler(InvokeHandler handler);

  // --- Windows
  ShellStatus create(const WindowSpec& def) override;
  bool exists(const std::string& label) override;
  std::vector<std::string> labels() override;
  ShellStatus show(const std::string& label) override;
  ShellStatus hide(const std::string& label) override;
  ShellStatus focus(const std::string& label) override;
  ShellStatus unminimize(const std::string& label) override;
  ShellStatus eval(const std::string& label, const std::string& script) override;
  void clear_browsing_data(const std::string& label, std::function<void(ShellStatus)> done) override;
  void set_event_handler(WindowEventHandler handler) override;

  // --- Events
  ShellStatus emit_all(const std::string& event, const json::Value& payload) override;
  // Sends an event to the listeners of one window only.
  ShellStatus emit_to(const std::string& label, const std::string& event, const json::Value& payload);

  // --- Main thread only
  GtkWindow* gtk_window_of(const std::string& label);
  // The window that holds `view`, or null.
  WebWindow* window_of(WebKitWebView* view);
  // The window the user works in (focused, else "main" when visible), or null.
  GtkWindow* active_window();
  WebKitWebView* active_view();
  // The view WebKitWebDriver drives (the main window's, created for automation), or null.
  WebKitWebView* automation_view();
  // Hands `event` to the window-event handler.
  void dispatch_event(WindowEvent& event);

  // Called by the GTK signal handlers (main thread).
  void on_script_message(WebWindow& w, JSCValue* value, WebKitScriptMessageReply* reply);
  bool on_delete_event(WebWindow& w);
  void on_destroyed(WebWindow& w);
  void on_active_changed(WebWindow& w, bool active);
  void on_document_changed(WebWindow& w);
  void on_view_close(WebWindow& w);
  const PageSettings& page_settings() const { return setup_.page; }
  Opener* opener() const { return setup_.opener; }

 private:
  ShellStatus create_on_main(const WindowSpec& def);
  WebWindow* find(const std::string& label);
  void deliver(WebWindow& w, const std::string& event, const std::string& payload_json);
  ShellStatus post_event(std::string label_or_empty, const std::string& event, const json::Value& payload);
  void serve_event_operation(WebWindow& w, const std::string& op, const std::string& args_text, ReplyChannel reply);

  GtkEventLoop& loop_;
  Setup setup_;
  InvokeHandler invoke_;
  WindowEventHandler event_handler_;
  std::vector<std::unique_ptr<WebWindow>> windows_;  // creation order; main thread only
  uint64_t next_listener_id_ = 1;
};

}  // namespace norvane::shell::gtk
