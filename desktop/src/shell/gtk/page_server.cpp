/*
 * Answers one request on the program's own scheme from the embedded page files.
 * answer_page_request checks the host prefix before the method, so a POST elsewhere gets 404, not
 * 405. It then strips the query and fragment, maps "/" to "/index.html" and looks the path up
 * among the embedded assets. A failure becomes a plain-text answer from error_response; success
 * and error answers both carry the content security policy.
 */
#include "page_server.hpp"

#include "page_assets.hpp"

namespace norvane::shell::gtk {

namespace {

PageResponse error_response(const PageSettings& settings, int status, std::string reason) {
  PageResponse r;
  r.status = status;
  r.reason = reason;
  r.fallback_body = std::move(reason);
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"Content-Security-Policy", content_security_policy(settings)}};
  return r;
}

}  // namespace

PageResponse answer_page_request(const PageSettings& settings, std::string_view method, std::string_view uri) {
  std::string prefix(kPageOrigin);
  prefix += '/';
  if (uri.substr(0, prefix.size()) != prefix) return error_response(settings, 404, "Not Found");
  if (method != "GET" && method != "HEAD") return error_response(settings, 405, "Method Not Allowed");

  std::string_view path = uri.substr(prefix.size() - 1);  // keeps the leading '/'
  std::size_t cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  if (path == "/") path = "/index.html";

  const norvane::page::PageAsset* asset = norvane::page::find_page_asset(path);
  if (!asset) return error_response(settings, 404, "Not Found");
  PageResponse r;
  r.status = 200;
  r.reason = "OK";
  r.body = asset->data;
  r.size = asset->size;
  r.headers = {{"Content-Type", asset->mime}, {"Content-Security-Policy", content_security_policy(settings)}};
  return r;
}

}  // namespace norvane::shell::gtk
