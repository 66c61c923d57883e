#pragma once
// The tray icon and its menu, built by setup.
#include <string>

#include "norvane/app/app.hpp"
#include "norvane/core/result.hpp"

namespace norvane::app {

inline constexpr const char* kTrayId = "norvane-drive-tray";
inline constexpr const char* kTrayTooltip = "Norvane Desktop";

// Creates the tray icon with the context's image; the shell's failure text is setup's fatal
// failure. The platform refuses an icon without an image, so a context without one gets no icon.
// For now the menu has no entries and its handler does nothing with an entry id.
Result<Unit, std::string> build_tray(const AppHandle& app);

}  // namespace norvane::app
