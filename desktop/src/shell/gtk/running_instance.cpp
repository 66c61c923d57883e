// Reaching the program that already runs on this session bus: the desktop's application
// interface of its GApplication, whose activation shows and focuses its main window.
#include <gio/gio.h>

#include <string>

#include "norvane/shell/gtk/gtk_shell.hpp"
#include "norvane/shell/logging.hpp"

namespace norvane::shell::gtk {

namespace {

// GApplication's object path for an application id: "/" then the id with '.' as '/' and '-' as '_'.
std::string application_object_path(const std::string& app_id) {
  std::string path = "/";
  for (char c : app_id) path += c == '.' ? '/' : c == '-' ? '_' : c;
  return path;
}

}  // namespace

bool show_running_instance(const std::string& app_id) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  GVariantBuilder platform_data;
  g_variant_builder_init(&platform_data, G_VARIANT_TYPE("a{sv}"));
  // Never starts a program through bus activation: only one that runs now may answer.
  GVariant* answer = g_dbus_connection_call_sync(
      bus, app_id.c_str(), application_object_path(app_id).c_str(), "org.freedesktop.Application", "Activate",
      g_variant_new("(a{sv})", &platform_data), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
  g_object_unref(bus);
  if (!answer) {
    if (error) g_error_free(error);
    return false;
  }
  g_variant_unref(answer);
  return true;
}

}  // namespace norvane::shell::gtk
