#pragma once
// The update feed: one JSON document at a fixed https address (docs/updates.md shows it to the
// people who publish releases).
//
//   {
//     "version": "0.2.0",                          required, a semantic version
//     "notes": "…",                                optional text
//     "pub_date": "2026-12-14T09:00:00Z",          optional text (RFC 3339)
//     "platforms": {                               required; one entry per platform
//       "linux-x86_64": {
//         "url": "https://…/norvane-drive-0.2.0-linux-x86_64.tar.gz",   https only
//         "signature": "untrusted comment: …\n…\ntrusted comment: …\n…\n"  the .minisig file
//       }
//     }
//   }
//
// Read with the project's strict reader (one value, no BOM, no key given twice); keys it does not
// name are skipped, so later feeds may add some.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "norvane/core/result.hpp"
#include "norvane/update/minisign.hpp"
#include "norvane/update/semver.hpp"

namespace norvane::update {

struct FeedPackage {
  std::string url;
  MinisignSignature signature;
};

struct UpdateFeed {
  std::string version_text;
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, FeedPackage> platforms;
};

// The largest feed document read.
inline constexpr size_t kMaxFeedBytes = 1u << 20;

// This build's platform key ("linux-x86_64", "linux-aarch64").
std::string current_platform();

// The trusted comment the signature of `version`'s package for this platform carries, exactly:
// "norvane-drive {version} {platform}" (publishers sign with `minisign -t`).
std::string release_comment(const std::string& version);

// The error text describes the first fault found (its place in the document included).
Result<UpdateFeed, std::string> read_feed(std::string_view body);

}  // namespace norvane::update
