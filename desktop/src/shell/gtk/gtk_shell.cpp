/*
 * Implements the shell on GTK 3 and WebKitGTK: Impl owns the event loop, the web windows and each
 * platform service, and it also answers the operations that pages call. build must run once before
 * the loop runs. It initialises GTK, probes GL before any WebKit object exists, makes the web
 * context with private storage and the page scheme, creates the GtkApplication and attaches the
 * windows, then installs the runner that the loop uses to run the application. The first
 * activation creates the main window and calls started, and later activations raise that window.
 * GtkShell only forwards to Impl's members. The notifier, credentials and autostart work before
 * build.
 */
#include "norvane/shell/gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "access_list.hpp"
#include "desktop_services.hpp"
#include "downloads.hpp"
#include "embedded_icons.hpp"
#include "gl_renderer.hpp"
#include "main_loop.hpp"
#include "menu_bar.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/core/user_dirs.hpp"
#include "norvane/deployment.hpp"
#include "norvane/shell/logging.hpp"
#include "norvane/shell/xdg_autostart.hpp"
#include "page_server.hpp"
#include "secret_store.hpp"
#include "shell_operations.hpp"
#include "shortcuts.hpp"
#include "tray.hpp"
#include "web_windows.hpp"

namespace norvane::shell::gtk {

namespace {

// Used as the program name, as the only argv entry given to g_application_run, and as the name
// reported to a WebDriver session.
constexpr const char* kProgramName = "norvane-drive";
// The program's identity, as the application context also gives it.
constexpr const char* kAppId = deployment::kAppId;
constexpr const char* kProductName = deployment::kProductName;

// The private folder of the tray's image file, in the per-user runtime folder.
Result<std::filesystem::path, std::string> tray_icon_dir() {
  // NV_TRY returns early when the runtime folder is unknown; otherwise the result is
  // <runtime>/<app id>/tray.
  NV_TRY(std::filesystem::path runtime, core::user_dir(core::UserDir::Runtime));
  return runtime / kAppId / "tray";
}

// Returns a new pixbuf that the caller owns, or null for empty or undecodable data. The stream
// borrows png's bytes without a destroy function, which holds because decoding finishes before
// this function returns.
GdkPixbuf* pixbuf_from_png(const std::string& png) {
  if (png.empty()) return nullptr;
  GInputStream* in = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(in, nullptr, nullptr);
  g_object_unref(in);
  return pixbuf;
}

// Gives the text as a JSON string literal, quotes included. An empty result means dumping threw,
// and the folder dialog reads that as a name it cannot encode.
std::string quoted_json(const std::string& text) {
  try {
    return json::Value(text).dump();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

// Impl is itself the ShellOperations handed to the windows (setup.operations), so page calls come
// back to call() below.
struct GtkShell::Impl final : public ShellOperations {
  // Members are built in declaration order, and loop is declared before every service that takes
  // it, so each receives a constructed loop.
  explicit Impl(GtkShellOptions o)
      : options(std::move(o)),
        windows(loop),
        clipboard(loop),
        dialogs(loop, windows),
        process(loop, options.argv),
        menu_bar(loop, windows),
        tray(loop, windows, tray_icon_dir()),
        shortcuts(loop) {}

  // Runs before the members are destroyed, so the application and context references go before the
  // windows and services. Either pointer is null when build did not reach it.
  ~Impl() override {
    if (app) g_object_unref(app);
    if (context) g_object_unref(context);
  }

  // ------------------------------------------------------------ build

  ShellStatus build(const ShellConfig& cfg) {
    // Refuses a second build, so the application, the context and the window setup are never made
    // twice.
    if (built) return err(std::string("the application is already built"));
    config = cfg;
    g_set_prgname(kProgramName);
    g_set_application_name(config.product_name.c_str());
    // Given null arguments, GTK reads no command line. The error names $DISPLAY when it is set.
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* display = std::getenv("DISPLAY");
      return err(std::string("cannot open the display") + (display ? std::string(" ") + display : std::string()));
    }

    // Made before the context because serve_page answers requests from these settings.
    page = build_page_settings(options.use_dev_server);
    // Before any WebKit object exists: the probe closes the EGL display it opened, which WebKit may
    // open in turn.
    std::optional<std::string> renderer = probe_gl_renderer();

    // make_web_context sets automation in test builds, and choose_compositing reads it, so this
    // order matters. Both must finish before setup copies acceleration.
    auto made = make_web_context();
    if (!made.ok()) return made;
    choose_compositing(renderer);

    // Allowing replacement lets a later instance started with the variable below take over this
    // one. The variable is removed so that processes started from this one do not inherit the
    // request.
    GApplicationFlags flags = static_cast<GApplicationFlags>(G_APPLICATION_ALLOW_REPLACEMENT);
    if (const char* replace = std::getenv("NORVANE_REPLACE_INSTANCE"); replace && std::string(replace) == "1") {
      flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_REPLACE);
      unsetenv("NORVANE_REPLACE_INSTANCE");
    }
    app = gtk_application_new(config.app_id.c_str(), flags);
    // gtk_application_new returns null when the id is not a valid application id.
    if (!app) return err("invalid application id: " + config.app_id);
    menu_bar.attach(app);

    install_icons();
    // Setup passes borrowed pointers: the application, the context, the opener, this object and
    // the top-frame guard, all owned here.
    WebWindows::Setup setup;
    setup.app = app;
    setup.context = context;
    setup.page = page;
    setup.opener = &opener;
    setup.operations = this;
    setup.top_frame_guard = top_frame_guard.get();
    setup.automation = automation;
    setup.acceleration = acceleration;
#ifdef NORVANE_DEV_SERVER_ALLOWED
    setup.developer_extras = true;
#endif
    windows.attach(setup);
    // Every window's downloads: none replaces or removes a file, none starts without the user.
    watch_downloads(context, windows);

    // Running the loop runs the GApplication, and stopping it quits the application when one
    // exists.
    loop.set_runner([this](std::function<void()> started) { return run_application(std::move(started)); },
                    [this]() {
                      if (app) g_application_quit(G_APPLICATION(app));
                    });
    // Set only after every step has succeeded; an earlier error returns with built still false.
    built = true;
    return ok_status();
  }

  void choose_compositing(const std::optional<std::string>& renderer) {
    // NEVER when there is no renderer, an empty one or a software one, and ALWAYS otherwise.
    acceleration = acceleration_policy_for(renderer);
#ifdef NORVANE_GTK_TEST_HOOKS
    // WebKitGTK 2.50 crashes the program (a null view in the engine) on a WebDriver screenshot of
    // a view drawn without compositing once a frame of its page has failed to load: a test build
    // driven by WebKitWebDriver keeps the engine's default.
    if (automation) acceleration = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
#endif
    // The log line reads, for example, "GL renderer: llvmpipe; web views without accelerated
    // compositing".
    shell::log_info("GL renderer: " + renderer.value_or("none") + "; web views " +
                    (acceleration == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER ? "without" : "with") +
                    " accelerated compositing");
  }

  ShellStatus make_web_context() {
    // Web data goes under the program's data folder and the cache under <user cache>/<app
    // id>/webview.
    std::filesystem::path web_data = options.data_dir / "webview";
    auto cache = core::user_dir(core::UserDir::Cache);
    if (!cache.ok()) return err(cache.error());
    std::filesystem::path web_cache = cache.value() / config.app_id / "webview";
    // The engine's storage (cookies, local storage) and cache are the user's alone, like the data
    // folder; folders that exist keep their mode (setup keeps the data folder private).
    for (const std::filesystem::path& dir : {web_data, web_cache}) {
      // Each folder is created private. The first one that fails ends the build with a message
      // naming that folder.
      auto made = core::fs::create_dir_private(dir);
      if (!made.ok()) return err("cannot create " + dir.string() + ": " + made.error().text());
    }
    // Made before the windows attach, since setup passes its pointer; it keeps its files in the
    // content-blockers folder of the web cache.
    top_frame_guard = std::make_unique<TopFrameGuard>(web_cache / "content-blockers");

    // Browsing data persists between runs, under the program's data folder.
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", web_data.c_str(), "base-cache-directory", web_cache.c_str(), nullptr);
    // The manager is still used below for the cookie store, and only then is this function's own
    // reference dropped.
    context = webkit_web_context_new_with_website_data_manager(manager);
    // One page that frames one web application, with no navigation between documents. WebKit's
    // document-browser model keeps an HTTP disk cache (75 MB: the framed application's files are not
    // fetched again at each start) but keeps fewer decoded resources no longer in use in memory than
    // the default web-browser model (12 to 24 MB instead of 32 to 64 MB with 2 GB of memory or more).
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    // Cookies persist in SQLite at <web data>/cookies.sqlite.
    std::string cookies = (web_data / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    g_object_unref(manager);

    std::string scheme(kPageScheme);
    // this is passed without a destroy function. The context that calls back is released in ~Impl,
    // before the members are destroyed.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), &Impl::serve_page, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

#ifdef NORVANE_GTK_TEST_HOOKS
    // WebKitWebDriver starts the program with this variable set; only then may it drive it.
    if (std::getenv("WEBKIT_INSPECTOR_SERVER")) {
      // Set only when WebDriver launched the program, and later read by choose_compositing.
      automation = true;
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started", G_CALLBACK(&Impl::on_automation_started), this);
    }
#endif
    return ok_status();
  }

  // A size with no embedded PNG, or one that fails to decode, is skipped. The list holds one
  // reference per pixbuf, and those are dropped once GTK has taken the list.
  void install_icons() {
    // The program's own icons, embedded at build time, in every size the desktop may ask for.
    GList* icons = nullptr;
    for (int size : {16, 32, 48, 64, 128, 256}) {
      if (GdkPixbuf* p = pixbuf_from_png(embedded_icon_png(size))) icons = g_list_append(icons, p);
    }
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
  }

  // Answers every request at once on the calling thread. A missing method counts as GET and a
  // missing URI as an empty one.
  static void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    PageResponse answer = answer_page_request(self->page, method ? method : "GET", uri ? uri : "");
    // answer is a local, so the fallback text is copied with g_strdup and freed by the stream with
    // g_free. answer.body is passed with no destroy function.
    GInputStream* body =
        answer.body ? g_memory_input_stream_new_from_data(answer.body, static_cast<gssize>(answer.size), nullptr)
                    : g_memory_input_stream_new_from_data(g_strdup(answer.fallback_body.c_str()),
                                                          static_cast<gssize>(answer.fallback_body.size()), g_free);
    // The length always matches whichever source the stream reads.
    gint64 length = answer.body ? static_cast<gint64>(answer.size) : static_cast<gint64>(answer.fallback_body.size());
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), answer.reason.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    // Once the request is finished, the references this function holds on the response and the
    // stream are dropped.
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(body);
  }

#ifdef NORVANE_GTK_TEST_HOOKS
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, kProgramName);
    unsigned major = 0, minor = 0, micro = 0;
    // Parts that sscanf cannot read stay 0, so "2.5" is reported as 2.5.0.
    std::sscanf(self->config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                        static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::on_create_automation_view), self);
  }

  // Every view the session asks for is the main window's view.
  static WebKitWebView* on_create_automation_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The session drives the main window, which was created for it.
    return self->windows.automation_view();
  }

  // The test event action: lets a test send an event to the pages from outside the program
  // (gdbus call … org.gtk.Actions.Activate "test-emit" [<'["event", payload]'>] {}).
  void add_test_actions() {
    // The parameter must be a JSON array of exactly two items whose first item is a string. For
    // example, ["sync",{"n":1}] emits "sync" with {"n":1} to every window. Any other input is
    // ignored without a reply.
    GSimpleAction* emit = g_simple_action_new("test-emit", G_VARIANT_TYPE_STRING);
    g_signal_connect(
        emit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* parameter, gpointer data) {
          auto* self = static_cast<Impl*>(data);
          auto doc = json::parse(g_variant_get_string(parameter, nullptr));
          if (!doc.ok() || !doc->root().is_array() || doc->root().size() != 2 || !doc->root()[0].is_string()) {
            return;
          }
          (void)self->windows.emit_all(doc->root()[0].get<std::string>(), doc->root()[1]);
        }),
        this);
    // The application's action map keeps its own reference, so this function's reference is
    // dropped.
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(emit));
    g_object_unref(emit);

    // The menu bar the main window draws, as its widgets hold it, written as JSON to the file
    // named: what the bus exports says nothing of what a window shows.
    GSimpleAction* describe = g_simple_action_new("test-describe-menu-bar", G_VARIANT_TYPE_STRING);
    // The parameter is the path to write. A failed write is only logged.
    g_signal_connect(describe, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* parameter, gpointer data) {
                       auto* self = static_cast<Impl*>(data);
                       json::Value found = describe_menu_bar(self->windows.gtk_window_of("main"));
                       std::string text = found.dump();
                       const char* path = g_variant_get_string(parameter, nullptr);
                       if (!g_file_set_contents(path, text.c_str(), static_cast<gssize>(text.size()), nullptr))
                         shell::log_error("test: cannot write the menu bar's description");
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(describe));
    g_object_unref(describe);
  }

  // A depth-first search that stops at the first menu bar found. gtk_container_forall also visits
  // internal children.
  static void find_menu_bar(GtkWidget* widget, gpointer found) {
    auto** bar = static_cast<GtkWidget**>(found);
    if (*bar) return;
    if (GTK_IS_MENU_BAR(widget)) {
      *bar = widget;
    } else if (GTK_IS_CONTAINER(widget)) {
      // Internal children too: an application window keeps its menu bar as one.
      gtk_container_forall(GTK_CONTAINER(widget), &Impl::find_menu_bar, found);
    }
  }

  // {"bar": false} when the window has none; else whether it is mapped, its height, its menus'
  // labels, the selected one and whether that one's menu is open.
  static json::Value describe_menu_bar(GtkWindow* window) {
    json::Value out = json::Value::object();
    GtkWidget* bar = nullptr;
    if (window) find_menu_bar(GTK_WIDGET(window), &bar);
    out["bar"] = bar != nullptr;
    if (!bar) return out;
    out["mapped"] = gtk_widget_get_mapped(bar) != FALSE;
    out["height"] = gtk_widget_get_allocated_height(bar);
    json::Value labels = json::Value::array();
    GList* items = gtk_container_get_children(GTK_CONTAINER(bar));
    for (GList* l = items; l; l = l->next) {
      if (!GTK_IS_MENU_ITEM(l->data)) continue;
      const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(l->data));
      // A menu item without a label is listed as "".
      labels.push_back(label ? label : "");
    }
    g_list_free(items);
    out["menus"] = std::move(labels);
    GtkWidget* selected = gtk_menu_shell_get_selected_item(GTK_MENU_SHELL(bar));
    const char* selected_label = selected ? gtk_menu_item_get_label(GTK_MENU_ITEM(selected)) : nullptr;
    // JSON null when no menu is selected or the selected item has no label.
    out["selected"] = selected_label ? json::Value(selected_label) : json::Value();
    GtkWidget* menu = selected ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(selected)) : nullptr;
    out["open"] = menu != nullptr && gtk_widget_get_mapped(menu) != FALSE;
    return out;
  }
