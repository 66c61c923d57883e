#include "downloads.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "download_staging.hpp"
#include "navigation.hpp"
#include "norvane/core/utf8.hpp"
#include "norvane/shell/logging.hpp"
#include "page_origin.hpp"
#include "web_window.hpp"
#include "web_windows.hpp"

namespace norvane::shell::gtk {

namespace {

constexpr const char* kDownloadName = "téléchargement";

// Names tried before giving up: far more than any folder holds copies of one download.
constexpr int kMostNumberedNames = 9999;
// A file system that refuses a name this short as too long refuses names for another reason.
constexpr std::size_t kLeastNameBytes = 32;

// Marks a download this handler cancelled, so its destination is never decided.
constexpr const char* kRefusedKey = "norvane-download-refused";
// The download's private folder and the name it is to be saved under (a Staged).
constexpr const char* kStagedKey = "norvane-download-staged";

struct Staged {
  StagedDownload folder;
  std::string name;
};

// Where the number goes: before the extension, and before ".tar" of a compressed archive; a
// name that starts with its only dot has no extension.
std::size_t extension_start(std::string_view name) {
  std::size_t dot = name.find_last_of('.');
  if (dot == 0 || dot == std::string_view::npos) return name.size();
  std::string_view stem = name.substr(0, dot);
  if (stem.size() > 4 && stem.substr(stem.size() - 4) == ".tar") dot -= 4;
  return dot;
}

// The longest start of `text` that holds whole characters and at most `room` bytes.
std::string_view whole_characters(std::string_view text, std::size_t room) {
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t len = core::decode_utf8_at(text, end).len;
    if (end + len > room) break;
    end += len;
  }
  return text.substr(0, end);
}

// `name` with `middle` put before its extension, its stem shortened so that the whole takes at
// most `most` bytes. An "extension" so long that no character of the stem would fit is no
// extension: the name is then shortened from its end.
std::string fitted(std::string_view name, std::string_view middle, std::size_t most = kMostNameBytes) {
  std::string_view stem = name.substr(0, extension_start(name));
  std::string_view extension = name.substr(stem.size());
  constexpr std::size_t kLongestCharacter = 4;
  if (middle.size() + extension.size() + kLongestCharacter > most) {
    stem = name;
    extension = {};
  }
  std::string out(whole_characters(stem, most - middle.size() - extension.size()));
  out += middle;
  out += extension;
  return out;
}

}  // namespace

std::string download_file_name(std::string_view suggested) {
  std::size_t slash = suggested.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? suggested : suggested.substr(slash + 1);
  std::string name;
  for (char c : last) {
    const auto u = static_cast<unsigned char>(c);
    name += (u < 0x20 || u == 0x7f) ? '_' : c;
  }
  while (!name.empty() && name.back() == ' ') name.pop_back();
  name.erase(name.begin(), std::find_if_not(name.begin(), name.end(), [](char c) { return c == ' ' || c == '.'; }));
  if (name.empty()) return kDownloadName;
  return fitted(name, "");
}

std::string numbered_file_name(std::string_view name, int n) { return fitted(name, " (" + std::to_string(n) + ")"); }

Result<std::string, int> place_under_free_name(std::string_view name,
                                               const std::function<int(const std::string&)>& move) {
  // Each name the file system finds too long is tried again a byte shorter (fewer when a
  // character is cut whole), the number kept: at most a couple of hundred quick refusals.
  std::size_t most = kMostNameBytes;
  int e = EEXIST;
  for (int n = 0; n <= kMostNumberedNames;) {
    const std::string candidate = fitted(name, n == 0 ? std::string() : " (" + std::to_string(n) + ")", most);
    e = move(candidate);
    if (e == 0) return candidate;
    if (e == EEXIST) {
      ++n;
    } else if (e == ENAMETOOLONG && candidate.size() > kLeastNameBytes) {
      most = candidate.size() - 1;
    } else {
      return err(e);
    }
  }
  return err(e);
}

