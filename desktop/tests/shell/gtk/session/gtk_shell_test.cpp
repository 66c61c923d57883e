// The GTK platform for real, in a private session (Xvfb, D-Bus): the main-thread loop and its
// queue, windows by label, events, the clipboard, the application menu and the tray as other
// programs see them on the session bus, global shortcuts pressed on the X server, and the file
// manager asked to reveal a file. One shell per process (GTK starts once), so one test drives it
// all from a worker thread while the loop runs.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "embedded_icons.hpp"
#include "norvane/app/context.hpp"
#include "norvane/core/user_dirs.hpp"
#include "norvane/shell/gtk/gtk_shell.hpp"

namespace core = norvane::core;
namespace gtk = norvane::shell::gtk;
namespace shell = norvane::shell;
using namespace std::chrono_literals;

namespace {

// The application id is used three ways here: as the shell's bus name for the actions and menus
// queries, as the last part of the data directory, and as the folder name under XDG_RUNTIME_DIR
// where the tray image is written.
constexpr const char* kAppId = "com.brennmoral.norvane-drive";
// The test expects the exported actions and menus under this object path, which is the app id with
// dots turned into slashes and the hyphen into an underscore.
constexpr const char* kAppPath = "/com/brennmoral/norvane_drive";

// Everything the test creates on disk (the data directory, the folder picked in the chooser, the
// file to reveal) goes under the session directory when it is set, else under the system temp
// directory.
std::filesystem::path scratch() {
  const char* dir = std::getenv("NORVANE_SESSION_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path();
}

// The main window's label "main" matters: the test later expects the window list to be exactly
// {"main"} before any other window is made.
shell::ShellConfig config() {
  shell::ShellConfig c;
  c.app_id = kAppId;
  c.product_name = "Norvane Drive";
  c.version = "0.1.9";
  c.main_window.label = "main";
  c.main_window.url = shell::WindowUrl::local("index.html");
  c.main_window.title = "Norvane Desktop";
  c.main_window.width = 1080;
  c.main_window.height = 700;
  c.main_window.min_width = 860;
  c.main_window.min_height = 560;
  c.main_window.center = true;
  return c;
}

// Polls `done` every 20 ms until it returns true or `limit` passes, then checks one last time so a
// condition that turns true at the deadline still counts; with the default 5000 ms that is about
// 250 tries.
template <typename F>
bool eventually(F&& done, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// A synchronous call on the session bus from the worker thread (the program answers on its loop).
GVariant* bus_call(const char* dest, const char* path, const char* iface, const char* method, GVariant* args,
                   std::string* error_text = nullptr) {
  // Each call fetches the shared session connection and drops its reference at the end. The caller
  // owns a non-null reply and must unref it. On any failure the result is nullptr, and
  // `error_text` is filled only when the bus answered with an error and the caller asked for the
  // text.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, dest, path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                5000, nullptr, &error);
  if (error) {
    if (error_text) *error_text = error->message;
    g_error_free(error);
  }
  g_object_unref(bus);
  return reply;
}

// A stand-in for the file manager: records ShowItems calls.
struct FakeFileManager {
  std::mutex mutex;
  std::vector<std::string> shown;
  guint owner = 0;
  guint object = 0;
};

// Unpacks ShowItems' (as s) arguments and appends each URI. It then replies with an empty value
// for every method, so a synchronous caller never waits out its timeout.
void file_manager_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* fm = static_cast<FakeFileManager*>(data);
  if (std::string(method) == "ShowItems") {
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    // "&s" borrows the startup id without copying it. The array comes back as an iterator that
    // must be freed separately.
    g_variant_get(params, "(as&s)", &uris, &startup);
    const gchar* uri = nullptr;
    std::lock_guard<std::mutex> l(fm->mutex);
    while (g_variant_iter_loop(uris, "&s", &uri)) fm->shown.push_back(uri);
    g_variant_iter_free(uris);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// The interface has one method, ShowItems(as uris, s startup id). It is the only interface in the
// node, so it is later reached as interfaces[0].
constexpr const char* kFileManagerXml =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    "</interface></node>";

TEST(GtkShellInSession, LoopWindowsEventsMenusTrayShortcutsOpener) {
  gtk::GtkShellOptions options;
  options.data_dir = scratch() / "data" / kAppId;
  options.argv = {"norvane-drive"};
  // GTK can start only once per process, so this single shell serves every step below.
  gtk::GtkShell shell(options);
  // The program's commands, as the dispatcher would get them: every call is recorded with the
  // window it came from.
  struct Call {
    std::string window, command, args;
  };
  std::mutex calls_mutex;
  std::vector<Call> calls;
  // Every request is resolved with JSON null so the page's promise settles. Requests are recorded
  // under the mutex because the handler and the worker's `called` lookups run on different
  // threads.
  shell.set_invoke_handler([&](shell::InvokeRequest& request) {
    {
      std::lock_guard<std::mutex> l(calls_mutex);
      calls.push_back({request.window_label, request.command, request.args.json_text});
    }
    request.reply.resolve("null");
    return true;
  });
  // build must succeed before the loop exists. Posting and running both depend on it.
  ASSERT_TRUE(shell.build(config()).ok());
  shell::EventLoop& loop = shell.loop();

  // Work posted before the loop runs waits for it.
  std::vector<int> order;  // touched on the main thread only
  // This job is queued before run. The setup callback checks that it has not run yet, and the
  // final check expects -1 as the first entry.
  ASSERT_TRUE(loop.post([&order]() { order.push_back(-1); }));

  std::thread worker;
  std::atomic<bool> started_once{false};
  std::vector<std::string> main_labels_at_start;
  // run blocks until quit and returns the status given to quit. QuitAtEnd always passes 7, which
  // is what the test checks after join.
  int status = loop.run([&]() {
    // exchange returns the previous value, so a second call of the setup callback would fail here.
    EXPECT_FALSE(started_once.exchange(true));
    EXPECT_TRUE(loop.is_main_thread());
    // the main window exists before setup runs, and nothing queued ran before this
    main_labels_at_start = shell.windows().labels();
    EXPECT_TRUE(order.empty());

    // The worker captures locals by reference. This is sound because run blocks until the worker's
    // quit, and join follows.
    worker = std::thread([&]() {
      // whatever fails below, the loop ends with the status the test expects
      struct QuitAtEnd {
        shell::EventLoop& loop;
        ~QuitAtEnd() { loop.quit(7); }
      } quit_at_end{loop};
      // Called in place so that a fatal assertion inside it returns from this void lambda, which
      // unwinds through QuitAtEnd.
      [&]() {
        EXPECT_FALSE(loop.is_main_thread());

        // -- queue: posting order, from another thread
        for (int i = 0; i < 100; ++i) {
          // Each job records its index on the main thread. The final check expects 0..99 in
          // posting order after the -1.
          ASSERT_TRUE(loop.post([&order, &loop, i]() {
            EXPECT_TRUE(loop.is_main_thread());
            order.push_back(i);
          }));
        }
        // 101 means the 100 jobs plus the one posted before run.
        EXPECT_TRUE(eventually([&]() { return shell.windows().exists("main") && order.size() == 101; }));

        // -- windows by label
        shell::Windows& windows = shell.windows();
        EXPECT_EQ(windows.labels(), std::vector<std::string>{"main"});
        shell::WindowSpec mail;
        mail.label = "norvane-mail";
        mail.url = shell::WindowUrl::local("index.html?pwaPath=/emails&desktopWindow=1");
        mail.title = "Mail — Norvane";
        mail.width = 1180;
        mail.height = 820;
        mail.min_width = 860;
        mail.min_height = 560;
        EXPECT_TRUE(windows.create(mail).ok());
        // A second create with a label that already exists is refused with the exact message
        // below, and the list keeps one entry per label.
        auto twice = windows.create(mail);
        ASSERT_FALSE(twice.ok());
        EXPECT_EQ(twice.error(), "a window with label `norvane-mail` already exists");
        EXPECT_EQ(windows.labels(), (std::vector<std::string>{"main", "norvane-mail"}));
        shell::WindowSpec plain = mail;
        plain.label = "norvane-x";
        plain.url = shell::WindowUrl::external("http://app.norvane.cloud/");
        EXPECT_FALSE(windows.create(plain).ok());  // an external window must be https
        EXPECT_FALSE(windows.exists("norvane-x"));
        // a module window's page reaches the program's commands, but no shell operation
        auto called = [&](const std::string& window, const std::string& command) -> const Call* {
          std::lock_guard<std::mutex> l(calls_mutex);
          for (const Call& c : calls) {
            if (c.window == window && c.command == command) return &c;
          }
          return nullptr;
        };
        // The page may not have its bridge yet, so eval is retried for up to 20 s.
        // `window.__NORVANE__ &&` makes an early try do nothing instead of throwing. The rejection
        // reason is sent back through probe_result, one of the program's own commands, which the
        // mail window may call.
        EXPECT_TRUE(eventually(
            [&]() {
              (void)windows.eval("norvane-mail",
                                 "window.__NORVANE__ && window.__NORVANE__.invoke('plugin:app|version').then("
                                 "() => window.__NORVANE__.invoke('probe_result', {text: 'granted'}),"
                                 "(e) => window.__NORVANE__.invoke('probe_result', {text: e}))");
              return called("norvane-mail", "probe_result") != nullptr;
            },
            20000ms));
        if (const Call* c = called("norvane-mail", "probe_result")) {
          // The app plugin's version command is refused for this window, and the error text
          // reaches the page as the rejection.
          EXPECT_EQ(c->args, "{\"text\":\"Command plugin:app|version not allowed by ACL\"}");
        }
        // The mail window is shown and focused again after the dialog steps, which checks show and
        // focus on a hidden window.
        EXPECT_TRUE(windows.hide("norvane-mail").ok());

        // -- the page's confirm() and alert() as native message boxes, answered later
        // Finds an open dialog of `type` (on the main thread) and answers it.
        auto answer_dialog = [&](GType type, std::function<bool(GtkWidget*)> match, gint response) {
          return eventually(
              [&]() {
                std::atomic<int> done{0};
                loop.post([&]() {
                  GList* all = gtk_window_list_toplevels();
                  for (GList* l = all; l; l = l->next) {
                    GtkWidget* w = GTK_WIDGET(l->data);
                    if (G_TYPE_CHECK_INSTANCE_TYPE(w, type) && gtk_widget_get_visible(w) && match(w)) {
                      gtk_dialog_response(GTK_DIALOG(w), response);
                      done = 1;
                      break;
                    }
                  }
                  g_list_free(all);
                  if (!done) done = 2;
                });
                eventually([&]() { return done.load() != 0; });
                return done.load() == 1;
              },
              15000ms);
        };
        // Builds a matcher on the dialog's "text" property and its buttons. confirm must show
        // Cancel and OK, alert only OK, so `with_cancel` tells the two apart.
        auto message_is = [](const char* text, bool with_cancel) {
          return [text, with_cancel](GtkWidget* w) {
            gchar* shown = nullptr;
            // g_object_get hands back a copy of the string, freed just below.
            g_object_get(w, "text", &shown, nullptr);
            bool same = shown && std::string(shown) == text;
            g_free(shown);
            bool cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL) != nullptr;
            return same && cancel == with_cancel &&
                   gtk_dialog_get_widget_for_response(GTK_DIALOG(w), GTK_RESPONSE_OK) != nullptr;
          };
        };
        // The main page must answer a probe first. Otherwise the confirm script below could run
        // before the bridge exists.
        EXPECT_TRUE(eventually(
            [&]() {
              (void)windows.eval("main", "window.__NORVANE__ && window.__NORVANE__.invoke('probe_ready', {})");
              return called("main", "probe_ready") != nullptr;
            },
            20000ms));
        // setTimeout lets eval return at once, while confirm then blocks the page until the dialog
        // is answered. Answering OK makes confirm return true, hence {"answer":true}.
        EXPECT_TRUE(windows
                        .eval("main",
                              "setTimeout(() => { const a = window.confirm('Installer la mise à jour ?');"
                              " window.__NORVANE__.invoke('probe_confirm', {answer: a}); }, 0)")
                        .ok());
        EXPECT_TRUE(
            answer_dialog(GTK_TYPE_MESSAGE_DIALOG, message_is("Installer la mise à jour ?", true), GTK_RESPONSE_OK));
        EXPECT_TRUE(eventually([&]() { return called("main", "probe_confirm") != nullptr; }));
        if (const Call* c = called("main", "probe_confirm")) {
          EXPECT_EQ(c->args, "{\"answer\":true}");
        }
        // alert has no result. The probe call only shows that the page went on after the dialog
        // closed.
        EXPECT_TRUE(windows
                        .eval("main",
                              "setTimeout(() => { window.alert('Mise à jour installée');"
                              " window.__NORVANE__.invoke('probe_alert', {}); }, 0)")
                        .ok());
        EXPECT_TRUE(
            answer_dialog(GTK_TYPE_MESSAGE_DIALOG, message_is("Mise à jour installée", false), GTK_RESPONSE_OK));
        EXPECT_TRUE(eventually([&]() { return called("main", "probe_alert") != nullptr; }));

        // -- a call over the size bound is refused before it is read: the program never sees it
        EXPECT_TRUE(windows
                        .eval("main",
                              "window.__NORVANE__.invoke('probe_big', {localPath: 'x'.repeat(5 * 1024 * 1024)}).then("
                              "() => window.__NORVANE__.invoke('probe_big_result', {text: 'served'}),"
                              " (e) => window.__NORVANE__.invoke('probe_big_result', {text: e}))")
                        .ok());
        EXPECT_TRUE(eventually([&]() { return called("main", "probe_big_result") != nullptr; }, 30000ms));
        if (const Call* c = called("main", "probe_big_result")) {
          EXPECT_EQ(c->args, "{\"text\":\"Appel refusé : il dépasse la taille maximale de 4 Mio.\"}");
        }
        // The refused command itself must never reach the invoke handler.
        EXPECT_EQ(called("main", "probe_big"), nullptr);

        // -- the folder chooser, as the page asks for it
        std::filesystem::path folder = scratch() / "Mon dossier";
        std::filesystem::create_directories(folder);
        EXPECT_TRUE(windows
                        .eval("main",
                              "window.__NORVANE__.invoke('plugin:dialog|open', {directory: true, multiple: false,"
                              " title: 'Choisir le dossier'}).then((p) => window.__NORVANE__.invoke('probe_folder',"
                              " {path: p}), (e) => window.__NORVANE__.invoke('probe_folder', {error: e}))")
                        .ok());
        // On the first try the chooser is not yet in the folder: the matcher moves it there and
        // returns false, so answer_dialog retries 20 ms later and accepts once the chooser reports
        // that folder as current.
        EXPECT_TRUE(answer_dialog(
            GTK_TYPE_FILE_CHOOSER_DIALOG,
            [&](GtkWidget* w) {
              const char* title = gtk_window_get_title(GTK_WINDOW(w));
              if (!title || std::string(title) != "Choisir le dossier") return false;
              // The matcher runs on the main thread on each try, so this checks on every pass that
              // the page's directory: true became a folder-selection chooser.
              EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(w)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
              // the user walks into the folder, then accepts (the chooser loads folders later)
              gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(w));
              bool there = current && folder == current;
              g_free(current);
              if (!there) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(w), folder.c_str());
              return there;
            },
            GTK_RESPONSE_ACCEPT));
        EXPECT_TRUE(eventually([&]() { return called("main", "probe_folder") != nullptr; }));
        if (const Call* c = called("main", "probe_folder")) {
          EXPECT_EQ(c->args, "{\"path\":\"" + folder.string() + "\"}");
        }
        EXPECT_TRUE(windows.show("norvane-mail").ok());
        EXPECT_TRUE(windows.focus("norvane-mail").ok());
        // Show, hide, focus and eval on an unknown label each fail with the same message.
        for (auto r : {windows.show("nope"), windows.hide("nope"), windows.focus("nope"), windows.eval("nope", "1")}) {
          ASSERT_FALSE(r.ok());
          EXPECT_EQ(r.error(), "window not found: nope");
        }
        EXPECT_TRUE(windows.eval("main", "void 0").ok());

        // clearing browsing data answers later, on the main thread
        std::atomic<int> cleared{0};
        windows.clear_browsing_data("main", [&](shell::ShellStatus s) {
          EXPECT_TRUE(s.ok());
          EXPECT_TRUE(loop.is_main_thread());
          cleared += 1;
        });
        windows.clear_browsing_data("nope", [&](shell::ShellStatus s) {
          EXPECT_FALSE(s.ok());
          cleared += 10;
        });
        EXPECT_TRUE(eventually([&]() { return cleared == 11; }, 20000ms)) << cleared.load();

        // -- events: a payload that cannot be written is a failure, not a crash
        EXPECT_TRUE(shell.events().emit_all("norvane://reload", nullptr).ok());
        // The bytes 0xFF 0xFE are not valid UTF-8, so the payload cannot be written as a JSON
        // string, and emit_all reports a failure.
        EXPECT_FALSE(shell.events().emit_all("norvane://navigate", std::string("\xff\xfe")).ok());

        // -- clipboard
        const std::string link = "https://app.norvane.cloud/documents?space=s&file=f";
        // The text is read back on the main thread, because gtk_clipboard_wait_for_text runs a
        // nested loop there until the clipboard owner answers.
        ASSERT_TRUE(shell.clipboard().write_text(link).ok());
        std::string pasted;
        std::atomic<bool> read{false};
        loop.post([&]() {
          gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
          pasted = text ? text : "";
          g_free(text);
          read = true;
        });
        EXPECT_TRUE(eventually([&]() { return read.load(); }));
        EXPECT_EQ(pasted, link);

        // -- the application menu, as the session bus shows it
        std::vector<std::string> chosen;
        std::mutex chosen_mutex;
        // Menu choices are expected on the main thread. They are still recorded under a mutex
        // because the worker compares the list.
        shell.menu_bar().set_handler([&](const std::string& id) {
          EXPECT_TRUE(loop.is_main_thread());
          std::lock_guard<std::mutex> l(chosen_mutex);
          chosen.push_back(id);
        });
        // One submenu holding two text items, a separator and the standard Copy item. The bus
        // checks below look for all four labels.
        std::vector<shell::MenuItem> bar = {shell::MenuItem::submenu(
            "norvane", "Norvane Desktop",
            {shell::MenuItem::text("norvane.reload", "Recharger Norvane"), shell::MenuItem::separator(),
             shell::MenuItem::standard(shell::PredefinedItem::Copy),
             shell::MenuItem::text("norvane.quit", "Quitter")})};
        ASSERT_TRUE(shell.menu_bar().set_application_menu(bar).ok());
        // List returns the exported action names. g_variant_print quotes strings in single quotes,
        // hence the search for 'menu.norvane.reload'.
        GVariant* actions = bus_call(kAppId, kAppPath, "org.gtk.Actions", "List", nullptr);
        ASSERT_NE(actions, nullptr);
        std::string listed = g_variant_print(actions, FALSE);
        g_variant_unref(actions);
        EXPECT_NE(listed.find("'menu.norvane.reload'"), std::string::npos) << listed;
        // Activate takes the action name, an empty parameter array and empty platform data. The
        // handler must then receive the item id without the "menu." prefix.
        GVariant* activated = bus_call(kAppId, kAppPath, "org.gtk.Actions", "Activate",
                                       g_variant_new_parsed("('menu.norvane.reload', @av [], @a{sv} {})"));
        ASSERT_NE(activated, nullptr);
        g_variant_unref(activated);
        EXPECT_TRUE(eventually([&]() {
          std::lock_guard<std::mutex> l(chosen_mutex);
          return chosen == std::vector<std::string>{"norvane.reload"};
        }));
        // Start on the menubar's menus object subscribes to groups 0 to 3 and returns their
        // contents. The printed text is searched for each label, including the English "Copy" of
        // the standard item.
        GVariant* menus = bus_call(kAppId, (std::string(kAppPath) + "/menus/menubar").c_str(), "org.gtk.Menus", "Start",
                                   g_variant_new_parsed("(@au [0, 1, 2, 3],)"));
        ASSERT_NE(menus, nullptr);
        std::string layout = g_variant_print(menus, FALSE);
        g_variant_unref(menus);
        for (const char* label : {"Norvane Desktop", "Recharger Norvane", "Copy", "Quitter"}) {
          EXPECT_NE(layout.find(label), std::string::npos) << label << " in " << layout;
        }

        // -- the tray icon, as a tray host sees it
        std::vector<std::string> tray_chosen;
        shell::TraySpec tray;
        tray.id = "norvane-drive-tray";
        tray.icon = norvane::app::default_window_icon();
        tray.tooltip = "Norvane Drive";
        tray.menu = {shell::MenuItem::text("show_main", "Ouvrir Norvane"), shell::MenuItem::separator(),
                     shell::MenuItem::text("quit", "Quitter")};
        tray.on_menu_event = [&](const std::string& id) {
          std::lock_guard<std::mutex> l(chosen_mutex);
          tray_chosen.push_back(id);
        };
        // A second tray with the same id is refused. Relabelling needs both a known tray id and a
        // known item id.
        ASSERT_TRUE(shell.tray().create(tray).ok());
        EXPECT_FALSE(shell.tray().create(tray).ok());
        EXPECT_TRUE(shell.tray().set_item_label("norvane-drive-tray", "show_main", "Afficher Norvane").ok());
        EXPECT_FALSE(shell.tray().set_item_label("norvane-drive-tray", "nope", "x").ok());
        EXPECT_FALSE(shell.tray().set_item_label("other", "show_main", "x").ok());
        {
          // The image file is the program's 32-pixel icon, in a folder of this user's alone.
          std::filesystem::path folder = std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / kAppId / "tray";
          struct stat st {};
          ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
          EXPECT_EQ(st.st_mode & 07777, 0700u);
          // The image on disk is named after the tray id.
          GdkPixbuf* written = gdk_pixbuf_new_from_file((folder / "norvane-drive-tray.png").c_str(), nullptr);
          std::string png = gtk::embedded_icon_png(32);
          GInputStream* in = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
          GdkPixbuf* program_icon = gdk_pixbuf_new_from_stream(in, nullptr, nullptr);
          g_object_unref(in);
          ASSERT_NE(written, nullptr);
          ASSERT_NE(program_icon, nullptr);
          // Copies w*4 bytes of each row and skips any rowstride padding, so images with different
          // strides compare equal. A 32x32 icon gives 32 rows of 128 bytes, 4096 bytes in all. The
          // 4 bytes per pixel hold because each image must have alpha.
          auto pixels = [](GdkPixbuf* p) {
            std::string out;
            const int w = gdk_pixbuf_get_width(p), h = gdk_pixbuf_get_height(p), stride = gdk_pixbuf_get_rowstride(p);
            EXPECT_TRUE(gdk_pixbuf_get_has_alpha(p));
            for (int y = 0; y < h; ++y)
              out.append(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(p)) + y * stride,
                         static_cast<size_t>(w) * 4);
            return out;
          };
          EXPECT_EQ(pixels(written), pixels(program_icon));
          // The raw RGBA bytes of the default window icon must match the decoded PNG byte for
          // byte.
          EXPECT_EQ(pixels(written), norvane::app::default_window_icon().pixels);
          g_object_unref(written);
          g_object_unref(program_icon);
        }
        {
          // Another account's link in the place of the program's runtime folder is refused, though
          // the tray folder under it would be this user's own. (As root, a link truly given to
          // another uid; else the test's own link, seen as another account's.)
          const std::filesystem::path own = std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / kAppId;
          const std::filesystem::path moved = own.parent_path() / "elsewhere";
          std::filesystem::rename(own, moved);
          std::filesystem::create_directory_symlink(moved, own);
          // Without root, ScopedExpectedOwnerForTests with euid + 1000 makes the owner check
          // expect another uid, so the test's own link counts as a foreign account's.
          std::optional<core::ScopedExpectedOwnerForTests> as_other;
          if (::geteuid() == 0) {
            EXPECT_EQ(::lchown(own.c_str(), 4321, 4321), 0);
          } else {
            as_other.emplace(::geteuid() + 1000);
          }
          shell::TraySpec other = tray;
          other.id = "norvane-drive-other";
          auto refused = shell.tray().create(other);
          // The override ends and the real folder is put back before any assertion. A failed
          // ASSERT here would return early, and the later tray and bus steps need the folder in
          // place.
          as_other.reset();
          std::filesystem::remove(own);
          std::filesystem::rename(moved, own);
          ASSERT_FALSE(refused.ok());
          EXPECT_EQ(refused.error(), "cannot write the tray icon: Dossier refusé : « " + own.string() +
                                         " » est un lien, pas un vrai dossier");
        }
        // the item and its menu on the bus: read the menu, click "Quitter"
        GDBusConnection* own_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        const char* me = g_dbus_connection_get_unique_name(own_bus);
        // The path comes from the tray id with hyphens as underscores: "norvane-drive-tray"
        // becomes norvane_drive_tray.
        std::string item_path = "/org/ayatana/NotificationItem/norvane_drive_tray";
        GVariant* menu_prop = nullptr;
        // The result of the poll is not checked here. The ASSERT below reports a missing item with
        // its path.
        eventually([&]() {  // the item is exported once the indicator settles
          menu_prop = bus_call(me, item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
          return menu_prop != nullptr;
        });
        ASSERT_NE(menu_prop, nullptr) << "no tray item at " << item_path;
        GVariant* inner = nullptr;
        // Properties.Get replies (v), and the inner value is the object path of the item's
        // dbusmenu.
        g_variant_get(menu_prop, "(v)", &inner);
        std::string menu_path = g_variant_get_string(inner, nullptr);
        g_variant_unref(inner);
        g_variant_unref(menu_prop);
        // GetLayout with parent 0, depth -1 (every level) and only the "label" property. The reply
        // is (u(ia{sv}av)), so child 1 is the root node and its child 2 the children array.
        GVariant* tree = bus_call(me, menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new_parsed("(0, -1, @as ['label'])"));
        ASSERT_NE(tree, nullptr);
        std::string tree_text = g_variant_print(tree, FALSE);
        // find the entry labelled "Quitter" among the root's children: (u(ia{sv}av))
        gint32 quit_id = -1;
        {
          GVariant* root = g_variant_get_child_value(tree, 1);
          GVariant* children = g_variant_get_child_value(root, 2);
          for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            // Each child is boxed in a variant, and unboxing gives the (ia{sv}av) node whose first
            // field is the item id.
            GVariant* child = g_variant_get_variant(boxed);
            gint32 id = 0;
            GVariant* props = nullptr;
            g_variant_get_child(child, 0, "i", &id);
            props = g_variant_get_child_value(child, 1);
            const char* label = nullptr;
            // "&s" borrows the label. If several children are labelled "Quitter", the last one's
            // id is kept.
            if (g_variant_lookup(props, "label", "&s", &label) && std::string(label) == "Quitter") quit_id = id;
            g_variant_unref(props);
            g_variant_unref(child);
            g_variant_unref(boxed);
          }
          g_variant_unref(children);
          g_variant_unref(root);
        }
        g_variant_unref(tree);
        EXPECT_NE(tree_text.find("Afficher Norvane"), std::string::npos) << tree_text;
        ASSERT_GE(quit_id, 0) << tree_text;
        // Event(id, "clicked", int32 0 data, timestamp 0). The reply matters only as a resource to
        // free: the outcome shows up as "quit" in tray_chosen.
        GVariant* click = bus_call(me, menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                                   g_variant_new("(isvu)", quit_id, "clicked", g_variant_new_int32(0), 0u));
        if (click) g_variant_unref(click);
        EXPECT_TRUE(eventually([&]() {
          std::lock_guard<std::mutex> l(chosen_mutex);
          return tray_chosen == std::vector<std::string>{"quit"};
        })) << tree_text;
        g_object_unref(own_bus);

        // -- a global shortcut pressed on the X server
        std::atomic<int> pressed{0};
        ASSERT_TRUE(shell.shortcuts()
                        .register_shortcut("Ctrl+Shift+J",
                                           [&](shell::ShortcutState s) {
                                             EXPECT_EQ(s, shell::ShortcutState::Pressed);
                                             EXPECT_TRUE(loop.is_main_thread());
                                             ++pressed;
                                           })
                        .ok());
        // A chord with no key after the last '+' cannot be registered.
        EXPECT_FALSE(shell.shortcuts().register_shortcut("Ctrl+Shift+", [](shell::ShortcutState) {}).ok());
        // xdotool sends the key chord to the X server of the session. std::system returns 0 only
        // when the command succeeded.
        EXPECT_EQ(std::system("xdotool key ctrl+shift+j"), 0);
        // Exactly one press is expected. The callback checks that each event is Pressed and
        // arrives on the main thread.
        EXPECT_TRUE(eventually([&]() { return pressed.load() == 1; }));

        // -- reveal: the file manager on the bus is asked to show the file
        std::filesystem::path file = scratch() / "reveal me.txt";
        std::ofstream(file) << "x";
        FakeFileManager fm;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kFileManagerXml, nullptr);
        // The vtable must outlive the registration, so it is static rather than a local that dies
        // with this block.
        static const GDBusInterfaceVTable vtable = {&file_manager_call, nullptr, nullptr, {}};
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        // registered from the main thread so its calls are served by the running loop
        std::atomic<bool> registered{false};
        // `fm`, `node` and `bus` stay alive until the release job below has run on the main
        // thread, the thread that registered them.
        loop.post([&]() {
          fm.object = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0],
                                                        &vtable, &fm, nullptr, nullptr);
          fm.owner = g_bus_own_name_on_connection(bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                                                  nullptr, nullptr, nullptr, nullptr);
          registered = true;
        });
        EXPECT_TRUE(eventually([&]() { return registered.load(); }));
        // reveal needs a file manager on the bus, so the test waits until the well-known name has
        // an owner. NameHasOwner replies (b).
        EXPECT_TRUE(eventually([&]() {
          GVariant* has = bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", g_variant_new("(s)", "org.freedesktop.FileManager1"));
          bool yes = has && g_variant_get_boolean(g_variant_get_child_value(has, 0));
          if (has) g_variant_unref(has);
          return yes;
        }));
        // `shown` is read right after reveal returns, so the ShowItems call has to be answered by
        // the fake, on the running loop, before reveal returns.
        auto revealed = shell.opener().reveal(file.string());
        EXPECT_TRUE(revealed.ok()) << (revealed.ok() ? "" : revealed.error());
        {
          std::lock_guard<std::mutex> l(fm.mutex);
          ASSERT_EQ(fm.shown.size(), 1u);
          EXPECT_EQ(fm.shown[0], "file://" + std::string(g_uri_escape_string(file.c_str(), "/", TRUE)));
        }
        // Only absolute paths can be revealed, and open_url refuses a file: URL.
        EXPECT_FALSE(shell.opener().reveal("relative/path").ok());
        EXPECT_FALSE(shell.opener().open_url("file:///etc/passwd").ok());
        std::atomic<bool> released{false};
        loop.post([&]() {
          g_bus_unown_name(fm.owner);
          g_dbus_connection_unregister_object(bus, fm.object);
          g_dbus_node_info_unref(node);
          g_object_unref(bus);
          released = true;
        });
        EXPECT_TRUE(eventually([&]() { return released.load(); }));

        // -- ending: the status given to quit from another thread (QuitAtEnd)
      }();
    });
  });
  // run has returned once QuitAtEnd called quit, so the worker is finishing or done. Joining it
  // here makes its writes visible to the checks below.
  worker.join();
  EXPECT_EQ(status, 7);
  EXPECT_EQ(main_labels_at_start, std::vector<std::string>{"main"});
  // The expected order is -1 from before run, then 0 to 99 from the worker, so order[i + 1] == i;
  // for example order[1] is 0 and order[100] is 99.
  ASSERT_EQ(order.size(), 101u);
  EXPECT_EQ(order.front(), -1);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<size_t>(i) + 1], i);
  // after the end nothing more is accepted, and a waiting call gets its fallback
  EXPECT_FALSE(loop.post([]() {}));
}

}  // namespace
