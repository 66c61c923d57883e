/*
 * Opens web addresses and local files with the desktop's default applications through GIO, and
 * shows a file in the file manager. open_url first passes the address through opener_refusal and
 * launches it only when that gives no refusal; open_path and reveal accept only an absolute path
 * that exists. reveal asks the session bus's FileManager1 service to show the item, waiting at
 * most three seconds, and when no answer comes it opens the folder that holds the item through
 * open_path. GIO errors become text through take_error, which also frees them.
 */
#include <gio/gio.h>

#include <filesystem>

#include "access_list.hpp"
#include "desktop_services.hpp"

namespace norvane::shell::gtk {

namespace {

constexpr int kFileManagerTimeoutMs = 3000;

// Gives the GError's message, or `fallback` when there is none, and frees the error so no caller
// has to.
std::string take_error(GError* error, const char* fallback) {
  std::string text = error ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

// What the user reads first when no application took a web address (no browser installed, say):
// the system's own text ("Operation not supported"), which follows it, says nothing of what failed.
constexpr const char* kNoApplicationForAddress = "Aucune application n'a pu ouvrir l'adresse";

// The default handler for the address's scheme is used; no launch context is passed.
ShellStatus launch_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    return err(take_error(error, "no application can open this address"));
  }
  return ok_status();
}

std::string file_uri(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  std::string out = uri ? uri : "";
  g_free(uri);
  g_object_unref(file);
  return out;
}

}  // namespace

ShellStatus GioOpener::open_url(const std::string& url) {
  if (auto refusal = opener_refusal(url)) return err(std::move(*refusal));
  auto launched = launch_uri(url);
  // The readable lead text goes first, then the system's message after " : ".
  if (!launched.ok()) return err(std::string(kNoApplicationForAddress) + " : " + launched.error());
  return ok_status();
}

ShellStatus GioOpener::open_path(const std::string& path) {
  std::filesystem::path p(path);
  if (!p.is_absolute()) return err("not an absolute path: " + path);
  std::error_code ec;
  // A failed check sets `ec` and counts as a missing path.
  if (!std::filesystem::exists(p, ec)) return err("path does not exist: " + path);
  return launch_uri(file_uri(path));
}

ShellStatus GioOpener::reveal(const std::string& path) {
  std::filesystem::path p(path);
  if (!p.is_absolute()) return err("not an absolute path: " + path);
  std::error_code ec;
  if (!std::filesystem::exists(p, ec)) return err("path does not exist: " + path);

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus) {
    std::string uri = file_uri(path);
    // ShowItems takes a null-terminated array of addresses and a startup id, passed empty here.
    const gchar* uris[] = {uri.c_str(), nullptr};
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                    "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs, nullptr, &error);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return ok_status();
    }
  }
  // The error may come from reaching the bus or from the call; either is freed before the
  // fallback, which for "/home/u/a.txt" opens "/home/u".
  if (error) g_error_free(error);
  // No file manager answers on the bus: show the folder that holds the item.
  return open_path(p.parent_path().string());
}

}  // namespace norvane::shell::gtk
