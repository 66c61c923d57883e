#pragma once
// What the HTTP layer's two files share. Internal to the drive layer.
#include <string>

namespace norvane::drive {

// scheme://host:port of a URL, to tell whether a redirect leaves the origin; empty when the URL
// cannot be read.
std::string origin_of(const std::string& url);

// Whether `url` reads as an https address (scheme compared as curl normalises it).
bool is_https(const std::string& url);
inline constexpr const char* kHttpsOnlyText = "only https is allowed for this transfer";

}  // namespace norvane::drive
