/*
 * Manages the program's web windows. Each WebWindow pairs a GTK toplevel with a WebKit view and
 * that view's own user content manager, and windows_ owns it until GTK destroys the toplevel.
 * create_on_main installs the bridge scripts and the reply-taking message handler, connects the
 * view's and the window's signals to this object, and loads the page only once the top-frame guard
 * is in place. Page calls arrive in on_script_message, are judged on every call and are answered
 * through a PendingReply. Events go back through post_event and deliver, which call a function in
 * the bridge world. Public methods reach the main thread through loop_.call or loop_.post.
 */
#include "web_windows.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

#include "access_list.hpp"
#include "bridge_scripts.hpp"
#include "norvane/shell/logging.hpp"
#include "web_window.hpp"

namespace norvane::shell::gtk {

namespace {

std::string window_not_found(const std::string& label) { return "window not found: " + label; }

// The answer channel of one page call: the WebKit reply object, answered once on the main
// thread whatever thread answers. A call dropped without an answer is rejected, so the page's
// promise never hangs.
class PendingReply {
 public:
  // Takes its own references to the reply and the JS context. finish or release drops them on the
  // main thread.
  PendingReply(GtkEventLoop& loop, WebKitScriptMessageReply* reply, JSCContext* context, std::string command)
      : loop_(loop),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        command_(std::move(command)) {}

  // done_ chooses between the two endings. If send never ran, the page gets a rejection naming the
  // command; otherwise only the references held here are dropped.
  ~PendingReply() {
    if (!done_.exchange(true)) {
      finish(loop_, reply_, context_, false, "Command " + command_ + " ended without an answer");
    } else {
      release(loop_, reply_, context_);
    }
  }

  void send(bool ok, std::string payload) {
    // exchange lets only the first send answer when several threads reply; later sends return
    // without effect.
    if (done_.exchange(true)) return;
    // The reply objects stay referenced until the answer is written.
    WebKitScriptMessageReply* reply = webkit_script_message_reply_ref(reply_);
    auto* context = JSC_CONTEXT(g_object_ref(context_));
    finish(loop_, reply, context, ok, std::move(payload));
  }

