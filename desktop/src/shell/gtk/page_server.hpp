#pragma once
// What the program's own scheme answers for one request: the embedded page files, with their
// exact type and the page's content security policy, or 404. No WebKit here.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "page_origin.hpp"

namespace norvane::shell::gtk {

struct PageResponse {
  int status = 404;
  std::string reason = "Not Found";
  const unsigned char* body = nullptr;  // static data (the embedded file) or null
  std::size_t size = 0;
  std::string fallback_body;  // text of an error answer
  // In order; Content-Type is among them (WebKit ignores a separate content type once explicit
  // headers are given, and would then refuse module scripts under nosniff).
  std::vector<std::pair<std::string, std::string>> headers;
};

// `uri` as WebKit hands it over ("norvane-app://localhost/assets/x.js?v=1"), `method` the HTTP
// method. Only GET and HEAD on the scheme's own host are served; "/" is the page itself.
PageResponse answer_page_request(const PageSettings& settings, std::string_view method, std::string_view uri);

}  // namespace norvane::shell::gtk
