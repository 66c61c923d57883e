#pragma once
// The built-in application context: what the program tells the platform about itself.
#include <string>

#include "norvane/core/result.hpp"
#include "norvane/shell/shell.hpp"

namespace norvane::app {

struct AppContext {
  shell::ShellConfig shell;  // identity, main window, icon
};

// Builds the context from the program's constants. Called once by `run`, on a thread of its own.
Result<AppContext, std::string> generated_context();

}  // namespace norvane::app
