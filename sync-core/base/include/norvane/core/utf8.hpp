#pragma once
// Strict UTF-8: the one decoder of the program.
//
// Strict means what the Unicode standard calls well-formed: no overlong form, no surrogate code
// point (U+D800 to U+DFFF), nothing above U+10FFFF, no truncated sequence and no stray
// continuation byte. Text from the disk, the server or the page is checked or converted here, so
// every part of the program agrees on what a character is.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace norvane::core {

// The replacement character U+FFFD in UTF-8.
inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// One step of decoding: the code point at a position, or none when the bytes there are not a
// well-formed sequence. `len` is at least 1; for a malformed sequence it is the length of its
// longest well-formed prefix (the "maximal subpart"), so that a lossy conversion replaces each
// broken sequence by exactly one U+FFFD, as other tools show the same text.
struct Utf8Step {
  std::optional<char32_t> cp;
  size_t len = 1;
};

// Decodes at `s[i]` (i < s.size()).
Utf8Step decode_utf8_at(std::string_view s, size_t i);

// Decodes one well-formed sequence at `s[i]` into `cp`; its length, or 0 when the bytes there are
// not one (nothing is written to `cp` then).
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp);

// True when all of `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// `bytes` with each malformed sequence (maximal subpart) replaced by U+FFFD; well-formed text is
// returned unchanged.
std::string lossy_utf8(std::string_view bytes);
// The same, stopping after `max_chars` characters (a replacement counts as one).
std::string lossy_utf8_prefix(std::string_view bytes, size_t max_chars);

// Appends the UTF-8 form of `cp`; a surrogate or a value above U+10FFFF appends U+FFFD.
void append_utf8(std::string& out, char32_t cp);

// The Unicode White_Space property: U+0009 to U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_space(char32_t cp);

// `text` without Unicode white space at either end. A malformed sequence is not white space, so
// trimming stops at it and keeps it.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace norvane::core
