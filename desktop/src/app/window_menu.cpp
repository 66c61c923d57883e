#include "norvane/app/window_menu.hpp"

namespace norvane::app {

Result<Unit, std::string> build_window_menu(const AppHandle& app) {
  if (auto installed = app.shell().menu_bar().set_application_menu({}); !installed.ok())
    return err(std::move(installed).error());
  app.shell().menu_bar().set_handler([](const std::string&) {});
  return Unit{};
}

}  // namespace norvane::app
