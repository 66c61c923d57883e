/*
 * Checks that version texts parse strictly and order by precedence. cmp parses both texts, fails
 * the test if either is refused, and reduces compare's result to -1, 0 or 1. Precedence checks
 * each pair in both orders, and RefusedTexts lists texts the parser must reject, then reads the
 * fields of a valid one.
 */
#include "norvane/update/semver.hpp"

#include <gtest/gtest.h>

namespace norvane::update {
namespace {

int cmp(const char* a, const char* b) {
  auto x = parse_semver(a), y = parse_semver(b);
  EXPECT_TRUE(x && y) << a << " / " << b;
  // 99 matches no expected value, so a parse failure also fails the comparison it was part of.
  if (!x || !y) return 99;
  auto c = compare(*x, *y);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

TEST(SemVer, Precedence) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"0.1.9", "0.1.9", 0},
      {"0.1.10", "0.1.9", 1},  // numbers, not texts
      {"0.2.0", "0.1.99", 1},
      {"1.0.0", "0.99.99", 1},
      {"0.1.9", "0.1.10", -1},
      {"1.0.0-alpha", "1.0.0", -1},  // a pre-release ranks below its release
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},  // numeric below alphanumeric
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},  // numeric identifiers as numbers
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0+build.5", "1.0.0+build.7", 0},  // build metadata never counts
      {"1.0.0-rc.1+x", "1.0.0-rc.1", 0},
      {"18446744073709551615.0.0", "18446744073709551614.9.9", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cmp(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // Swapping the operands must negate the result, so each case also checks the reverse order.
    EXPECT_EQ(cmp(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(SemVer, RefusedTexts) {
  for (const char* bad : {"", "0.1", "0.1.9.0", "v0.1.9", " 0.1.9", "0.1.9 ", "01.1.9", "0.01.9", "0.1.09", "0.1.9-",
                          "0.1.9-01", "0.1.9-a..b", "0.1.9+", "0.1.9+a..b", "0.1.9-a_b", "-1.0.0",
                          "18446744073709551616.0.0", "1.0.0-é", "0x1.0.0"}) {
    EXPECT_FALSE(parse_semver(bad)) << '"' << bad << '"';
  }
  auto v = parse_semver("0.1.9");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 1u);
  EXPECT_EQ(v->patch, 9u);
  EXPECT_TRUE(v->prerelease.empty());
}

}  // namespace
}  // namespace norvane::update
