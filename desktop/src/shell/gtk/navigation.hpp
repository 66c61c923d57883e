#pragma once
// Where a program window's top frame may go, and what a window's page hears about its frame.
//
// A window shows the program's own page (or, opened on an external https address, pages of that
// origin) in its top frame and nothing else. The main window shows the very address it was opened
// with and no other: a framed document may take the top to the top's own origin without a user
// gesture, and the page reads its query (which window it is, what it frames), so another address
// of the program's page would let a framed document decide what the main window is. WebKitGTK's navigation decision
// does not say which frame it is for, so it cannot refuse a top-level navigation without refusing frames too. The top
// frame is therefore held in three places:
//   - a content blocker on the window's views refuses every top-frame document outside the
//     window's origins before its request is sent (a remote GET with its query, a form POST);
//   - the response decision refuses a main-frame response from elsewhere (a second net);
//   - a main-frame document that needs no request (about:blank, a data: or blob: document) and
//     was committed all the same is replaced by the window's own page at once, so the page bridge
//     comes back.
// Refused loads show no error page: the window keeps the document it had.
//
// The page of every window of the program's own page (the main window's, a module window's) also
// learns at once when its framed application's document cannot be loaded
// ("norvane://frame-load-failed", {url, reason}), which the engine never tells a page in good time
// for a refused connection.
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "page_origin.hpp"

namespace norvane::shell::gtk {

struct WebWindow;

inline constexpr const char* kFrameLoadFailedEvent = "norvane://frame-load-failed";

// The origins a window's top frame may show: the program's page (and the development server when
// a debug build uses it) for a window of the program's own content, else its home origin.
std::vector<std::string> top_frame_origins(const PageSettings& page, const std::string& home_origin);

// Whether `uri` is a document that a window's top frame may show.
bool top_document_allowed(const PageSettings& page, const std::string& home_origin, std::string_view uri);

// Whether `uri` is the document of a window held to `address` (the main window's): that address
// exactly, a fragment aside.
bool pinned_document_allowed(std::string_view address, std::string_view uri);

// WebKit content-blocker rules (JSON) that block every top-frame document whose address is not
// under one of `origins` ("<origin>/…"), and nothing in frames.
std::string top_frame_rules(const std::vector<std::string>& origins);
// The same for a window held to one address: every top-frame document but `address` exactly.
std::string pinned_top_frame_rules(std::string_view address);

// Compiles the content blockers of the top frame (WebKit keeps compiled rules in a folder) and
// puts them on the views' content managers. Main thread only.
class TopFrameGuard {
 public:
  // `store_dir` is made private when missing.
  explicit TopFrameGuard(std::filesystem::path store_dir);
  ~TopFrameGuard();
  TopFrameGuard(const TopFrameGuard&) = delete;
  TopFrameGuard& operator=(const TopFrameGuard&) = delete;

  // Puts the blocker of `rules` (top_frame_rules, pinned_top_frame_rules) on `content`, then calls
  // `then` (at once when these rules were compiled before, else once they are). When they cannot
  // be compiled the failure is logged and `then` still runs: the response and commit checks still
  // hold the top frame.
  void install(WebKitUserContentManager* content, const std::string& rules, std::function<void()> then);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Connects what keeps `w`'s top frame on its page and reports its frames' failures: the
// main-frame commit check, the refused loads' error page, and the frame documents' failures; and
// what follows, for the download handler, the loads the user's clicks start (w.clicks).
void watch_navigation(WebWindow& w);

// The frame documents' part of watch_navigation (frame_failures.cpp).
void watch_frame_documents(WebWindow& w);

// Called by the navigation decision: a frame document of the framed origins is about to be
// requested (its failure will be reported), or its response arrived with `status`.
void note_frame_document(WebWindow& w, std::string_view uri);
void note_frame_response(WebWindow& w, std::string_view uri, guint status);

}  // namespace norvane::shell::gtk
