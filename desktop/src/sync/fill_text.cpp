/*
 * Replaces each "{}" in the pattern, left to right, with the next argument: "a {} b" with "x"
 * gives "a x b".
 */
#include "norvane/sync/fill_text.hpp"

namespace norvane::sync {

std::string fill_text(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(pattern.size() + 32);
  auto next = args.begin();
  size_t i = 0;
  while (i < pattern.size()) {
    // After the arguments run out, any further "{}" is copied literally.
    if (next != args.end() && pattern.compare(i, 2, "{}") == 0) {
      out.append(*next++);
      i += 2;
    } else {
      out.push_back(pattern[i++]);
    }
  }
  return out;
}

}  // namespace norvane::sync
