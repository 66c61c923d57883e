/*
 * Makes failure texts for the shell and caps each one at kMaxFailureChars characters.
 */
#include "norvane/shell/invoke.hpp"

#include "norvane/core/utf8.hpp"

namespace norvane::shell {

std::string bounded_failure_text(std::string text) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size() && chars <= kMaxFailureChars; ++chars) i += core::decode_utf8_at(text, i).len;
  if (chars <= kMaxFailureChars) return text;
  // Keeps one character fewer than the cap, so the ellipsis brings the text back to exactly
  // kMaxFailureChars.
  return core::lossy_utf8_prefix(text, kMaxFailureChars - 1) + "…";
}

std::string command_not_found_text(const std::string& name) {
  return bounded_failure_text("Command " + name + " not found");
}

}  // namespace norvane::shell
