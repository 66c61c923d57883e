#include <gtest/gtest.h>

#include <string>

#include "norvane/core/utf8.hpp"

namespace norvane::core {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

struct Case {
  const char* name;
  std::string bytes;
  bool valid;
  std::string lossy;  // the lossy copy
};

// Each malformed sequence is one U+FFFD per maximal subpart: the longest prefix that could still
// have begun a well-formed sequence is swallowed whole, anything else byte by byte.
const Case kCases[] = {
    {"ascii", "plain", true, "plain"},
    {"two byte", "\xC3\xA9", true, "\xC3\xA9"},
    {"three byte", "\xE2\x82\xAC", true, "\xE2\x82\xAC"},
    {"four byte", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
    {"max code point U+10FFFF", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
    {"above max U+110000", "\xF4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd},
    {"lead F5", "\xF5\x80\x80\x80", false, kFffd + kFffd + kFffd + kFffd},
    {"overlong slash C0 AF", "\xC0\xAF", false, kFffd + kFffd},
    {"overlong C1", "\xC1\xBF", false, kFffd + kFffd},
    {"overlong three byte E0 80 AF", "\xE0\x80\xAF", false, kFffd + kFffd + kFffd},
    {"overlong four byte F0 80 80 AF", "\xF0\x80\x80\xAF", false, kFffd + kFffd + kFffd + kFffd},
    {"high surrogate ED A0 80", "\xED\xA0\x80", false, kFffd + kFffd + kFffd},
    {"low surrogate ED BF BF", "\xED\xBF\xBF", false, kFffd + kFffd + kFffd},
    {"last before surrogates ED 9F BF", "\xED\x9F\xBF", true, "\xED\x9F\xBF"},
    {"truncated two byte at end", "a\xC3", false, "a" + kFffd},
    {"truncated three byte at end", "a\xE2\x82", false, "a" + kFffd},
    {"truncated four byte before ascii", "\xF0\x9F\x98z", false, kFffd + "z"},
    {"stray continuation", "a\x80z", false, "a" + kFffd + "z"},
    {"two stray continuations", "\x80\xBF", false, kFffd + kFffd},
    {"FE and FF", "\xFE\xFF", false, kFffd + kFffd},
    {"broken then valid", "\xE2\x82\xC3\xA9", false, kFffd + "\xC3\xA9"},
    {"NUL is a character", std::string("a\0b", 3), true, std::string("a\0b", 3)},
};

TEST(Utf8, ValidateDecodeAndLossyCopyAgreeOnEveryCase) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy);
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.bytes)));
    // decode_utf8 walks well-formed text and stops at the first malformed byte.
    bool all = true;
    for (size_t i = 0; i < c.bytes.size();) {
      char32_t cp = 0;
      const size_t n = decode_utf8(c.bytes, i, cp);
      if (n == 0) {
        all = false;
        break;
      }
      i += n;
    }
    EXPECT_EQ(all, c.valid);
  }
}

TEST(Utf8, DecodesCodePointsAndEncodesThemBack) {
  for (char32_t cp :
       {U'\0', U'A', U'\u00E9', U'\u07FF', U'\u0800', U'\uD7FF', U'\uE000', U'\uFFFD', U'\U00010000', U'\U0010FFFF'}) {
    std::string s;
    append_utf8(s, cp);
    Utf8Step step = decode_utf8_at(s, 0);
    ASSERT_TRUE(step.cp.has_value()) << static_cast<uint32_t>(cp);
    EXPECT_EQ(*step.cp, cp);
    EXPECT_EQ(step.len, s.size());
  }
  // What cannot be encoded becomes the replacement character, never a malformed sequence.
  for (char32_t bad : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string s;
    append_utf8(s, bad);
    EXPECT_EQ(s, kFffd);
  }
}

TEST(Utf8, LossyPrefixCountsCharactersNotBytes) {
  EXPECT_EQ(lossy_utf8_prefix("\xC3\xA9t\xC3\xA9", 2), "\xC3\xA9t");
  EXPECT_EQ(lossy_utf8_prefix("\xFF\xFF\xFFz", 2), kFffd + kFffd);
  EXPECT_EQ(lossy_utf8_prefix("abc", 0), "");
  EXPECT_EQ(lossy_utf8_prefix("abc", 10), "abc");
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct TrimCase {
    std::string in;
    std::string out;
  };
  const TrimCase cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xC2\x85\xC2\xA0x\xE1\x9A\x80", "x"},                      // U+0085, U+00A0, U+1680
      {"\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"},  // U+2000, U+200A, U+2028, U+2029
      {"\xE2\x80\xAFx\xE2\x81\x9F\xE3\x80\x80", "x"},              // U+202F, U+205F, U+3000
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not white space
      {"   ", ""},
      {"", ""},
      // A malformed sequence is not white space: trimming stops at it and keeps it.
      {" \xC3 x \xC3 ", "\xC3 x \xC3"},
      {" \xE2\x80 ", "\xE2\x80"},
      // The overlong form of a space is not a space.
      {"\xC0\xA0x", "\xC0\xA0x"},
  };
  for (const TrimCase& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace norvane::core