#endif

  // ------------------------------------------------------------ the loop

  int run_application(std::function<void()> started) {
    // Lives on this stack frame for the whole g_application_run. The handler is disconnected
    // before returning, so its pointer is never used after the frame ends.
    struct Activation {
      Impl* self;
      std::function<void()> started;
      bool first = true;
    } activation{this, std::move(started)};
    gulong id = g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                                   auto* a = static_cast<Activation*>(data);
                                   if (a->first) {
                                     a->first = false;
                                     a->self->first_activation(a->started);
                                   } else {
                                     // Started again while running: bring the main window forward.
                                     (void)a->self->windows.show("main");
                                     (void)a->self->windows.focus("main");
                                   }
                                 }),
                                 &activation);
    // Only the program name is passed: GApplication never sees the real command line, which
    // options.argv carries instead.
    char* argv0 = g_strdup(kProgramName);
    char* argv[] = {argv0, nullptr};
    // Blocks until the application quits. The status becomes the runner's result.
    int status = g_application_run(G_APPLICATION(app), 1, argv);
    g_free(argv0);
    g_signal_handler_disconnect(app, id);
    return status;
  }

  // Runs once. The hold keeps the application alive with no window shown, until the loop's stop
  // callback quits it.
  void first_activation(const std::function<void()>& started) {
    // Windows hide instead of closing: the program lives until it is told to quit.
    g_application_hold(G_APPLICATION(app));
#ifdef NORVANE_GTK_TEST_HOOKS
    add_test_actions();
#endif
    // A main window that fails is only logged, and started is still called.
    auto created = windows.create(config.main_window);
    if (!created.ok()) shell::log_error("cannot create the main window: " + created.error());
    started();
  }

  // ------------------------------------------------------------ shell operations from pages

  void call(const std::string& window_label, const std::string& op, const json::Value& args,
            ReplyChannel reply) override {
    // Gives the argument only when it is present and is a string; otherwise it gives null.
    auto text_arg = [&](const char* key) -> const json::Value* {
      auto it = args.find(key);
      return it != args.end() && it->is_string() ? &*it : nullptr;
    };
    if (op == "plugin:app|version") {
      reply.resolve(quoted_json(config.version));
    } else if (op == "plugin:process|restart") {
      auto r = process.restart();
      if (r.ok()) {
        // Replies are JSON texts, so success without a value is the literal "null".
        reply.resolve("null");
      } else {
        reply.reject(r.error());
      }
    } else if (op == "plugin:autostart|enable" || op == "plugin:autostart|disable") {
      auto r = op == "plugin:autostart|enable" ? autostart->enable() : autostart->disable();
      if (r.ok()) {
        reply.resolve("null");
      } else {
        reply.reject(r.error());
      }
    } else if (op == "plugin:autostart|is_enabled") {
      auto r = autostart->is_enabled();
      if (r.ok()) {
        reply.resolve(r.value() ? "true" : "false");
      } else {
        reply.reject(r.error());
      }
    } else if (op == "plugin:notification|is_permission_granted") {
      // Desktop notifications need no permission on this platform.
      reply.resolve("true");
    } else if (op == "plugin:notification|request_permission") {
      // The JSON string "granted", quotes included.
      reply.resolve("\"granted\"");
    } else if (op == "plugin:opener|open_url") {
      const json::Value* url = text_arg("url");
      if (!url) {
        reply.reject("invalid args `url` for command `open_url`: expected a string");
        return;
      }
      std::string address = url->get<std::string>();
      // The address is checked by opener_refusal before any opening. Any refusal text becomes the
      // rejection.
      if (auto refusal = opener_refusal(address)) {
        reply.reject(*refusal);
        return;
      }
      auto r = opener.open_url(address);
      if (r.ok()) {
        reply.resolve("null");
      } else {
        reply.reject(r.error());
      }
    } else if (op == "plugin:dialog|open") {
      // Only the choice of a single folder is accepted: {"directory":true} passes, while
      // {"directory":true,"multiple":true} or a missing directory is rejected.
      auto directory = args.find("directory");
      auto multiple = args.find("multiple");
      bool folder = directory != args.end() && directory->is_boolean() && directory->get<bool>();
      bool many = multiple != args.end() && multiple->is_boolean() && multiple->get<bool>();
      if (!folder || many) {
        reply.reject(std::string("only the choice of one folder is available"));
        return;
      }
      const json::Value* title = text_arg("title");
      dialogs.choose_folder(title ? title->get<std::string>() : std::string(),
                            [reply](std::optional<std::string> chosen) mutable {
                              if (!chosen) {
                                reply.resolve("null");
                                return;
                              }
                              std::string text = quoted_json(*chosen);
                              if (text.empty()) {
                                reply.reject(std::string("the chosen folder's name is not valid UTF-8"));
                              } else {
                                reply.resolve(text);
                              }
                            });
    } else if (op == "plugin:updater|check" || op == "plugin:updater|download_and_install") {
      serve_updater(window_label, op, args, std::move(reply));
    } else {
      // Any other operation name is rejected with its own name.
      reply.reject("Command " + op + " not found");
    }
  }

  // The updater's answers come from its own thread: the reply channel and the window events
  // carry them to the main thread. Download progress goes to the calling window only, which
  // listens to "norvane://updater-download" before it asks.
  void serve_updater(const std::string& window_label, const std::string& op, const json::Value& args,
                     ReplyChannel reply) {
    // The updater is optional in the options, so each updater operation is rejected when none was
    // given.
    if (!options.updater) {
      reply.reject(std::string("no updater was given to the shell"));
      return;
    }
    if (op == "plugin:updater|check") {
      options.updater->check([reply](Result<std::optional<UpdateOffer>, std::string> r) mutable {
        if (!r.ok()) {
          reply.reject(r.error());
          return;
        }
        if (!r.value()) {
          reply.resolve("null");
          return;
        }
        const UpdateOffer& offer = *r.value();
        json::Value answer = json::Value::object();
        answer["version"] = offer.version;
        answer["currentVersion"] = offer.current_version;
        // Notes and date become JSON null when the feed omits them.
        answer["notes"] = offer.notes ? json::Value(*offer.notes) : json::Value();
        answer["date"] = offer.pub_date ? json::Value(*offer.pub_date) : json::Value();
        // The answer is sent only if it dumps to compact JSON; otherwise the check is rejected.
        auto text = json::dump_compact(answer);
        if (text.ok()) {
          reply.resolve(text.value());
        } else {
          reply.reject("the feed's texts are not valid UTF-8");
        }
      });
      return;
    }
    auto version = args.find("version");
    if (version == args.end() || !version->is_string()) {
      reply.reject("invalid args `version` for command `download_and_install`: expected a string");
      return;
    }
    options.updater->download_and_install(
        version->get<std::string>(),
        [this, window_label](const DownloadEvent& e) {
          json::Value payload = json::Value::object();
          switch (e.kind) {
            case DownloadEvent::Kind::Started:
              payload["event"] = "Started";
              payload["contentLength"] = e.content_length ? json::Value(*e.content_length) : json::Value();
              break;
            case DownloadEvent::Kind::Progress:
              payload["event"] = "Progress";
              payload["chunkLength"] = e.chunk_length;
              break;
            case DownloadEvent::Kind::Finished: payload["event"] = "Finished"; break;
          }
          (void)windows.emit_to(window_label, "norvane://updater-download", payload);
        },
        [reply](Result<Unit, std::string> r) mutable {
          if (r.ok()) {
            reply.resolve("null");
          } else {
            reply.reject(r.error());
          }
        });
  }

  GtkShellOptions options;
  ShellConfig config;
  // Guards build against being run a second time.
  bool built = false;
  bool automation = false;
  // ALWAYS until choose_compositing sets the real policy during build.
  WebKitHardwareAccelerationPolicy acceleration = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  PageSettings page;
  GtkEventLoop loop;
  // Owned references, created in build and released in ~Impl.
  GtkApplication* app = nullptr;
  WebKitWebContext* context = nullptr;
  std::unique_ptr<TopFrameGuard> top_frame_guard;  // before the windows, which hold its pointer
  WebWindows windows;
  GioOpener opener;
  GtkClipboardService clipboard;
  GtkDialogs dialogs;
  ReexecProcess process;
  AppMenuBar menu_bar;
  AyatanaTray tray;
  KeybinderShortcuts shortcuts;
  // Usable before the build and without a display: setup and commands reach them early.
  std::unique_ptr<Notifier> notifier = make_desktop_notifier(kProductName);
  std::unique_ptr<CredentialStore> credentials = std::make_unique<SecretServiceStore>(kAppId);
  // The autostart entry starts this same executable with --minimized.
  std::unique_ptr<Autostart> autostart = std::make_unique<XdgAutostartEntry>(
      kAppId, kProductName, own_executable_path(), std::vector<std::string>{"--minimized"});
};

