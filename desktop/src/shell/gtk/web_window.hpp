#pragma once
// One program window (internal to the GTK backend): the GTK window, its WebKit view and what
// the shell keeps about it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "click_entitlements.hpp"

namespace norvane::shell::gtk {

class WebWindows;

struct WebWindow {
  WebWindows* owner = nullptr;
  std::string label;
  GtkWidget* window = nullptr;                  // the toplevel, owned by GTK
  WebKitWebView* view = nullptr;                // inside `window`
  WebKitUserContentManager* content = nullptr;  // our reference
  // A window opened on an external https address may show pages of that origin only; the
  // program's own windows show only the program's own page.
  std::string home_origin;
  std::string address;  // the window's own page, loaded again if its top frame is taken elsewhere
  bool pinned = false;  // a window of the program's own page: its top frame shows `address` and nothing else
  // Frame documents of the framed origins decided but not yet requested (navigation.hpp).
  std::vector<std::string> frame_documents;
  // What the user's clicks in this window allow it to download (downloads.hpp).
  ClickEntitlements clicks;
  bool automation = false;                    // driven by WebKitWebDriver (test builds)
  std::map<uint64_t, std::string> listeners;  // listener id -> event name, for the current document
  // The frame's failure, reported before the current document listened to it (as JSON text): a
  // frame that cannot resolve its host fails within milliseconds, before the page has subscribed.
  std::string unheard_frame_failure;
};

// Signal handlers installed on every view (navigation.cpp, script_dialogs.cpp).
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer window);
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer window);

}  // namespace norvane::shell::gtk
