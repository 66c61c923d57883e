#pragma once
// The window menu: the application-wide menu bar and its handler, built by setup.
#include <string>

#include "norvane/app/app.hpp"
#include "norvane/core/result.hpp"

namespace norvane::app {

// Builds the menu bar, installs it as the application-wide menu and installs its handler. The
// shell's failure text is setup's fatal failure. For now the bar has no entries and the handler
// does nothing with an entry id.
Result<Unit, std::string> build_window_menu(const AppHandle& app);

}  // namespace norvane::app