 private:
  static void answer_now(WebKitScriptMessageReply* reply, JSCContext* context, bool ok, const std::string& payload) {
    // The first character carries the outcome and the rest is the payload or message. A success
    // with payload "42" becomes "142"; a failure with "nope" becomes "0nope".
    std::string text = (ok ? "1" : "0") + payload;
    // The string is made from bytes with a length, so a payload containing a zero byte is sent
    // whole.
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
  static void finish(GtkEventLoop& loop, WebKitScriptMessageReply* reply, JSCContext* context, bool ok,
                     std::string payload) {
    // On the main thread the answer is written at once; from another thread it is posted. In both
    // cases the references passed in are dropped after the answer.
    if (loop.is_main_thread()) {
      answer_now(reply, context, ok, payload);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
      return;
    }
    // If the loop has ended nobody reads the answer; the objects are left to the process's end.
    (void)loop.post([reply, context, ok, payload = std::move(payload)]() {
      answer_now(reply, context, ok, payload);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  // Drops the references on the main thread, posting the work when called from elsewhere.
  static void release(GtkEventLoop& loop, WebKitScriptMessageReply* reply, JSCContext* context) {
    if (loop.is_main_thread()) {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
      return;
    }
    (void)loop.post([reply, context]() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  GtkEventLoop& loop_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::string command_;
  // Set by the first send or by the destructor, whichever comes first.
  std::atomic<bool> done_{false};
};

// --- GTK signal trampolines

gboolean on_message_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  // Each trampoline gets the WebWindow as its data. Every handler connected with that data is
  // disconnected before the WebWindow is freed.
  auto* w = static_cast<WebWindow*>(data);
  w->owner->on_script_message(*w, value, reply);
  // TRUE tells WebKit that this handler takes charge of the reply, which it answers now or later
  // through PendingReply.
  return TRUE;
}

gboolean on_delete_cb(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  // Returning TRUE from delete-event keeps the window open; that happens when an event handler
  // prevented the close.
  return w->owner->on_delete_event(*w) ? TRUE : FALSE;
}

void on_destroy_cb(GtkWidget*, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  w->owner->on_destroyed(*w);
}

void on_active_cb(GObject* object, GParamSpec*, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  w->owner->on_active_changed(*w, gtk_window_is_active(GTK_WINDOW(object)));
}

void on_load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Only a committed load means a new document is in the view.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* w = static_cast<WebWindow*>(data);
  w->owner->on_document_changed(*w);
}

void on_view_close_cb(WebKitWebView*, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  w->owner->on_view_close(*w);
}

GtkWidget* on_create_cb(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  // The program's pages never get a second view: new-window requests are answered by the
  // navigation policy (the user's browser), so nothing is created here.
  return nullptr;
}

void on_web_process_terminated_cb(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  shell::log_error("web content process of window " + w->label + " ended (" +
                   (reason == WEBKIT_WEB_PROCESS_CRASHED ? std::string("crashed") : std::string("memory limit")) +
                   "); reloading");
  // Logs which of the two reasons ended the process, then reloads the view's current address.
  webkit_web_view_reload(view);
}

WebKitUserScript* bridge_script(std::string_view source, const char* world, const PageSettings& page) {
  // Injected only into the top frame of the program's own documents: a framed document, a
  // remote page or a page the view wandered to gets nothing.
  std::string own = std::string(kPageOrigin) + "/*";
  // The dev-server origin is listed only when the page settings ask for it. Otherwise the array
  // ends at its second slot, so only the program's own origin matches.
  std::string dev = std::string(kDevServerOrigin) + "/*";
  const gchar* allow[] = {own.c_str(), page.dev_server ? dev.c_str() : nullptr, nullptr};
  std::string text(source);
  // With a world name, the script runs in that script world (the relay's); without one, it runs in
  // the page's own world.
  if (world) {
    return webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, allow, nullptr);
  }
  return webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
}

}  // namespace

WebWindows::WebWindows(GtkEventLoop& loop) : loop_(loop) {}

// Disconnects every handler whose data is a WebWindow before the vector frees them, so a signal
// emitted during teardown reaches no freed WebWindow. Only the content manager's reference is
// dropped here.
WebWindows::~WebWindows() {
  for (auto& w : windows_) {
    if (w->content) {
      g_signal_handlers_disconnect_by_data(w->content, w.get());
      g_object_unref(w->content);
      w->content = nullptr;
    }
    if (w->window) {
      g_signal_handlers_disconnect_by_data(w->window, w.get());
      if (w->view) g_signal_handlers_disconnect_by_data(w->view, w.get());
    }
  }
}

void WebWindows::attach(Setup setup) { setup_ = std::move(setup); }

void WebWindows::set_invoke_handler(InvokeHandler handler) { invoke_ = std::move(handler); }

void WebWindows::set_event_handler(WindowEventHandler handler) {
  // The handler is replaced on the main thread, where dispatch_event reads it. call returns the
  // lambda's result, so &handler is still in scope when the lambda runs.
  loop_.call(
      [this, &handler]() {
        event_handler_ = std::move(handler);
        return true;
      },
      false);
}

// Linear search by label. Labels are unique because create_on_main refuses a duplicate.
WebWindow* WebWindows::find(const std::string& label) {
  for (auto& w : windows_) {
    if (w->label == label) return w.get();
  }
  return nullptr;
}

// ---------------------------------------------------------------- creation

ShellStatus WebWindows::create(const WindowSpec& def) {
  return loop_.call([this, &def]() { return create_on_main(def); },
                    ShellStatus(err(std::string("the event loop has ended"))));
}

ShellStatus WebWindows::create_on_main(const WindowSpec& def) {
  // attach must have supplied the application and the web context first.
  if (!setup_.app || !setup_.context) return err(std::string("the application is not built"));
  if (def.label.empty()) return err(std::string("a window needs a label"));
  if (find(def.label)) return err("a window with label `" + def.label + "` already exists");

  std::string address;
  std::string home_origin;
  if (def.url.kind == WindowUrl::Kind::Local) {
    address = local_page_url(setup_.page, def.url.text);
  } else {
    home_origin = http_origin_of(def.url.text);
    if (home_origin.rfind("https://", 0) != 0) return err("not an https address: " + def.url.text);
    address = def.url.text;
  }

  auto w = std::make_unique<WebWindow>();
  w->owner = this;
  w->label = def.label;
  w->home_origin = home_origin;
  // WebKitWebDriver drives the main window's view, and a test may switch to another window's
  // (a module window's page); they must be created as such.
  w->automation = setup_.automation;

  // Each window gets its own content manager, so its scripts and message handler belong to this
  // view alone.
  w->content = webkit_user_content_manager_new();
  WebKitUserScript* page_script = bridge_script(page_bridge_script(), nullptr, setup_.page);
  WebKitUserScript* relay_script = bridge_script(relay_bridge_script(), kBridgeWorld, setup_.page);
  webkit_user_content_manager_add_script(w->content, page_script);
  webkit_user_content_manager_add_script(w->content, relay_script);
  // The manager keeps its own references to the added scripts, so the ones from bridge_script are
  // dropped here.
  webkit_user_script_unref(page_script);
  webkit_user_script_unref(relay_script);
  // Connect before registering, so no message can slip through unanswered.
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  g_signal_connect(w->content, signal.c_str(), G_CALLBACK(on_message_cb), w.get());
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kBridgeHandler,
                                                                              kBridgeWorld)) {
    // On failure, the handler just connected and the manager are released, and no WebWindow is
    // kept.
    g_signal_handlers_disconnect_by_data(w->content, w.get());
    g_object_unref(w->content);
    return err(std::string("cannot register the page bridge"));
  }

