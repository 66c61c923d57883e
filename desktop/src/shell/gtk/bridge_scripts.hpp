#pragma once
// The scripts that give the program's own page its door to native code.
//
// Two pieces, both injected into the top frame of the program's own page only:
//  - the page script (the page's own world) defines `window.__NORVANE__` with `invoke` and
//    `listen`; it holds no native handle, it only posts DOM events to…
//  - the relay (an isolated script world), the only code that can reach the native message
//    handler. A framed document gets neither piece, and the page's scripts cannot reach the
//    isolated world's objects.
//
// Wire format (all strings, so nothing but text crosses between worlds):
//   call  : page -> relay  "norvane-bridge:call"  detail JSON [id, command, argsJsonText]
//   native: relay -> shell message (the same text); the answer is "1"+jsonText or "0"+failureText
//   reply : relay -> page  "norvane-bridge:reply" detail JSON [id, ok, payload]
//   event : shell -> page  "norvane-bridge:event" detail JSON [eventName, payload, listenerIds]
#include <string_view>

namespace norvane::shell::gtk {

inline constexpr const char* kBridgeWorld = "norvane-bridge";
inline constexpr const char* kBridgeHandler = "norvane";

std::string_view page_bridge_script();
std::string_view relay_bridge_script();
// Runs in the isolated world with one string argument `detail`: sends an event to the page.
std::string_view deliver_event_function_body();

}  // namespace norvane::shell::gtk
