// The desktop notifier's slot: desktop notifications go to the session's
// org.freedesktop.Notifications service. Until that client is in place, notifications are
// reported as not shown (the in-app list still holds them).
#include "shell/gtk/desktop_services.hpp"

namespace norvane::shell::gtk {

namespace {

class UnavailableNotifier final : public Notifier {
 public:
  ShellStatus notify(const std::string&, const std::string&) override {
    return err(std::string("desktop notifications are not available"));
  }
};

}  // namespace

std::unique_ptr<Notifier> make_desktop_notifier(const std::string&) { return std::make_unique<UnavailableNotifier>(); }

}  // namespace norvane::shell::gtk