  // The content manager and the automation flag are passed at construction, which is why the view
  // is made with g_object_new.
  w->view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", setup_.context, "user-content-manager",
                                   w->content, "is-controlled-by-automation", w->automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, setup_.developer_extras ? TRUE : FALSE);
  // Pages may not open windows from script or reach the clipboard.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, setup_.acceleration);
#ifdef NORVANE_GTK_TEST_HOOKS
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif

  // Every handler gets w.get(). The WebWindow keeps that address after the move into windows_,
  // because it is heap-held.
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(w->view, "script-dialog", G_CALLBACK(on_script_dialog), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed_cb), w.get());
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close_cb), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(on_create_cb), w.get());
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated_cb), w.get());
  watch_navigation(*w);

  w->window = gtk_application_window_new(setup_.app);
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, def.title.c_str());
  gtk_window_set_default_size(win, def.width, def.height);
  // Minimum-size hints are set only when at least one minimum is given, and a missing one becomes
  // 1. min_width 400 alone gives hints of 400x1.
  if (def.min_width || def.min_height) {
    GdkGeometry hints{};
    hints.min_width = def.min_width.value_or(1);
    hints.min_height = def.min_height.value_or(1);
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (def.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete_cb), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy_cb), w.get());
  g_signal_connect(w->window, "notify::is-active", G_CALLBACK(on_active_cb), w.get());

  gtk_widget_show(GTK_WIDGET(w->view));
  if (def.visible) gtk_window_present(win);
  w->address = address;
  // What a window of the program's own page is (the main window, or the module window of one
  // route), is the program's to say, not its address's: nothing else may be loaded in its place,
  // another query of the program's own page included (a module window sent to the bare page
  // would take itself for the main window).
  w->pinned = def.url.kind == WindowUrl::Kind::Local;
  // Taken before w is moved into windows_, since w is empty after the move.
  WebKitUserContentManager* content = w->content;
  // A pinned window's rules admit only its own address. Other windows admit the origins that
  // top_frame_origins gives for their home origin.
  const std::string top_rules =
      w->pinned ? pinned_top_frame_rules(address) : top_frame_rules(top_frame_origins(setup_.page, w->home_origin));
  windows_.push_back(std::move(w));
  // The page is loaded once its top frame is guarded.
  auto load = [this, label = def.label]() {
    if (WebWindow* made = find(label)) webkit_web_view_load_uri(made->view, made->address.c_str());
  };
  if (setup_.top_frame_guard) {
    setup_.top_frame_guard->install(content, top_rules, std::move(load));
  } else {
    // Without a guard, the page loads at once.
    load();
  }
  return ok_status();
}

// ---------------------------------------------------------------- queries and simple operations

bool WebWindows::exists(const std::string& label) {
  // false is also the answer when the loop has ended.
  return loop_.call([this, &label]() { return find(label) != nullptr; }, false);
}

std::vector<std::string> WebWindows::labels() {
  return loop_.call(
      [this]() {
        std::vector<std::string> out;
        for (auto& w : windows_) out.push_back(w->label);
        return out;
      },
      std::vector<std::string>{});
}

