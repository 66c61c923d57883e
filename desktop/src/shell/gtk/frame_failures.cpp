// The program's page frames the web application, in the main window and in each module window,
// and shows a card when its document cannot be loaded; for a refused or unresolvable connection
// the engine tells the page nothing for a long while (the frame fires neither load nor error), so
// the program tells it at once. A frame document of the framed origins is followed from its
// navigation decision to its request: a failure other than a cancellation (a frame replaced by the
// page's retry cancels its load), or an answer of the server with a status of 500 or more, is sent
// to that window only as "norvane://frame-load-failed" {url, reason}.
#include <algorithm>
#include <string>
#include <string_view>

#include "navigation.hpp"
#include "norvane/core/json.hpp"
#include "web_window.hpp"
#include "web_windows.hpp"

namespace norvane::shell::gtk {

namespace {

// Frame documents waiting for their request; more than this many never started (a navigation
// refused further on) are forgotten.
constexpr std::size_t kMaxPendingFrameDocuments = 32;

std::string without_fragment(std::string_view uri) { return std::string(uri.substr(0, uri.find('#'))); }

// Only windows of the program's own page frame the application, and only its origins (and
// loopback ones in test builds) are followed.
bool follows(const WebWindow& w, std::string_view uri) {
  return w.home_origin.empty() && is_frame_origin(w.owner->page_settings(), http_origin_of(uri));
}

void report(WebWindows& owner, const std::string& label, const std::string& url, const std::string& reason) {
  json::Value payload = json::Value::object();
  payload["url"] = url;
  payload["reason"] = reason;
  (void)owner.emit_to(label, kFrameLoadFailedEvent, payload);
}

// One followed request. The shell outlives every view and resource: signals arrive only while
// its loop runs.
struct FrameRequest {
  WebWindows* owner;
  std::string label;
  std::string url;
};

bool cancelled(const GError* error) {
  return (error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) ||
         (error->domain == WEBKIT_POLICY_ERROR &&
          error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
}

void on_frame_request_failed(WebKitWebResource*, GError* error, gpointer data) {
  auto* request = static_cast<FrameRequest*>(data);
  if (!error || cancelled(error)) return;
  report(*request->owner, request->label, request->url, error->message ? error->message : "");
}

void on_resource_started(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest* request, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  if (w->frame_documents.empty()) return;
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri) return;
  auto it = std::find(w->frame_documents.begin(), w->frame_documents.end(), without_fragment(uri));
  if (it == w->frame_documents.end()) return;
  w->frame_documents.erase(it);
  g_signal_connect_data(
      resource, "failed", G_CALLBACK(on_frame_request_failed), new FrameRequest{w->owner, w->label, uri},
      [](gpointer data, GClosure*) { delete static_cast<FrameRequest*>(data); }, GConnectFlags(0));
}

}  // namespace

void watch_frame_documents(WebWindow& w) {
  g_signal_connect(w.view, "resource-load-started", G_CALLBACK(on_resource_started), &w);
}

void note_frame_document(WebWindow& w, std::string_view uri) {
  if (!follows(w, uri)) return;
  w.unheard_frame_failure.clear();  // a new attempt: an older failure no longer describes the frame
  if (w.frame_documents.size() >= kMaxPendingFrameDocuments) w.frame_documents.erase(w.frame_documents.begin());
  w.frame_documents.push_back(without_fragment(uri));
}

void note_frame_response(WebWindow& w, std::string_view uri, guint status) {
  if (status < 500 || !follows(w, uri)) return;
  const char* phrase = soup_status_get_phrase(status);
  std::string reason = "HTTP " + std::to_string(status);
  if (phrase && *phrase) reason += std::string(" ") + phrase;
  report(*w.owner, w.label, std::string(uri), reason);
}

}  // namespace norvane::shell::gtk
