#include "page_origin.hpp"

#include <cctype>

#include "norvane/deployment.hpp"

namespace norvane::shell::gtk {

PageSettings build_page_settings(bool use_dev_server) {
  PageSettings s;
  s.public_origin = deployment::kWebPublicOrigin;
  s.app_origin = deployment::kWebAppOrigin;
#ifdef NORVANE_GTK_TEST_HOOKS
  s.loopback_frames = true;
#ifdef NORVANE_TEST_WEB_APP_ORIGIN
  // The test build's page frames this loopback test application instead (frontend/CMakeLists.txt).
  s.app_origin = NORVANE_TEST_WEB_APP_ORIGIN;
#endif
#endif
#ifdef NORVANE_DEV_SERVER_ALLOWED
  s.dev_server = use_dev_server;
#else
  (void)use_dev_server;  // a release build never contacts the development server
#endif
  return s;
}

std::string content_security_policy(const PageSettings& settings) {
  std::string policy = "default-src 'self'; style-src 'self' 'unsafe-inline'; frame-src ";
  policy += settings.public_origin;
  policy += ' ';
  policy += settings.app_origin;
#ifdef NORVANE_GTK_TEST_HOOKS
  // Only a test build can frame loopback servers: no other program holds these origins at all.
  if (settings.loopback_frames) policy += " http://127.0.0.1:* http://localhost:*";
#endif
  // The page posts no form anywhere: a form that reached submission would put what was typed in
  // it into an address.
  policy += "; form-action 'none'";
  return policy;
}

bool is_frame_origin(const PageSettings& settings, std::string_view origin) {
  if (origin.empty()) return false;
  if (origin == settings.public_origin || origin == settings.app_origin) return true;
#ifdef NORVANE_GTK_TEST_HOOKS
  if (!settings.loopback_frames) return false;
  for (std::string_view host : {std::string_view("http://127.0.0.1:"), std::string_view("http://localhost:")}) {
    if (origin.size() > host.size() && origin.substr(0, host.size()) == host &&
        origin.substr(host.size()).find_first_not_of("0123456789") == std::string_view::npos)
      return true;
  }
#endif
  return false;
}

std::string local_page_url(const PageSettings& settings, std::string_view relative) {
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  std::string url(settings.dev_server ? kDevServerOrigin : kPageOrigin);
  url += '/';
  url += relative;
  return url;
}

bool is_local_page_uri(const PageSettings& settings, std::string_view uri) {
  auto under = [&](std::string_view origin) {
    return uri.size() > origin.size() && uri.substr(0, origin.size()) == origin && uri[origin.size()] == '/';
  };
  if (under(kPageOrigin)) return true;
  return settings.dev_server && under(kDevServerOrigin);
}

std::string http_origin_of(std::string_view uri) {
  std::string lower;
  std::size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  for (char c : uri.substr(0, scheme_end)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower != "http" && lower != "https") return {};
  std::string_view rest = uri.substr(scheme_end + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // user information never belongs to an origin; an address that carries it is not trusted here
  if (authority.empty() || authority.find('@') != std::string_view::npos) return {};
  lower += "://";
  for (char c : authority) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

}  // namespace norvane::shell::gtk
