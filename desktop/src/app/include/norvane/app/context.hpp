#pragma once
// The built-in application context: what the program tells the platform about itself.
#include <string>

#include "norvane/core/result.hpp"
#include "norvane/shell/menus.hpp"
#include "norvane/shell/shell.hpp"

namespace norvane::app {

struct AppContext {
  shell::ShellConfig shell;  // identity, main window
  // The picture for windows that set none, which the tray shows too: 32 x 32 RGBA.
  shell::RgbaImage default_window_icon;
};

// The program's default window icon (the 32-pixel program icon as RGBA pixels).
shell::RgbaImage default_window_icon();

// Builds the context from the program's constants. Called once by `run`, on a thread of its own.
Result<AppContext, std::string> generated_context();

}  // namespace norvane::app
