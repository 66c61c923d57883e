// Where the program's views may go. A program window shows the program's own page (or, for a
// window opened on an external https address, pages of that origin) in its top frame and
// nothing else; links meant for another window, and Ctrl- or Shift-clicked links, to http,
// https, mailto and tel addresses open in the user's browser instead.
#include "navigation.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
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

// The number ClickEntitlements gave the load of a web resource (0: a load no click started).
constexpr const char* kClickLoadKey = "norvane-click-load";

std::uint64_t click_load_of(WebKitWebResource* resource) {
  return static_cast<std::uint64_t>(GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(resource), kClickLoadKey)));
}

void on_click_load_redirected(WebKitWebResource* resource, WebKitURIRequest* request, WebKitURIResponse* redirected,
                              gpointer data) {
  if (!redirected) return;
  const char* from = webkit_uri_response_get_uri(redirected);
  const char* to = webkit_uri_request_get_uri(request);
  if (!from || !to) return;
  static_cast<WebWindow*>(data)->clicks.redirected(click_load_of(resource), from, to, std::chrono::steady_clock::now());
}

void on_click_load_ended(WebKitWebResource* resource, gpointer data) {
  static_cast<WebWindow*>(data)->clicks.load_ended(click_load_of(resource));
}

void on_click_load_failed(WebKitWebResource* resource, GError*, gpointer data) { on_click_load_ended(resource, data); }

// A load that a click asked for is followed redirect by redirect, so that the click allows what
// this very load becomes and not what another load of the window is redirected to.
void on_resource_load_started(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest* request, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri) return;
  const std::uint64_t load = w->clicks.load_started(uri, std::chrono::steady_clock::now());
  if (load == 0) return;
  g_object_set_data(G_OBJECT(resource), kClickLoadKey, GSIZE_TO_POINTER(static_cast<gsize>(load)));
  g_signal_connect(resource, "sent-request", G_CALLBACK(on_click_load_redirected), w);
  g_signal_connect(resource, "finished", G_CALLBACK(on_click_load_ended), w);
  g_signal_connect(resource, "failed", G_CALLBACK(on_click_load_failed), w);
}

// Whether a response is an attachment, as the engine reads Content-Disposition: its first
// field, blanks aside, is "attachment" in any case.
bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* value = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  if (!value) return false;
  std::string_view kind(value);
  kind = kind.substr(0, kind.find(';'));
  constexpr std::string_view kBlanks = " \t\r\n\f";
  const std::size_t first = kind.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return false;
  kind = kind.substr(first, kind.find_last_not_of(kBlanks) + 1 - first);
  constexpr std::string_view kAttachment = "attachment";
  return kind.size() == kAttachment.size() && g_ascii_strncasecmp(kind.data(), kAttachment.data(), kind.size()) == 0;
}

}  // namespace

void watch_navigation(WebWindow& w) {
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
  g_signal_connect(w.view, "load-failed", G_CALLBACK(on_load_failed), &w);
  g_signal_connect(w.view, "resource-load-started", G_CALLBACK(on_resource_load_started), &w);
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
      // A redirect carries the gesture of the navigation it follows: it is no click of its own.
      if (webkit_navigation_action_is_user_gesture(action) && !webkit_navigation_action_is_redirect(action))
        w->clicks.clicked(uri, std::chrono::steady_clock::now());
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
      // The first answer a click's navigation gets spends the click, shown or saved. What the
      // engine would not show is saved when the click asked for it, whatever its type, and
      // dropped otherwise.
      const bool asked = w->clicks.take_response(where, std::chrono::steady_clock::now());
      WebKitURIResponse* answer = webkit_response_policy_decision_get_response(response);
      if (webkit_response_policy_decision_is_mime_type_supported(response) && !is_attachment(answer)) return FALSE;
      if (!asked) {
        shell::log_warn("window " + w->label + " dropped a file from " + where_of(where) + " that no click asked for");
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      w->clicks.allow_download(where, std::chrono::steady_clock::now());
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    default: break;
  }
  return FALSE;
}

}  // namespace norvane::shell::gtk
