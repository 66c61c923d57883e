// The desktop notifier of the real program: the session's org.freedesktop.Notifications
// service (freedesktop_notifier.hpp), naming the program's installed icon and desktop entry.
#include "desktop_services.hpp"
#include "freedesktop_notifier.hpp"
#include "norvane/deployment.hpp"

namespace norvane::shell::gtk {

std::unique_ptr<Notifier> make_desktop_notifier(const std::string& app_name) {
  FreedesktopNotifierOptions options;
  options.app_name = app_name;
  // The hicolor icon and the desktop entry installed with the program are named after its id.
  options.app_icon = deployment::kAppId;
  options.desktop_entry = deployment::kAppId;
  return std::make_unique<FreedesktopNotifier>(std::move(options));
}

}  // namespace norvane::shell::gtk
