#pragma once
// The program's icon as PNG images of several sizes, embedded at build time from
// desktop/assets/icons (see embed_icons.cmake).
#include <cstddef>
#include <string>

namespace norvane::shell::gtk {

struct EmbeddedIcon {
  int size;  // square, pixels
  const unsigned char* data;
  std::size_t length;
};

extern const EmbeddedIcon kEmbeddedIcons[];
extern const std::size_t kEmbeddedIconCount;

// The PNG bytes of the icon of `size` pixels, or empty when there is none of that size.
inline std::string embedded_icon_png(int size) {
  for (std::size_t i = 0; i < kEmbeddedIconCount; ++i) {
    if (kEmbeddedIcons[i].size == size) {
      return std::string(reinterpret_cast<const char*>(kEmbeddedIcons[i].data), kEmbeddedIcons[i].length);
    }
  }
  return {};
}

}  // namespace norvane::shell::gtk