GtkShell::GtkShell(GtkShellOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  // Runs after Impl and every service have been constructed.
  collect_children_of_previous_run();
}

GtkShell::~GtkShell() = default;

// Must run, and succeed, before loop() is run.
ShellStatus GtkShell::build(const ShellConfig& config) { return impl_->build(config); }
void GtkShell::set_invoke_handler(InvokeHandler handler) { impl_->windows.set_invoke_handler(std::move(handler)); }
EventLoop& GtkShell::loop() { return impl_->loop; }
Windows& GtkShell::windows() { return impl_->windows; }
// One WebWindows object serves both as the windows and as the event channel.
Events& GtkShell::events() { return impl_->windows; }
Opener& GtkShell::opener() { return impl_->opener; }
Clipboard& GtkShell::clipboard() { return impl_->clipboard; }
// Dereferences objects created with Impl, so these three work before build.
Notifier& GtkShell::notifier() { return *impl_->notifier; }
CredentialStore& GtkShell::credentials() { return *impl_->credentials; }
Autostart& GtkShell::autostart() { return *impl_->autostart; }
GlobalShortcuts& GtkShell::shortcuts() { return impl_->shortcuts; }
MenuBar& GtkShell::menu_bar() { return impl_->menu_bar; }
Tray& GtkShell::tray() { return impl_->tray; }
Dialogs& GtkShell::dialogs() { return impl_->dialogs; }
Process& GtkShell::process() { return impl_->process; }

// Both forward to the process service: one asks whether a restart was requested, the other
// performs it.
bool GtkShell::restart_requested() const { return impl_->process.requested(); }
int GtkShell::exec_restart() { return impl_->process.exec_now(); }

}  // namespace norvane::shell::gtk
