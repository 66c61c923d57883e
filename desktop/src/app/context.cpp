/*
 * Builds the fixed application context: identifier, product name, version and default icon. It
 * also sets one main window that loads the local index page at 1080×700, with an 860×560 minimum,
 * centred and visible.
 */
#include "norvane/app/context.hpp"

#include "norvane/app/identity.hpp"

namespace norvane::app {

Result<AppContext, std::string> generated_context() {
  AppContext ctx;
  ctx.shell.app_id = kAppIdentifier;
  ctx.shell.product_name = kProductName;
  ctx.shell.version = app_version();
  shell::WindowSpec& main = ctx.shell.main_window;
  main.label = "main";
  main.url = shell::WindowUrl::local("index.html");
  main.title = "Norvane Desktop";
  main.width = 1080;
  main.height = 700;
  main.min_width = 860;
  main.min_height = 560;
  main.center = true;
  main.visible = true;
  ctx.default_window_icon = default_window_icon();
  return ctx;
}

}  // namespace norvane::app
