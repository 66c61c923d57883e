/*
 * Decodes, checks, repairs, encodes and trims UTF-8 text one character at a time. decode_utf8_at
 * is the core every other reader calls: it returns a code point, or none, together with the bytes
 * it consumed, so callers can always step past bad input. The lossy functions copy each
 * well-formed sequence and write one replacement character per failed step. Trimming decodes
 * forward from the start and, after finding each lead byte, backward from the end.
 */
#include "norvane/core/utf8.hpp"

namespace norvane::core {

// Requires i < s.size(). On failure len counts the bytes read before the fault: "E2 82" at the end
// of s gives {nullopt, 2}.
Utf8Step decode_utf8_at(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = byte(i);
  if (b < 0x80) return {b, 1};
  // The ranges of the Unicode standard's table of well-formed sequences: the second byte's range
  // depends on the first, which is what excludes overlong forms, surrogates and values past
  // U+10FFFF without decoding first.
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2, cp = b & 0x0F;
    // E0 needs A0 or more to exclude overlong forms below U+0800; ED stops at 9F to exclude the
    // surrogates.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3, cp = b & 0x07;
    // F0 needs 90 or more to exclude overlong forms below U+10000; F4 stops at 8F to cap values at
    // U+10FFFF.
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return {std::nullopt, 1};
  }
  size_t len = 1;
  for (size_t k = 0; k < need; ++k) {
    if (i + len >= s.size()) return {std::nullopt, len};
    const unsigned char c = byte(i + len);
    // Only the first continuation byte uses the narrowed range; the later ones accept 80 to BF.
    if (c < (k == 0 ? lo : 0x80) || c > (k == 0 ? hi : 0xBF)) return {std::nullopt, len};
    cp = (cp << 6) | (c & 0x3F);
    ++len;
  }
  return {cp, len};
}

size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
  const Utf8Step step = decode_utf8_at(s, i);
  // A valid step is at least one byte long, so 0 only means failure, and cp is then left
  // unchanged.
  if (!step.cp) return 0;
  cp = *step.cp;
  return step.len;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // ASCII is nearly all of what this program reads: skip it without decoding.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = decode_utf8_at(s, i);
    if (!step.cp) return false;
    i += step.len;
  }
  return true;
}

std::string lossy_utf8_prefix(std::string_view bytes, size_t max_chars) {
  std::string out;
  out.reserve(bytes.size());
  size_t chars = 0;
  // max_chars counts output characters, and each replacement counts as one.
  for (size_t i = 0; i < bytes.size() && chars < max_chars; ++chars) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      out.push_back(bytes[i]);
      ++i;
      continue;
    }
    const Utf8Step step = decode_utf8_at(bytes, i);
    if (step.cp)
      out.append(bytes.substr(i, step.len));
    else
      out.append(kReplacementChar);
    // The bytes of a failed step are skipped: "E2 82 41" becomes one replacement character, then
    // 'A'.
    i += step.len;
  }
  return out;
}

// Every character takes at least one byte, so bytes.size() never cuts the text short.
std::string lossy_utf8(std::string_view bytes) { return lossy_utf8_prefix(bytes, bytes.size()); }

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values past U+10FFFF are written as the replacement character.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    out.append(kReplacementChar);
  } else if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const Utf8Step step = decode_utf8_at(s, begin);
    if (!step.cp || !is_unicode_space(*step.cp)) break;
    begin += step.len;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the lead byte of the last character (at most three continuation bytes).
    size_t lead = end - 1;
    while (lead > begin && end - lead < 4 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    const Utf8Step step = decode_utf8_at(s, lead);
    // The decoded character must end exactly at end. An invalid or non-space character stops the
    // trim.
    if (!step.cp || lead + step.len != end || !is_unicode_space(*step.cp)) break;
    end = lead;
  }
  return s.substr(begin, end - begin);
}

}  // namespace norvane::core
