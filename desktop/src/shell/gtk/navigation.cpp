// Where the program's views may go. A program window shows the program's own page (or, for a
// window opened on an external https address, pages of that origin) in its top frame and
// nothing else; links meant for another window, and Ctrl- or Shift-clicked links, to http,
// https, mailto and tel addresses open in the user's browser instead.
#include <string>
#include <string_view>

#include "norvane/shell/logging.hpp"
#include "page_origin.hpp"
#include "web_window.hpp"
#include "web_windows.hpp"

namespace norvane::shell::gtk {

namespace {

std::string scheme_of(std::string_view uri) {
  std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return {};
  std::string s;
  for (char c : uri.substr(0, colon)) s += static_cast<char>(g_ascii_tolower(c));
  return s;
}

bool opens_outside(std::string_view uri) {
  std::string s = scheme_of(uri);
  return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

// Schemes a frame of the page may load at all; anything else (file:, ftp:, custom handlers) is
// refused before it starts.
bool loadable(std::string_view uri) {
  std::string s = scheme_of(uri);
  return s == kPageScheme || s == "http" || s == "https" || s == "about" || s == "data" || s == "blob";
}

void open_outside(WebWindow& w, const char* uri) {
  Opener* opener = w.owner->opener();
  if (!opener) return;
  auto opened = opener->open_url(uri);
  if (!opened.ok()) shell::log_warn("cannot open a link in the browser: " + opened.error());
}

bool modified_primary_click(WebKitNavigationAction* action) {
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) return false;
  if (webkit_navigation_action_get_mouse_button(action) != 1) return false;
  guint mods = webkit_navigation_action_get_modifiers(action);
  if (mods & (GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_META_MASK)) return false;
  return (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
}

}  // namespace

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (!uri) break;
      if (modified_primary_click(action) && opens_outside(uri)) {
        open_outside(*w, uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      if (!loadable(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && opens_outside(uri) && webkit_navigation_action_is_user_gesture(action)) open_outside(*w, uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (webkit_response_policy_decision_is_main_frame_main_resource(response)) {
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        std::string where = uri ? uri : "";
        bool allowed = w->home_origin.empty() ? is_local_page_uri(w->owner->page_settings(), where)
                                              : http_origin_of(where) == w->home_origin;
        if (!allowed) {
          shell::log_warn("window " + w->label + " refused to leave its page for " + http_origin_of(where));
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
      }
      // nothing is downloaded through a program window
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    default: break;
  }
  return FALSE;
}

}  // namespace norvane::shell::gtk
