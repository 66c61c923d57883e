// Where the program's views may go. A program window shows the program's own page (or, for a
// window opened on an external https address, pages of that origin) in its top frame and
// nothing else; links meant for another window, and Ctrl- or Shift-clicked links, to http,
// https, mailto and tel addresses open in the user's browser instead.
#include "navigation.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "norvane/core/json.hpp"
#include "norvane/shell/logging.hpp"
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

// What the log may say of an address the window refused: its origin, or its scheme. Never the
// rest, which may carry a query with a secret.
std::string where_of(std::string_view uri) {
  std::string origin = http_origin_of(uri);
  return origin.empty() ? scheme_of(uri) + ":" : origin;
}

// A regular expression matching `text` literally, in the content blocker's dialect.
std::string literal_pattern(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(".*+?^$()[]{}|\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

json::Value top_frame_rule(std::string filter, const char* action) {
  json::Value trigger = json::Value::object();
  trigger["url-filter"] = std::move(filter);
  trigger["resource-type"] = json::Value::array({"document"});
  trigger["load-context"] = json::Value::array({"top-frame"});
  json::Value r = json::Value::object();
  r["trigger"] = std::move(trigger);
  r["action"] = json::Value{{"type", action}};
  return r;
}

bool top_document_allowed(const WebWindow& w, std::string_view uri) {
  if (w.pinned) return pinned_document_allowed(w.address, uri);
  return top_document_allowed(w.owner->page_settings(), w.home_origin, uri);
}

// A main-frame document that needed no request (about:blank, a data: or blob: document) passes
// the content blocker and the response decision: once committed, the window's own page replaces
// it, so the page bridge is not lost.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* w = static_cast<WebWindow*>(data);
  w->frame_documents.clear();  // a new document: its frames start afresh
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || top_document_allowed(*w, uri) || w->address.empty() || w->address == uri) return;
  shell::log_warn("window " + w->label + " was taken to " + where_of(uri) + "; its page is loaded again");
  webkit_web_view_load_uri(view, w->address.c_str());
}

// A load refused by the program (content blocker, navigation or response decision) keeps the
// window on the document it had, without the engine's error page in its place.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer) {
  return error && error->domain == WEBKIT_POLICY_ERROR ? TRUE : FALSE;
}

}  // namespace

std::vector<std::string> top_frame_origins(const PageSettings& page, const std::string& home_origin) {
  if (!home_origin.empty()) return {home_origin};
  std::vector<std::string> origins{std::string(kPageOrigin)};
  if (page.dev_server) origins.emplace_back(kDevServerOrigin);
  return origins;
}

bool top_document_allowed(const PageSettings& page, const std::string& home_origin, std::string_view uri) {
  return home_origin.empty() ? is_local_page_uri(page, uri) : http_origin_of(uri) == home_origin;
}

bool pinned_document_allowed(std::string_view address, std::string_view uri) {
  return !address.empty() && uri.substr(0, uri.find('#')) == address;
}

std::string pinned_top_frame_rules(std::string_view address) {
  json::Value rules = json::Value::array();
  rules.push_back(top_frame_rule(".*", "block"));
  rules.push_back(top_frame_rule("^" + literal_pattern(address) + "$", "ignore-previous-rules"));
  return rules.dump();
}

std::string top_frame_rules(const std::vector<std::string>& origins) {
  json::Value rules = json::Value::array();
  rules.push_back(top_frame_rule(".*", "block"));
  for (const std::string& origin : origins)
    rules.push_back(top_frame_rule("^" + literal_pattern(origin) + "/", "ignore-previous-rules"));
  return rules.dump();
}

namespace {

// A click entitles its own address to a download for this long; a redirect within it is part of
// the click's navigation. Generous: it only has to cover a slow server's first answer.
constexpr std::chrono::seconds kUserRequestLife{120};
constexpr std::size_t kMostUserRequests = 16;

void forget_old_user_requests(WebWindow& w) {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(w.user_requests, [now](const auto& r) { return now - r.second > kUserRequestLife; });
}

}  // namespace

void note_user_request(WebWindow& w, std::string_view uri, bool user_gesture, bool redirect) {
  forget_old_user_requests(w);
  if (!user_gesture && !(redirect && !w.user_requests.empty())) return;
  if (w.user_requests.size() >= kMostUserRequests) w.user_requests.erase(w.user_requests.begin());
  w.user_requests.emplace_back(std::string(uri), std::chrono::steady_clock::now());
}

bool take_user_request(WebWindow& w, std::string_view uri) {
  forget_old_user_requests(w);
  auto it =
      std::find_if(w.user_requests.begin(), w.user_requests.end(), [uri](const auto& r) { return r.first == uri; });
  if (it == w.user_requests.end()) return false;
  w.user_requests.erase(it);
  return true;
}

void watch_navigation(WebWindow& w) {
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
  g_signal_connect(w.view, "load-failed", G_CALLBACK(on_load_failed), &w);
  watch_frame_documents(w);
}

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
      note_user_request(*w, uri, webkit_navigation_action_is_user_gesture(action),
                        webkit_navigation_action_is_redirect(action));
      note_frame_document(*w, uri);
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
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      std::string where = uri ? uri : "";
      if (webkit_response_policy_decision_is_main_frame_main_resource(response)) {
        if (!top_document_allowed(*w, where)) {
          shell::log_warn("window " + w->label + " refused to leave its page for " + where_of(where));
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
      } else {
        note_frame_response(
            *w, where, webkit_uri_response_get_status_code(webkit_response_policy_decision_get_response(response)));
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
