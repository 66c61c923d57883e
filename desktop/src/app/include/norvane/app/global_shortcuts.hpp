#pragma once
// The system-wide keyboard shortcuts, registered by setup after the tray: Ctrl+Shift+J asks for
// the Quillo assistant, Ctrl+Shift+M, P, T, C and D open the module windows.
#include <array>
#include <string>

#include "norvane/app/app.hpp"
#include "norvane/core/result.hpp"
#include "norvane/shell/services.hpp"

namespace norvane::app {

struct ShortcutRow {
  const char* accelerator;
  const char* target;  // "quillo" or a module id
};

// In registration order.
inline constexpr std::array<ShortcutRow, 6> kShortcuts = {{
    {"Ctrl+Shift+J", "quillo"},
    {"Ctrl+Shift+M", "mail"},
    {"Ctrl+Shift+P", "vorta"},
    {"Ctrl+Shift+T", "todo"},
    {"Ctrl+Shift+C", "calendar"},
    {"Ctrl+Shift+D", "documents"},
}};

inline constexpr const char* kShortcutFailedText = "Enregistrement du raccourci global impossible: ";

// Registers every shortcut, each with its own handler bound to its target. A combination the
// platform refuses (taken by another program, no global grab in the session) does not keep the
// others from being tried; the failures come back as one text naming each combination with the
// platform's reason: "Enregistrement du raccourci global impossible: Ctrl+Shift+P (…), …".
// Setup writes it to the standard error stream and goes on.
Result<Unit, std::string> register_global_shortcuts(const AppHandle& app);

// The handler of one shortcut: acts on a press only, on its bound target; reports nothing.
void on_global_shortcut(const AppHandle& app, shell::ShortcutState state, const std::string& target);

}  // namespace norvane::app
