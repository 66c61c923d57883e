#pragma once
// The system-wide keyboard shortcuts, registered by setup.
#include <string>

#include "norvane/app/app.hpp"
#include "norvane/core/result.hpp"

namespace norvane::app {

// Registers the program's shortcuts with the shell. A failure (a combination taken by another
// program) is returned as its message; setup writes it to the standard error stream and goes on.
// For now no shortcut is registered.
Result<Unit, std::string> register_global_shortcuts(const AppHandle& app);

}  // namespace norvane::app
