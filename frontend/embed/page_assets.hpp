#pragma once
// The page files built by Vite, embedded into the program at build time (frontend/CMakeLists.txt).

#include <cstddef>
#include <span>
#include <string_view>

namespace norvane::page {

struct PageAsset {
  const char* path;           // "/index.html", "/assets/index-3fA9x_c1.js" (NUL-terminated)
  const unsigned char* data;  // the file's bytes, as built
  std::size_t size;
  const char* mime;  // the exact Content-Type to answer with (NUL-terminated)
};

// The file served at `path` (leading "/", no query string or fragment), or nullptr: answer 404.
const PageAsset* find_page_asset(std::string_view path);

// Every embedded file, in path order.
std::span<const PageAsset> page_assets();

}  // namespace norvane::page
