#pragma once
// Downloads from the program's windows (the framed web application's attachment links, mostly).
//
// Only a download the user's click asked for is saved (click_entitlements.hpp); one no click
// asked for, and a download of the program's own page, is cancelled. It is saved in the user's
// download folder (XDG, else home) under a name that did not exist yet ("Rapport annuel (1).pdf"
// beside "Rapport annuel.pdf", as browsers do), and nothing there is ever replaced or removed,
// under any name the engine uses: the engine writes into a private folder of the program and the
// finished file is moved out (download_staging.hpp).
#include <webkit2/webkit2.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "norvane/core/result.hpp"

namespace norvane::shell::gtk {

class WebWindows;

// Longest file name, in bytes, that the usual file systems take.
inline constexpr std::size_t kMostNameBytes = 255;

// The name a download is saved under, from the name suggested for it: its last path component,
// control characters replaced by "_", leading dots and blanks and trailing blanks removed (a
// download is an ordinary, visible file, never a hidden one), "téléchargement" when nothing is
// left; a name over kMostNameBytes is shortened, keeping its extension and whole characters.
std::string download_file_name(std::string_view suggested);

// The n-th name tried when `name` is taken: "Rapport annuel.pdf" -> "Rapport annuel (1).pdf",
// "photos.tar.gz" -> "photos (1).tar.gz", "notes" -> "notes (1)"; shortened as download_file_name
// does when it would pass kMostNameBytes.
std::string numbered_file_name(std::string_view name, int n);

// Where a finished download goes: `name`, else its numbered names, each tried with `move` (0 when
// it took the name, else the errno: EEXIST when the name is taken). A name the file system
// refuses as too long (ENAMETOOLONG: some encrypted home folders take about 143 bytes) is tried
// shorter, as download_file_name shortens, until one is taken: the bytes that arrived are never
// dropped for their name (unless the file system refuses even a name of a few dozen bytes).
// Answers the name taken, or the errno that stopped the search.
Result<std::string, int> place_under_free_name(std::string_view name,
                                               const std::function<int(const std::string&)>& move);

// Connects the download handler to the engine; every window's downloads pass through it. Main
// thread only; `windows` outlives the context.
void watch_downloads(WebKitWebContext* context, WebWindows& windows);

}  // namespace norvane::shell::gtk
