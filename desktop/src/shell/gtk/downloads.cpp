#include "downloads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "navigation.hpp"
#include "norvane/core/error.hpp"
#include "norvane/shell/logging.hpp"
#include "page_origin.hpp"
#include "web_window.hpp"
#include "web_windows.hpp"

namespace norvane::shell::gtk {

namespace {

// Names tried before giving up: far more than any folder holds copies of one download.
constexpr int kMostNumberedNames = 9999;

constexpr const char* kDownloadName = "téléchargement";

// Marks a download this handler cancelled, so its destination is never decided.
constexpr const char* kRefusedKey = "norvane-download-refused";

}  // namespace

std::string download_file_name(std::string_view suggested) {
  std::size_t slash = suggested.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? suggested : suggested.substr(slash + 1);
  std::string name;
  for (char c : last) {
    const auto u = static_cast<unsigned char>(c);
    name += (u < 0x20 || u == 0x7f) ? '_' : c;
  }
  auto blank = [](char c) { return c == ' '; };
  while (!name.empty() && blank(name.back())) name.pop_back();
  name.erase(name.begin(), std::find_if_not(name.begin(), name.end(), blank));
  if (name.empty() || name == "." || name == "..") return kDownloadName;
  return name;
}

std::string numbered_file_name(std::string_view name, int n) {
  // The number goes before the extension, and before ".tar" of a compressed archive; a name
  // that starts with its only dot has no extension.
  std::size_t dot = name.find_last_of('.');
  if (dot == 0 || dot == std::string_view::npos) dot = name.size();
  std::string_view stem = name.substr(0, dot);
  if (dot != name.size() && stem.size() > 4 && stem.substr(stem.size() - 4) == ".tar") dot -= 4;
  std::string out(name.substr(0, dot));
  out += " (" + std::to_string(n) + ")";
  out += name.substr(dot);
  return out;
}

Result<std::filesystem::path, std::string> create_download_file(const std::filesystem::path& folder,
                                                                std::string_view name) {
  for (int n = 0; n <= kMostNumberedNames; ++n) {
    std::filesystem::path path = folder / (n == 0 ? std::string(name) : numbered_file_name(name, n));
    // Exclusive and without following a link: a name that exists in any form is never touched.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) return err("cannot create " + path.string() + ": " + core::os_error_text(errno));
  }
  return err("no free name for " + std::string(name) + " in " + folder.string());
}

std::filesystem::path download_folder() {
  std::error_code ec;
  if (const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
    std::filesystem::path dir(xdg);
    if (dir.is_absolute() && std::filesystem::is_directory(dir, ec)) return dir;
  }
  return std::filesystem::path(g_get_home_dir());
}

namespace {

void refuse(WebKitDownload* download, const std::string& why) {
  shell::log_warn("download refused: " + why);
  g_object_set_data(G_OBJECT(download), kRefusedKey, GINT_TO_POINTER(1));
  webkit_download_cancel(download);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  // Handled here in every case: the engine's own choice would take the server's name as it is.
  if (g_object_get_data(G_OBJECT(download), kRefusedKey)) return TRUE;
  std::filesystem::path folder = download_folder();
  auto created = create_download_file(folder, download_file_name(suggested ? suggested : ""));
  if (!created.ok()) {
    refuse(download, created.error());
    return TRUE;
  }
  // The file is ours, just made and empty: the engine may write into it.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, created.value().c_str());
  shell::log_info("download to " + created.value().filename().string() + " in " + folder.string());
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* windows = static_cast<WebWindows*>(data);
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  std::string address = uri ? uri : "";
  if (address.rfind(std::string(kPageScheme) + ":", 0) == 0 || is_local_page_uri(windows->page_settings(), address)) {
    refuse(download, "the program's own page is never downloaded");
    return;
  }
  WebWindow* w = windows->window_of(webkit_download_get_web_view(download));
  if (!w || !take_user_request(*w, address)) refuse(download, "no click of the user started it");
}

}  // namespace

void watch_downloads(WebKitWebContext* context, WebWindows& windows) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), &windows);
}

}  // namespace norvane::shell::gtk