namespace {
template <typename F>
ShellStatus with_window(GtkEventLoop& loop, F&& fn) {
  // The shared form of the per-window operations: the lambda runs on the main thread, and the
  // loop-ended error is the fallback.
  return loop.call(std::forward<F>(fn), ShellStatus(err(std::string("the event loop has ended"))));
}
}  // namespace

ShellStatus WebWindows::show(const std::string& label) {
  return with_window(loop_, [this, &label]() -> ShellStatus {
    WebWindow* w = find(label);
    if (!w) return err(window_not_found(label));
    gtk_widget_show(w->window);
    return ok_status();
  });
}

ShellStatus WebWindows::hide(const std::string& label) {
  return with_window(loop_, [this, &label]() -> ShellStatus {
    WebWindow* w = find(label);
    if (!w) return err(window_not_found(label));
    gtk_widget_hide(w->window);
    return ok_status();
  });
}

ShellStatus WebWindows::focus(const std::string& label) {
  return with_window(loop_, [this, &label]() -> ShellStatus {
    WebWindow* w = find(label);
    if (!w) return err(window_not_found(label));
    // present raises the window, and grabbing focus on the view sends keystrokes to the page.
    gtk_window_present(GTK_WINDOW(w->window));
    gtk_widget_grab_focus(GTK_WIDGET(w->view));
    return ok_status();
  });
}

ShellStatus WebWindows::unminimize(const std::string& label) {
  return with_window(loop_, [this, &label]() -> ShellStatus {
    WebWindow* w = find(label);
    if (!w) return err(window_not_found(label));
    gtk_window_deiconify(GTK_WINDOW(w->window));
    return ok_status();
  });
}

ShellStatus WebWindows::eval(const std::string& label, const std::string& script) {
  return with_window(loop_, [this, &label, &script]() -> ShellStatus {
    WebWindow* w = find(label);
    if (!w) return err(window_not_found(label));
    // Fire and forget: with no callback, the script's result and any error are not reported. An ok
    // status means only that the window existed.
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return ok_status();
  });
}

namespace {

// The name WebKit gives the browsing data of the program's own page: the host of its origin.
std::string page_record_name(const PageSettings& page) {
  std::string_view origin = page.dev_server ? kDevServerOrigin : kPageOrigin;
  origin.remove_prefix(origin.find("://") + 3);
  return std::string(origin.substr(0, origin.find(':')));
}

// One clearing under way: the store, what to keep, and who waits for the answer.
struct ClearJob {
  WebKitWebsiteDataManager* manager;  // our reference
  std::string keep;                   // the record name of the program's own page
  std::function<void(ShellStatus)> done;
  // Drops the reference taken when the job was made, whichever callback ends the job.
  ~ClearJob() { g_object_unref(manager); }
};

std::string take_clear_error(GError* error) {
  // Uses GLib's message when there is an error, otherwise a fixed text, and frees the error in
  // either case.
  std::string text = error ? error->message : "clearing browsing data failed";
  if (error) g_error_free(error);
  return text;
}

void on_removed(GObject* manager, GAsyncResult* result, gpointer data) {
  // The unique_ptr owns the job, so the job is freed and the manager unreferenced on every path
  // out.
  std::unique_ptr<ClearJob> job(static_cast<ClearJob*>(data));
  GError* error = nullptr;
  if (!webkit_website_data_manager_remove_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, &error)) {
    job->done(err(take_clear_error(error)));
    return;
  }
  job->done(ok_status());
}

void on_fetched(GObject* manager, GAsyncResult* result, gpointer data) {
  // Owns the job unless it is handed on to on_removed below.
  std::unique_ptr<ClearJob> job(static_cast<ClearJob*>(data));
  GError* error = nullptr;
  GList* records = webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, &error);
  if (error) {
    job->done(err(take_clear_error(error)));
    return;
  }
  // Everything but the program's own page: its storage holds what the program itself relies on
  // (the update flow's history), which a reset of the web application must not take away.
  GList* others = nullptr;
  // Skips records named like the program's own page. others borrows pointers, while records keeps
  // the references.
  for (GList* l = records; l; l = l->next) {
    auto* record = static_cast<WebKitWebsiteData*>(l->data);
    const char* name = webkit_website_data_get_name(record);
    if (name && job->keep == name) continue;
    others = g_list_prepend(others, record);
  }
  // With nothing else stored, the caller is answered ok and no removal is started.
  if (!others) {
    g_list_free_full(records, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
    job->done(ok_status());
    return;
  }
  WebKitWebsiteDataManager* store = job->manager;
  // release hands the job to on_removed. Both lists are freed here, and the records' references go
  // with records.
  webkit_website_data_manager_remove(store, WEBKIT_WEBSITE_DATA_ALL, others, nullptr, &on_removed, job.release());
  g_list_free(others);
  g_list_free_full(records, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
}

}  // namespace

