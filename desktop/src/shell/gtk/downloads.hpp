#pragma once
// Downloads from the program's windows (the framed web application's attachment links, mostly).
//
// Without a handler WebKit saves a download under the server's name in the download folder, and
// when that name is taken the download fails and the engine removes the file at the destination:
// the user's own file. Here no download ever replaces or removes an existing file. A download the
// user started by a click is saved in the user's download folder (XDG, else home) under a name
// that did not exist yet ("Rapport annuel (1).pdf" beside "Rapport annuel.pdf", as browsers do),
// created exclusively before the engine writes to it. A download no user gesture started, and a
// download of the program's own page, is cancelled.
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "norvane/core/result.hpp"

namespace norvane::shell::gtk {

class WebWindows;

// The name a download is saved under, from the name suggested for it: its last path component,
// control characters replaced by "_", "téléchargement" when nothing usable is left.
std::string download_file_name(std::string_view suggested);

// The n-th name tried when `name` is taken: "Rapport annuel.pdf" -> "Rapport annuel (1).pdf",
// "photos.tar.gz" -> "photos (1).tar.gz", ".profile" -> ".profile (1)", "notes" -> "notes (1)".
std::string numbered_file_name(std::string_view name, int n);

// Creates in `folder` a new empty file named `name`, or the first free numbered name, exclusively
// and never through a link; answers its path.
Result<std::filesystem::path, std::string> create_download_file(const std::filesystem::path& folder,
                                                                std::string_view name);

// Where a user's downloads go: the XDG download folder when it is a folder, else the home folder.
std::filesystem::path download_folder();

// Connects the download handler to the engine; every window's downloads pass through it. Main
// thread only; `windows` outlives the context.
void watch_downloads(WebKitWebContext* context, WebWindows& windows);

}  // namespace norvane::shell::gtk
