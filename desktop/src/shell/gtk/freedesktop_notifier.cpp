/*
 * Sends desktop notifications through the session bus's notification service, with one blocking
 * D-Bus exchange after another on the calling thread. notify takes a reference to the session
 * connection and asks the server for its capabilities. It then builds the Notify call from the
 * stored options and the given title and body, and sends it. Every text goes through
 * dbus_safe_text, and the body also goes through notification_body_text, which escapes it only
 * when the server reads markup. Each call is bounded by options_.timeout, and any failure returns
 * GIO's message. Nothing is kept between calls except the options.
 */
#include "freedesktop_notifier.hpp"

#include <gio/gio.h>

#include <memory>
#include <utility>

#include "norvane/core/utf8.hpp"

namespace norvane::shell::gtk {

namespace {

// Bus name, object path and interface of the standard notification service; all three calls below
// use them.
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// Deleters let BusPtr and VariantPtr release the connection and the replies on every early return.
struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct GVariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using BusPtr = std::unique_ptr<GDBusConnection, GObjectUnref>;
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// Takes ownership of the error, frees it and returns its message; a null error, or one without a
// message, yields a fixed text.
std::string take_error(GError* e) {
  std::string text = e && e->message ? e->message : "unknown D-Bus failure";
  if (e) g_error_free(e);
  return text;
}

}  // namespace

// Removes each NUL byte first, since a D-Bus string cannot hold one, and then hands the rest to
// core::lossy_utf8; for example "a\0b" becomes "ab".
std::string dbus_safe_text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\0') out += c;
  return core::lossy_utf8(out);
}

// Escaping runs after sanitising, and only for a markup-reading server: "a<b & c" becomes "a&lt;b
// &amp; c". Quotes are left unchanged.
std::string notification_body_text(const std::string& body, bool server_reads_markup) {
  std::string text = dbus_safe_text(body);
  if (!server_reads_markup) return text;
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

FreedesktopNotifier::FreedesktopNotifier(FreedesktopNotifierOptions options) : options_(std::move(options)) {}

ShellStatus FreedesktopNotifier::notify(const std::string& title, const std::string& body) {
  // The millisecond count is narrowed to int for GDBus's time-out argument; the default is 3000.
  const int timeout_ms = static_cast<int>(options_.timeout.count());
  GError* e = nullptr;
  // GIO keeps one shared session connection per process; this takes a reference to it.
  BusPtr bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e));
  if (!bus) return err(take_error(e));

  // The body may be read as markup: ask first, so that a server which shows markup literally
  // does not get entities it would print.
  VariantPtr caps(g_dbus_connection_call_sync(bus.get(), kService, kPath, kInterface, "GetCapabilities", nullptr,
                                              G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &e));
  if (!caps) return err(take_error(e));
  // Stays false unless some entry of the server's string array is exactly "body-markup".
  bool markup = false;
  {
    GVariantIter* it = nullptr;
    g_variant_get(caps.get(), "(as)", &it);
    const gchar* cap = nullptr;
    // The "&s" format borrows each string from the variant, so no item needs freeing; the loop
    // also frees the previous item's data.
    while (g_variant_iter_loop(it, "&s", &cap))
      if (g_strcmp0(cap, "body-markup") == 0) markup = true;
    g_variant_iter_free(it);
  }

  const std::string app_name = dbus_safe_text(options_.app_name);
  const std::string icon = dbus_safe_text(options_.app_icon);
  const std::string summary = dbus_safe_text(title);
  const std::string text = notification_body_text(body, markup);
  // An empty action list, so the notification carries no buttons.
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (!options_.desktop_entry.empty())
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(dbus_safe_text(options_.desktop_entry).c_str()));
  // Floating reference: the call below consumes it.
  GVariant* params = g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, icon.c_str(), summary.c_str(), text.c_str(),
                                   &actions, &hints, -1);
  // In the parameters, replaces_id 0 asks for a new notification and expire_timeout -1 leaves the
  // display time to the server.
  VariantPtr reply(g_dbus_connection_call_sync(bus.get(), kService, kPath, kInterface, "Notify", params,
                                               G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &e));
  if (!reply) return err(take_error(e));
  // The returned notification id is not kept; reaching the server is enough for success.
  return ok_status();
}

}  // namespace norvane::shell::gtk
