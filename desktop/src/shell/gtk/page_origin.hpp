#pragma once
// Where the program's own page lives and the policy it is served under. No GTK here, so the
// rules can be checked without a display.
#include <string>
#include <string_view>

namespace norvane::shell::gtk {

// The page is served from a scheme of the program's own, under one fixed host.
inline constexpr std::string_view kPageScheme = "norvane-app";
inline constexpr std::string_view kPageOrigin = "norvane-app://localhost";
// The development server a debug build may load the page from instead (vite, port 1420).
inline constexpr std::string_view kDevServerOrigin = "http://127.0.0.1:1420";

struct PageSettings {
  std::string public_origin;  // the platform's public site (https)
  std::string app_origin;     // the hosted web application (https)
  // Test builds let the page frame loopback servers, so a test can put a cross-origin frame in
  // the page; any other build ignores it and holds no loopback origin (NORVANE_TEST_BUILD).
  bool loopback_frames = false;
  // Debug builds asked to use the development server load and trust its origin instead.
  bool dev_server = false;
};

// The build's settings: the two origins given at build time, the test and debug switches.
PageSettings build_page_settings(bool use_dev_server);

// "default-src 'self'; style-src 'self' 'unsafe-inline'; frame-src <public> <app>" (plus the
// loopback origins in test builds) "; form-action 'none'".
std::string content_security_policy(const PageSettings& settings);

// Whether `origin` ("scheme://host[:port]", as http_origin_of gives it) is one the page may
// frame: the two web origins, and in test builds the loopback ones with a port.
bool is_frame_origin(const PageSettings& settings, std::string_view origin);

// The address of a page of the program's own content: "index.html?x=1" ->
// "norvane-app://localhost/index.html?x=1" (or under the development server's origin).
std::string local_page_url(const PageSettings& settings, std::string_view relative);

// True when `uri` is a document of the program's own content (the scheme and host exactly,
// then a path). Anything else — the framed web application, a remote page, about:blank, a
// data: or blob: document — is not.
bool is_local_page_uri(const PageSettings& settings, std::string_view uri);

// The origin ("scheme://host[:port]") of an absolute http(s) address, lower-cased scheme and
// host; empty when `uri` is not one.
std::string http_origin_of(std::string_view uri);

}  // namespace norvane::shell::gtk
