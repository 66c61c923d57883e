#pragma once
// Desktop notifications through the session's org.freedesktop.Notifications service, called
// over GDBus (GIO only: no GTK, no display needed).
//
// Every call is a synchronous D-Bus round trip bounded by a short time-out, made on the
// calling thread; the cycles call it from their own threads, the commands from the main
// thread. The object holds no mutable state, and GDBus connections are thread-safe.
#include <chrono>
#include <string>

#include "norvane/shell/services.hpp"

namespace norvane::shell::gtk {

struct FreedesktopNotifierOptions {
  std::string app_name;       // shown by the server as the sender ("Norvane Drive")
  std::string app_icon;       // an icon name or file:// URI; empty for none
  std::string desktop_entry;  // the "desktop-entry" hint (the .desktop file's name); empty for none
  // Bound of each D-Bus call; a server that does not answer in time counts as a failure.
  std::chrono::milliseconds timeout{3000};
};

class FreedesktopNotifier final : public Notifier {
 public:
  explicit FreedesktopNotifier(FreedesktopNotifierOptions options);
  // Fails, with GIO's text, when there is no session bus, no notification service, or no
  // answer within the time-out.
  ShellStatus notify(const std::string& title, const std::string& body) override;

 private:
  FreedesktopNotifierOptions options_;
};

// The body as the server must receive it. Servers that read markup in the body (capability
// "body-markup") get '&', '<' and '>' as entities, so the text is shown as written, never
// interpreted; others get it as is. NUL bytes are dropped and invalid UTF-8 is replaced, as
// D-Bus strings require.
std::string notification_body_text(const std::string& body, bool server_reads_markup);
// A text made fit for a D-Bus string (no NUL, valid UTF-8).
std::string dbus_safe_text(const std::string& text);

}  // namespace norvane::shell::gtk
