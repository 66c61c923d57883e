#pragma once
// Semantic versions (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]) and their precedence: the updater
// offers a version only when it is strictly newer than the running one, so an equal or older
// version in the feed is never installed.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::update {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers; empty: a release
  std::string build;                    // kept, but never part of the precedence
};

// Strict: no leading "v", no blanks, numbers without leading zeros that fit 64 bits,
// identifiers of [0-9A-Za-z-] and never empty. None when `text` is not such a version.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: numbers first, then a pre-release ranks below its release; pre-release
// identifiers compare one by one (numeric ones as numbers and below alphanumeric ones, a longer
// list above its prefix). Build metadata is ignored: 1.0.0+a and 1.0.0+b are equal.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

}  // namespace norvane::update
