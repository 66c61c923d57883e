#pragma once
// The commands of the framed web application's windows: a module window on an approved page,
// the reset of the web application's session, and the Quillo assistant.
#include "norvane/commands/command_call.hpp"

namespace norvane::commands {

inline constexpr const char* kResetFailedText = "Réinitialisation de session impossible: ";
inline constexpr const char* kNoWindowToResetText = "Aucune fenêtre Norvane active à réinitialiser";

// `moduleId`, `title`, `url`: opens (or brings forward) the module window of `moduleId` on the
// approved address `url`, written again from its parts. Answers null.
CommandResult open_pwa_window(CommandCall& call);

// Clears the browsing data of the main window and of every module window, one after the other,
// and reloads each page; answers null once the last clearing has ended (a deferred answer). The
// first clearing that fails stops the reset with "Réinitialisation de session impossible: {}";
// windows already done stay reset. The program's own page keeps its storage.
CommandResult reset_pwa_session(CommandCall& call);

// Brings the main window forward and asks its page for the assistant. Answers null.
CommandResult open_quillo(CommandCall& call);

}  // namespace norvane::commands
