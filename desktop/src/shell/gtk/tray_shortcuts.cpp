/*
 * Holds the GTK backend's tray icons and global shortcuts. The tray part writes PNG bytes into a
 * folder it creates, registers an ayatana indicator from that file's path, and builds a GTK menu
 * whose entries call back through Activation records owned by their Icon. The shortcut part turns
 * accelerator text into keybinder's form and grabs it on the X server. Each public operation does
 * its work on the GTK main thread through loop_.call, and returns the loop-ended error when the
 * loop is gone.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <libayatana-appindicator/app-indicator.h>
#include <keybinder.h>


#include "menus_gtk.hpp"
#include "web_windows.hpp"

namespace norvane::shell::gtk {

// ---------------------------------------------------------------- tray

AyatanaTray::~AyatanaTray() {
  // Drops the reference that app_indicator_new gave for each icon.
  for (auto& icon : icons_) {
    if (icon->indicator) g_object_unref(icon->indicator);
  }
}

namespace {

// Writes to "<path>.tmp" and then renames it over path, so a reader sees either the old image or
// the whole new one. The parent folder is created when missing and set to owner-only permissions.
ShellStatus write_private_file(const std::filesystem::path& path, const std::string& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return err(ec.message());
  std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all, ec);
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  // Any leftover temporary file is removed first, because O_EXCL below fails when the name already
  // exists.
  std::filesystem::remove(tmp, ec);
  // O_NOFOLLOW refuses a symbolic link at the temporary name, and mode 0600 limits the new file to
  // its owner.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err(std::string(std::strerror(errno)));
  // A short write counts as a failure. errno is saved before close can change it.
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  int saved = errno;
  ::close(fd);
  // If the write succeeded but the rename failed, the rename's errno is the one reported. On
  // either failure the temporary file is removed.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) saved = errno;
    std::filesystem::remove(tmp, ec);
    return err(std::string(std::strerror(saved)));
  }
  return ok_status();
}

// Allows letters, digits, '-', '_' and '.', with no leading dot. The id therefore names one file
// inside the icon folder: "a/b" and ".x" are refused.
bool valid_icon_name(const std::string& id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  }
  return id.front() != '.';
}

}  // namespace

// Recurses into submenus with the same Icon, so nested entries' Activations and widgets are kept
// by that one icon.
GtkWidget* AyatanaTray::build_menu(Icon& icon, const std::vector<MenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const MenuItem& item : items) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::Separator:
        widget = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::Submenu:
        widget = gtk_menu_item_new_with_label(item.label.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(icon, item.children));
        break;
      case MenuItem::Kind::Text:
      case MenuItem::Kind::Predefined: {
        bool predefined = item.kind == MenuItem::Kind::Predefined;
        widget = gtk_menu_item_new_with_label(predefined ? predefined_label(item.predefined) : item.label.c_str());
        auto activation =
            std::make_unique<Icon::Activation>(Icon::Activation{&icon, item.id, predefined, item.predefined});
        // The captureless lambda becomes a plain function pointer. Its data is the Activation,
        // which the Icon keeps alive in activations.
        g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                           auto* a = static_cast<Icon::Activation*>(data);
                           if (a->predefined) {
                             run_predefined(a->icon->owner->windows_, a->item);
                           } else if (a->icon->handler) {
                             a->icon->handler(a->id);
                           }
                         }),
                         activation.get());
        icon.activations.push_back(std::move(activation));
        // Only text entries are kept by id, so set_item_label cannot reach predefined entries. A
        // repeated id keeps the last widget.
        if (!predefined) icon.items[item.id] = widget;
        break;
      }
    }
    gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  return menu;
}

ShellStatus AyatanaTray::create_on_main(const TraySpec& def) {
  if (!valid_icon_name(def.id)) return err("invalid tray id: " + def.id);
  // The image arrives already encoded as PNG bytes. An empty buffer is refused before anything is
  // written.
  if (def.icon_png.empty()) return err(std::string("the tray icon has no image"));
  for (auto& icon : icons_) {
    if (icon->id == def.id) return err("a tray icon with id `" + def.id + "` already exists");
  }
  // The indicator service reads its image from a file: the icon goes into a private folder.
  std::filesystem::path image = icon_dir_ / (def.id + ".png");
  // The id check above keeps "<id>.png" a single file name inside icon_dir_.
  auto written = write_private_file(image, def.icon_png);
  if (!written.ok()) return err("cannot write the tray icon: " + written.error());

  auto icon = std::make_unique<Icon>();
  icon->owner = this;
  icon->id = def.id;
  icon->handler = def.on_menu_event;
  // The image is named by its absolute path: ayatana's icon-theme-path lookup reads out of
  // bounds (seen under AddressSanitizer), its absolute-path form does not.
  AppIndicator* indicator =
      app_indicator_new(def.id.c_str(), image.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return err(std::string("cannot create the tray icon"));
  icon->indicator = indicator;
  // The indicator has no tooltip: its title is what hosts show instead.
  app_indicator_set_title(indicator, def.tooltip.c_str());
  // build_menu stores pointers to *icon. These stay valid after the move into icons_, because the
  // Icon is heap-held.
  icon->menu = build_menu(*icon, def.menu);
  app_indicator_set_menu(indicator, GTK_MENU(icon->menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  icons_.push_back(std::move(icon));
  return ok_status();
}

ShellStatus AyatanaTray::create(const TraySpec& def) {
  return loop_.call([this, &def]() { return create_on_main(def); },
                    ShellStatus(err(std::string("the event loop has ended"))));
}

ShellStatus AyatanaTray::set_item_label(const std::string& tray_id, const std::string& item_id,
                                        const std::string& label) {
  return loop_.call(
      [&]() -> ShellStatus {
        // Finds the tray by id, then the entry among that icon's text entries, and reports which
        // of the two was missing.
        for (auto& icon : icons_) {
          if (icon->id != tray_id) continue;
          auto it = icon->items.find(item_id);
          if (it == icon->items.end()) return err("no tray menu entry " + item_id);
          gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), label.c_str());
          return ok_status();
        }
        return err("no tray icon " + tray_id);
      },
      ShellStatus(err(std::string("the event loop has ended"))));
}

// ---------------------------------------------------------------- global shortcuts

std::string KeybinderShortcuts::keybinder_string(const std::string& accelerator) {
  // Every part before the last '+' must be a modifier, and the last part is the key. "Alt+F4"
  // gives "<Alt>F4". "Ctrl+" leaves an empty key and "Meta+A" an unknown modifier; both give an
  // empty result.
  std::string out;
  std::string key;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = accelerator.find('+', start);
    std::string part = accelerator.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    if (plus == std::string::npos) {
      key = part;
      break;
    }
    if (part == "Ctrl" || part == "Control") {
      out += "<Ctrl>";
    } else if (part == "Shift") {
      out += "<Shift>";
    } else if (part == "Alt") {
      out += "<Alt>";
    } else if (part == "Super") {
      out += "<Super>";
    } else {
      return {};
    }
    start = plus + 1;
  }
  if (key.empty()) return {};
  // A lone letter is lowered so "J" names the plain letter key; Shift comes only from a <Shift>
  // prefix.
  if (key.size() == 1 && std::isalpha(static_cast<unsigned char>(key[0]))) {
    key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
  }
  if (gdk_keyval_from_name(key.c_str()) == GDK_KEY_VoidSymbol) return {};
  return out + key;
}

ShellStatus KeybinderShortcuts::register_shortcut(const std::string& accelerator,
                                                  std::function<void(ShortcutState)> handler) {
  return loop_.call(
      [&]() -> ShellStatus {
        std::string keystring = keybinder_string(accelerator);
        if (keystring.empty()) return err("not a keyboard shortcut: " + accelerator);
        // keybinder grabs keys on the X server; another kind of display has none to grab.
        GdkDisplay* display = gdk_display_get_default();
        // The display type is compared by name: only an X11 display lets keybinder grab keys.
        if (!display || std::string(G_OBJECT_TYPE_NAME(display)) != "GdkX11Display") {
          return err(std::string("global shortcuts need an X11 session"));
        }
        // keybinder is set up once per object, on the first registration that reaches this point.
        if (!initialised_) {
          keybinder_init();
          // Cooked accelerators never fire for Ctrl+Shift+letter; raw ones do.
          keybinder_set_use_cooked_accelerators(FALSE);
          initialised_ = true;
        }
        // The Binding is heap-held so the pointer given to keybinder survives the growth of
        // bindings_. It is freed on return when the bind fails.
        auto binding = std::make_unique<Binding>(Binding{keystring, std::move(handler)});
        gboolean bound = keybinder_bind(
            keystring.c_str(),
            +[](const char*, void* data) {
              auto* b = static_cast<Binding*>(data);
              if (b->handler) b->handler(ShortcutState::Pressed);
            },
            binding.get());
        // The message names the accelerator as the caller wrote it, not keybinder's form of it.
        if (!bound) return err("the shortcut " + accelerator + " is taken by another program or cannot be grabbed");
        bindings_.push_back(std::move(binding));
        return ok_status();
      },
      ShellStatus(err(std::string("the event loop has ended"))));
}

}  // namespace norvane::shell::gtk