void WebWindows::clear_browsing_data(const std::string& label, std::function<void(ShellStatus)> done) {
  // Held in a shared_ptr so that both the posted task and the failure path below can call it.
  auto job = std::make_shared<std::function<void(ShellStatus)>>(std::move(done));
  bool posted = loop_.post([this, label, job]() {
    WebWindow* w = find(label);
    if (!w) {
      (*job)(err(window_not_found(label)));
      return;
    }
    // Every window of the program shares one store of browsing data: clearing it for one view
    // clears it for all of them. What the store holds is listed first, so that the program's own
    // page can be left out.
    WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(w->view);
    // ClearJob gets a copy of the callback and a reference to the manager, which its destructor
    // drops.
    auto* clear = new ClearJob{WEBKIT_WEBSITE_DATA_MANAGER(g_object_ref(manager)), page_record_name(setup_.page), *job};
    webkit_website_data_manager_fetch(manager, WEBKIT_WEBSITE_DATA_ALL, nullptr, &on_fetched, clear);
  });
  // If posting fails, the caller is answered here with the loop-ended error.
  if (!posted) (*job)(err(std::string("the event loop has ended")));
}

// ---------------------------------------------------------------- main-thread helpers

GtkWindow* WebWindows::gtk_window_of(const std::string& label) {
  // Main thread only; null for an unknown label.
  WebWindow* w = find(label);
  return w ? GTK_WINDOW(w->window) : nullptr;
}

// Matches a view to its window by pointer; null for null or an unknown view.
WebWindow* WebWindows::window_of(WebKitWebView* view) {
  if (!view) return nullptr;
  for (auto& w : windows_) {
    if (w->view == view) return w.get();
  }
  return nullptr;
}

// Prefers the window GTK reports as active, then the window labelled "main" if it is visible, and
// otherwise none.
GtkWindow* WebWindows::active_window() {
  for (auto& w : windows_) {
    if (gtk_window_is_active(GTK_WINDOW(w->window))) return GTK_WINDOW(w->window);
  }
  WebWindow* main = find("main");
  if (main && gtk_widget_get_visible(main->window)) return GTK_WINDOW(main->window);
  return nullptr;
}

// Maps the window chosen by active_window back to its view; null when no window qualifies.
WebKitWebView* WebWindows::active_view() {
  GtkWindow* active = active_window();
  for (auto& w : windows_) {
    if (GTK_WINDOW(w->window) == active) return w->view;
  }
  return nullptr;
}

WebKitWebView* WebWindows::automation_view() {
  // Gives the main window's view only when that window is driven by automation.
  WebWindow* main = find("main");
  return main && main->automation ? main->view : nullptr;
}

// ---------------------------------------------------------------- window events

void WebWindows::dispatch_event(WindowEvent& event) {
  // Events are dropped when no handler is installed.
  if (event_handler_) event_handler_(event);
}

bool WebWindows::on_delete_event(WebWindow& w) {
  // The handler may prevent the close. The returned true then keeps the window open.
  WindowEvent event(w.label, WindowEventKind::CloseRequested);
  dispatch_event(event);
  return event.close_prevented();
}

void WebWindows::on_destroyed(WebWindow& w) {
  // The label is copied first, because the WebWindow is taken out of windows_ before the Destroyed
  // event is sent.
  std::string label = w.label;
  if (w.content) {
    g_signal_handlers_disconnect_by_data(w.content, &w);
    g_object_unref(w.content);
    w.content = nullptr;
  }
  if (w.view) g_signal_handlers_disconnect_by_data(w.view, &w);
  g_signal_handlers_disconnect_by_data(w.window, &w);
  auto it = std::find_if(windows_.begin(), windows_.end(), [&w](const auto& p) { return p.get() == &w; });
  // gone holds the WebWindow until this function returns, so w is not freed mid-call.
  std::unique_ptr<WebWindow> gone;
  if (it != windows_.end()) {
    gone = std::move(*it);
    windows_.erase(it);
  }
  WindowEvent event(label, WindowEventKind::Destroyed);
  dispatch_event(event);
}

