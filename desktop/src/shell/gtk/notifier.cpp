// The desktop notifier of the real program: the session's org.freedesktop.Notifications
// service (freedesktop_notifier.hpp), naming the program's installed icon and desktop entry.
#include "desktop_services.hpp"
#include "freedesktop_notifier.hpp"

namespace norvane::shell::gtk {

std::unique_ptr<Notifier> make_desktop_notifier(const std::string& app_name) {
  FreedesktopNotifierOptions options;
  options.app_name = app_name;
  options.app_icon = "com.brennmoral.norvane-drive";       // hicolor icon installed with the program
  options.desktop_entry = "com.brennmoral.norvane-drive";  // desktop/assets/com.brennmoral.norvane-drive.desktop
  return std::make_unique<FreedesktopNotifier>(std::move(options));
}

}  // namespace norvane::shell::gtk