namespace {

void refuse(WebKitDownload* download, const std::string& why) {
  shell::log_warn("download refused: " + why);
  g_object_set_data(G_OBJECT(download), kRefusedKey, GINT_TO_POINTER(1));
  webkit_download_cancel(download);
}

// The name the download was to be saved under: the one chosen for it once its destination was
// decided, else the one its answer or, before any answer, its address suggests.
std::string name_of(WebKitDownload* download) {
  if (const auto* staged = static_cast<const Staged*>(g_object_get_data(G_OBJECT(download), kStagedKey)))
    return staged->name;
  if (WebKitURIResponse* response = webkit_download_get_response(download)) {
    if (const char* suggested = webkit_uri_response_get_suggested_filename(response))
      return download_file_name(suggested);
  }
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  GUri* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr;
  std::string name;
  if (parsed) {
    if (char* path = g_uri_unescape_string(g_uri_get_path(parsed), nullptr)) {
      name = path;
      g_free(path);
    }
    g_uri_unref(parsed);
  }
  return download_file_name(name);
}

// Tells the user that a download his click asked for was not saved: every download that reaches
// the handlers below is one (the others are refused as they start, with a log line only, so that
// a page cannot fill the user's notices).
void tell(WebWindows& windows, WebKitDownload* download, std::string name, DownloadFailure why) {
  const WebWindow* w = windows.window_of(webkit_download_get_web_view(download));
  WindowEvent event(w ? w->label : std::string(), DownloadNotSaved{std::move(name), why});
  windows.dispatch_event(event);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  // Handled here in every case: the engine's own choice would write into the download folder.
  if (g_object_get_data(G_OBJECT(download), kRefusedKey)) return TRUE;
  std::string name = download_file_name(suggested ? suggested : "");
  auto folder = StagedDownload::begin(download_folder());
  if (!folder.ok()) {
    refuse(download, folder.error().text);
    tell(*static_cast<WebWindows*>(data), download, std::move(name), folder.error().why);
    return TRUE;
  }
  auto* staged = new Staged{std::move(folder).value(), std::move(name)};
  // Nothing is at the destination: the engine needs no permission to overwrite.
  webkit_download_set_destination(download, staged->folder.destination().c_str());
  g_object_set_data_full(G_OBJECT(download), kStagedKey, staged, [](gpointer p) { delete static_cast<Staged*>(p); });
  return TRUE;
}

void on_failed(WebKitDownload* download, GError* error, gpointer data) {
  if (!g_object_get_data(G_OBJECT(download), kRefusedKey)) {
    shell::log_warn("download failed (error " + std::to_string(error ? error->code : 0) + ")");
    const bool written =
        error && error->domain == WEBKIT_DOWNLOAD_ERROR && error->code == WEBKIT_DOWNLOAD_ERROR_DESTINATION;
    tell(*static_cast<WebWindows*>(data), download, name_of(download),
         written ? DownloadFailure::Placement : DownloadFailure::Transfer);
  }
  // The private folder goes, with whatever the engine wrote; the download folder is untouched.
  g_object_set_data(G_OBJECT(download), kStagedKey, nullptr);
}

void on_finished(WebKitDownload* download, gpointer data) {
  // After a failure the engine says "finished" too: its folder is already gone then.
  std::unique_ptr<Staged> staged(static_cast<Staged*>(g_object_steal_data(G_OBJECT(download), kStagedKey)));
  if (!staged) return;
  auto placed = staged->folder.finish(staged->name);
  if (!placed.ok()) {
    shell::log_warn("download not saved: " + placed.error());
    tell(*static_cast<WebWindows*>(data), download, staged->name, DownloadFailure::Placement);
    return;
  }
  shell::log_info("download saved as " + placed.value().filename().string() + " in " +
                  placed.value().parent_path().string());
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* windows = static_cast<WebWindows*>(data);
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), windows);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), windows);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), windows);
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  std::string address = uri ? uri : "";
  if (address.rfind(std::string(kPageScheme) + ":", 0) == 0 || is_local_page_uri(windows->page_settings(), address)) {
    refuse(download, "the program's own page is never downloaded");
    return;
  }
  WebWindow* w = windows->window_of(webkit_download_get_web_view(download));
  if (!w || !w->clicks.take_download(address, std::chrono::steady_clock::now()))
    refuse(download, "no click of the user started it");
}

}  // namespace

void watch_downloads(WebKitWebContext* context, WebWindows& windows) {
  // What downloads of an earlier run, ended during them, left behind.
  remove_abandoned_downloads(download_folder());
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), &windows);
}

}  // namespace norvane::shell::gtk
