/*
 * Turns accelerator text such as "Ctrl+Shift+J" into keybinder's form and grabs it as a global key
 * on the X server. register_shortcut does all of its work on the GTK main thread through
 * loop_.call. It initialises keybinder on the first registration and keeps each Binding in
 * bindings_, because keybinder holds only a raw pointer to it as the callback's data.
 */
#include "shortcuts.hpp"

#include <gtk/gtk.h>
#include <keybinder.h>

#include <cctype>
#include <memory>

namespace norvane::shell::gtk {

// Splits on '+': every part before the last must be a known modifier, and the last part is the
// key. "Ctrl+Shift+J" gives "<Ctrl><Shift>" and key "J", lowered to "j". "Ctrl++" yields an empty
// part after "Ctrl", which counts as an unknown modifier, so the result is empty.
std::string KeybinderShortcuts::keybinder_string(const std::string& accelerator) {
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
  // A lone letter is lowered so that it names the plain letter key; Shift comes only from a
  // <Shift> prefix. Longer names such as "F5" are kept as written.
  if (key.size() == 1 && std::isalpha(static_cast<unsigned char>(key[0]))) {
    key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
  }
  // Names that GDK does not know are refused here, before keybinder_bind is reached.
  if (gdk_keyval_from_name(key.c_str()) == GDK_KEY_VoidSymbol) return {};
  return out + key;
}

ShellStatus KeybinderShortcuts::register_shortcut(const std::string& accelerator,
                                                  std::function<void(ShortcutState)> handler) {
  // loop_.call returns the lambda's result, so the by-reference captures are used before this
  // returns. The last argument is the answer when the loop has ended.
  return loop_.call(
      [&]() -> ShellStatus {
        std::string keystring = keybinder_string(accelerator);
        if (keystring.empty()) return err("not a keyboard shortcut: " + accelerator);
        // keybinder grabs keys on the X server; another kind of display has none to grab.
        GdkDisplay* display = gdk_display_get_default();
        if (!display || std::string(G_OBJECT_TYPE_NAME(display)) != "GdkX11Display") {
          return err(std::string("no global key grab in this session (X11 only; a Wayland session has none)"));
        }
        if (!initialised_) {
          keybinder_init();
          // Cooked accelerators never fire for Ctrl+Shift+letter; raw ones do.
          keybinder_set_use_cooked_accelerators(FALSE);
          initialised_ = true;
        }
        // The Binding is heap-held, so the pointer given to keybinder keeps its address when
        // bindings_ grows. If the bind fails, the Binding is freed on return.
        auto binding = std::make_unique<Binding>(Binding{keystring, std::move(handler)});
        gboolean bound = keybinder_bind(
            keystring.c_str(),
            +[](const char*, void* data) {
              auto* b = static_cast<Binding*>(data);
              if (b->handler) b->handler(ShortcutState::Pressed);
            },
            binding.get());
        if (!bound) return err(std::string("taken by another program, or the key cannot be grabbed"));
        bindings_.push_back(std::move(binding));
        return ok_status();
      },
      ShellStatus(err(std::string("the event loop has ended"))));
}

}  // namespace norvane::shell::gtk