void WebWindows::on_active_changed(WebWindow& w, bool active) {
  WindowEvent event(w.label, active ? WindowEventKind::Focused : WindowEventKind::Unfocused);
  dispatch_event(event);
}

void WebWindows::on_document_changed(WebWindow& w) {
  // A new document starts with no listeners; its page subscribes again.
  w.listeners.clear();
  // A failure stored for the old document goes with it.
  w.unheard_frame_failure.clear();
}

void WebWindows::on_view_close(WebWindow& w) {
  // window.close() from a page does not close a program window. A view driven by
  // WebKitWebDriver is closed when its session ends.
  if (w.automation) gtk_widget_destroy(w.window);
}

// ---------------------------------------------------------------- the page bridge

void WebWindows::on_script_message(WebWindow& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  // Answers at once, without a PendingReply, in the same "0"-prefixed form that answer_now uses.
  auto bad_call = [&](const std::string& text) {
    std::string answer = "0" + text;
    JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  };
  if (!jsc_value_is_string(value)) {
    bad_call("invalid bridge call");
    return;
  }
  char* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  // The size is checked before any parsing.
  if (text.size() > kMaxCallBytes) {
    bad_call(call_too_large_text());
    return;
  }
  auto doc = json::parse(text);
  // A call is a JSON array of three elements. The second is the command and the third is the args
  // as JSON text; both must be strings, and the first is not read here.
  if (!doc.ok() || !doc->root().is_array() || doc->root().size() != 3 || !doc->root()[1].is_string() ||
      !doc->root()[2].is_string()) {
    bad_call("invalid bridge call");
    return;
  }
  std::string command = doc->root()[1].get<std::string>();
  std::string args_text = doc->root()[2].get<std::string>();

  // Judged on every call: the view's current document must be the program's own page (the
  // relay lives only in its top frame), and the name must be granted to this window.
  const char* uri = webkit_web_view_get_uri(w.view);
  bool local = uri && is_local_page_uri(setup_.page, uri);
  CallVerdict verdict = judge_call(command, w.label, local, event_of_call(command, args_text));
  if (!verdict.allowed) {
    bad_call(not_allowed_text(command));
    return;
  }

  // From here on, the page is answered through the channel. If every copy is dropped without an
  // answer, PendingReply's destructor rejects the call.
  auto pending = std::make_shared<PendingReply>(loop_, reply, jsc_value_get_context(value), command);
  ReplyChannel channel([pending](bool ok, std::string payload) { pending->send(ok, std::move(payload)); });

  if (verdict.kind == CallKind::ShellOperation) {
    // listen and unlisten are served here, because the listeners live on the WebWindow.
    if (command == "plugin:event|listen" || command == "plugin:event|unlisten") {
      serve_event_operation(w, command, args_text, channel);
      return;
    }
    // Any other shell operation needs its args to be a JSON object.
    auto args = json::parse(args_text);
    if (!args.ok() || !args->root().is_object()) {
      channel.reject("invalid args for command " + command + ": expected a JSON object");
      return;
    }
    if (!setup_.operations) {
      channel.reject("Command " + command + " not found");
      return;
    }
    setup_.operations->call(w.label, command, args->root(), channel);
    return;
  }

  // Every other call goes to the invoke handler. A false result, or no handler at all, means the
  // command is unknown.
  InvokeRequest request{w.label, command, InvokeArgs::json(args_text), channel};
  bool handled = false;
  // An exception from the handler becomes a logged rejection instead of escaping the GLib
  // callback.
  try {
    handled = invoke_ && invoke_(request);
  } catch (const std::exception& e) {
    shell::log_error(std::string("command handler failed: ") + e.what());
    channel.reject(std::string("command failed: ") + e.what());
    return;
  }
  if (!handled) channel.reject(command_not_found_text(command));
}

