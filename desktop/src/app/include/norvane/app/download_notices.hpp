#pragma once
// A download that a click of the user asked for in one of the program's windows and that was not
// saved (the download folder refused, its private folder not made, the transfer failed) is told to
// the user: one notice of the notification centre, shown on the desktop as the program's other
// notices are, naming the file and saying why in one sentence. Downloads that no click asked for
// never reach this: they are refused with a log line only, so that a page cannot fill the notices.
#include <string>

#include "norvane/app/app.hpp"
#include "norvane/shell/windows.hpp"

namespace norvane::app {

// The notice's title, and its sentence for `download`.
inline constexpr const char* kDownloadNotSavedTitle = "Téléchargement non enregistré";
std::string download_not_saved_text(const shell::DownloadNotSaved& download);

// Raises that notice (module "system"). Never throws; a notice that cannot be raised is logged.
void announce_download_not_saved(const AppHandle& app, const shell::DownloadNotSaved& download) noexcept;

}  // namespace norvane::app
