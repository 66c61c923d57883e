/*
 * Shows tray icons through libayatana-appindicator, each with a GTK menu built from a MenuItem
 * tree. create and set_item_label do their work on the GTK main thread through loop_.call.
 * create_on_main checks the id, encodes the image as PNG, writes it into the private icon folder,
 * makes the indicator from that file's absolute path and attaches the menu. Each Icon owns the
 * Activation records its menu items point at, and maps text-entry ids to widgets so labels can be
 * changed later. Predefined entries act on the owner's windows through run_predefined; other
 * entries call the icon's handler with the entry id.
 */
#include "tray.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <cctype>

#include "menu_bar.hpp"
#include "norvane/core/atomic_file.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/core/user_dirs.hpp"
#include "web_windows.hpp"

namespace norvane::shell::gtk {

// Drops the reference that app_indicator_new gave for each icon.
AyatanaTray::~AyatanaTray() {
  for (auto& icon : icons_) {
    if (icon->indicator) g_object_unref(icon->indicator);
  }
}

namespace {

// The indicator service reads the image from a file: it goes into a private folder, replaced
// atomically so the service never reads half an image. The folder and its parent (the program's
// folder in the runtime folder) must be ours alone: a folder of that name that another user
// made, or a link put in the place of either, is refused.
ShellStatus write_private_file(const std::filesystem::path& path, const std::string& bytes) {
  namespace cfs = core::fs;
  const std::filesystem::path dir = path.parent_path();
  // The program's folder in the runtime folder is checked first, then the icon folder below it.
  // The first check that fails ends the write.
  for (const std::filesystem::path& own : {dir.parent_path(), dir}) {
    if (auto checked = core::ensure_own_dir(own); !checked.ok()) return err(checked.error());
  }
  if (auto written = cfs::write_file_atomic(path, bytes, cfs::kPrivateFileMode); !written.ok())
    return err(written.error().detail);
  return ok_status();
}

// The image as PNG bytes, which is what the indicator service reads.
ShellResult<std::string> png_of(const RgbaImage& image) {
  if (!image.valid()) return err(std::string("the tray icon has no image"));
  // The pixels are wrapped with no destroy function, so `image` must outlive the pixbuf; the
  // pixbuf is unreferenced before this returns. It is 8-bit RGB with alpha, and rows are width*4
  // bytes with no padding, so a 16x16 image has a stride of 64.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(image.pixels.data()), GDK_COLORSPACE_RGB,
                                               TRUE, 8, image.width, image.height, image.width * 4, nullptr, nullptr);
  if (!pixbuf) return err(std::string("cannot make the tray image"));
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = error ? error->message : "cannot write the tray image as PNG";
    if (error) g_error_free(error);
    return err(std::move(text));
  }
  // The length-taking constructor keeps any zero bytes in the PNG. GLib's buffer is freed once it
  // has been copied.
  std::string png(buffer, size);
  g_free(buffer);
  return png;
}

// Allows letters, digits, '-', '_' and '.', but no leading dot, so the id makes a file name inside
// the icon folder. "my.app-1" passes, while "a/b" and ".x" are refused.
bool valid_icon_name(const std::string& id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  }
  return id.front() != '.';
}

}  // namespace

// Recurses into submenus with the same Icon, so every nested entry's Activation and widget land in
// that one icon's lists.
GtkWidget* AyatanaTray::build_menu(Icon& icon, const std::vector<MenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const MenuItem& item : items) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::Separator: widget = gtk_separator_menu_item_new(); break;
      case MenuItem::Kind::Submenu:
        widget = gtk_menu_item_new_with_label(item.label.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(icon, item.children));
        break;
      case MenuItem::Kind::Text:
      case MenuItem::Kind::Predefined: {
        bool predefined = item.kind == MenuItem::Kind::Predefined;
        widget = gtk_menu_item_new_with_label(predefined ? predefined_label(item.predefined) : item.label.c_str());
        // The signal keeps only a raw pointer to the Activation, so icon.activations keeps it for
        // as long as the Icon lives.
        auto activation =
            std::make_unique<Icon::Activation>(Icon::Activation{&icon, item.id, predefined, item.predefined});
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
        // Only text entries are recorded by id, so predefined entries cannot be relabelled. A
        // later entry with the same id replaces the earlier one in the map.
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
  // Ids must be unique across icons because the id also names the image file.
  for (auto& icon : icons_) {
    if (icon->id == def.id) return err("a tray icon with id `" + def.id + "` already exists");
  }
  // Whether there is an icon folder was settled at construction; if there is none, every create
  // fails with that reason.
  if (!icon_dir_.ok()) return err("cannot write the tray icon: " + icon_dir_.error());
  auto png = png_of(def.icon);
  if (!png.ok()) return err(std::move(png).error());
  std::filesystem::path image = icon_dir_.value() / (def.id + ".png");
  auto written = write_private_file(image, png.value());
  if (!written.ok()) return err("cannot write the tray icon: " + written.error());

  auto icon = std::make_unique<Icon>();
  icon->owner = this;
  icon->id = def.id;
  icon->handler = def.on_menu_event;
  // The image is named by its absolute path: ayatana's icon-theme-path lookup reads out of
  // bounds (seen under AddressSanitizer), its absolute-path form does not.
  AppIndicator* indicator = app_indicator_new(def.id.c_str(), image.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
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
        // Finds the tray by id, then the entry among that icon's text entries. An unknown tray and
        // an unknown entry give different errors.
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

}  // namespace norvane::shell::gtk