void WebWindows::serve_event_operation(WebWindow& w, const std::string& op, const std::string& args_text,
                                       ReplyChannel reply) {
  // Both operations need a string `event`; unlisten also needs an unsigned `id`.
  auto args = json::parse(args_text);
  const json::Value* event = nullptr;
  if (args.ok() && args->root().is_object()) {
    auto it = args->root().find("event");
    if (it != args->root().end() && it->is_string()) event = &*it;
  }
  if (!event) {
    reply.reject("invalid args `event` for command `" + op + "`: expected a string");
    return;
  }
  std::string name = event->get<std::string>();
  if (op == "plugin:event|listen") {
    // One counter serves every window, so ids are unique across windows.
    uint64_t id = next_listener_id_++;
    w.listeners[id] = name;
    reply.resolve(std::to_string(id));
    if (name == kFrameLoadFailedEvent && !w.unheard_frame_failure.empty()) {
      // Heard late rather than never: without it the page would show its loading state until its
      // own two-minute watch ends. Posted, so the page has the listener's id when it arrives.
      std::string detail =
          "[" + json::Value(name).dump() + "," + w.unheard_frame_failure + ",[" + std::to_string(id) + "]]";
      // Cleared so that the stored failure reaches only this one listener. The detail has
      // post_event's form: for listener 7 it is ["<event>",<failure>,[7]].
      w.unheard_frame_failure.clear();
      (void)loop_.post([this, label = w.label, id, detail = std::move(detail)]() {
        // The window or the listener may be gone by the time this runs.
        WebWindow* now = find(label);
        if (now && now->listeners.count(id)) deliver(*now, kFrameLoadFailedEvent, detail);
      });
    }
    return;
  }
  // args is a JSON object here, because the `event` check above returned otherwise.
  auto id_it = args->root().find("id");
  if (id_it == args->root().end() || !id_it->is_number_unsigned()) {
    reply.reject("invalid args `id` for command `" + op + "`: expected an unsigned integer");
    return;
  }
  auto found = w.listeners.find(id_it->get<uint64_t>());
  // The listener is removed only when the id belongs to the named event. The answer is null in
  // every case.
  if (found != w.listeners.end() && found->second == name) w.listeners.erase(found);
  reply.resolve("null");
}

// ---------------------------------------------------------------- events to pages

ShellStatus WebWindows::emit_all(const std::string& event, const json::Value& payload) {
  // An empty label means every window.
  return post_event(std::string(), event, payload);
}

ShellStatus WebWindows::emit_to(const std::string& label, const std::string& event, const json::Value& payload) {
  return post_event(label, event, payload);
}

// Both texts are serialised on the calling thread, so a payload that cannot be dumped fails the
// call at once. The posted task gets copies.
ShellStatus WebWindows::post_event(std::string label, const std::string& event, const json::Value& payload) {
  std::string payload_text;
  std::string event_text;
  try {
    payload_text = payload.dump();
    event_text = json::Value(event).dump();
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  }
  bool posted = loop_.post([this, label = std::move(label), event, event_text, payload_text]() {
    for (auto& w : windows_) {
      if (!label.empty() && w->label != label) continue;
      std::string ids;
      for (const auto& [id, name] : w->listeners) {
        if (name != event) continue;
        // Collects the matching ids as comma-separated text; listeners 3 and 5 give "3,5".
        ids += ids.empty() ? "" : ",";
        ids += std::to_string(id);
      }
      if (ids.empty()) {
        // When nobody is listening, a frame-load failure sent to one window is kept for that
        // event's next listener. Sends to all windows are not kept.
        if (!label.empty() && event == kFrameLoadFailedEvent) w->unheard_frame_failure = payload_text;
        continue;
      }
      // The detail is [event, payload, [ids]], for example ["e",{},[3,5]].
      deliver(*w, event_text, "[" + event_text + "," + payload_text + ",[" + ids + "]]");
    }
  });
  if (!posted) return err(std::string("the event loop has ended"));
  return ok_status();
}

void WebWindows::deliver(WebWindow& w, const std::string&, const std::string& detail) {
  const char* uri = webkit_web_view_get_uri(w.view);
  // Delivered only while the view shows the program's own page, where the bridge scripts are
  // injected.
  if (!uri || !is_local_page_uri(setup_.page, uri)) return;
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  // The detail goes in as a named argument, not spliced into the script text.
  g_variant_dict_insert(&args, "detail", "s", detail.c_str());
  std::string body(deliver_event_function_body());
  // Runs in the bridge world, where the relay lives. The result is not awaited.
  webkit_web_view_call_async_javascript_function(w.view, body.c_str(), static_cast<gssize>(body.size()),
                                                 g_variant_dict_end(&args), kBridgeWorld, nullptr, nullptr, nullptr,
                                                 nullptr);
}

}  // namespace norvane::shell::gtk
