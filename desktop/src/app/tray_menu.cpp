#include "norvane/app/tray_menu.hpp"

namespace norvane::app {

Result<Unit, std::string> build_tray(const AppHandle& app) {
  const std::string& image = app.context().shell.icon_png;
  if (image.empty()) return Unit{};
  shell::TraySpec spec;
  spec.id = kTrayId;
  spec.icon_png = image;
  spec.tooltip = kTrayTooltip;
  spec.on_menu_event = [](const std::string&) {};
  if (auto created = app.shell().tray().create(spec); !created.ok()) return err(std::move(created).error());
  return Unit{};
}

}  // namespace norvane::app
