/*
 * Builds the updater's compiled-in settings: a feed address on the web application's origin, the
 * release public key, the given current version and the running executable's path. In builds with
 * the test-settings macro defined, environment variables may then replace the feed, the CA file
 * and the key.
 */
#include "norvane/update/settings.hpp"

#include <cstdlib>

#include "norvane/deployment.hpp"
#include "norvane/drive/http_client.hpp"
#include "norvane/update/installation.hpp"

namespace norvane::update {

namespace {

// The release key's public half (minisign, key id DEA0EC8EC1E8F09D). Its secret half never
// enters this repository: whoever publishes releases keeps it (docs/updates.md).
constexpr const char* kReleasePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgREVBMEVDOEVDMUU4RjA5RApSV1NkOE9qQmp1eWczb3RVYzhaOUtoVFBy"
    "Lzh0Q09QejRqMDU3SEFHeS9qZGN5aVowS0YxQzZmUAo=";

#ifdef NORVANE_UPDATE_TEST_SETTINGS
// A URL counts only if it begins with one of these loopback prefixes, port colon included, and
// url_refusal raises no objection to it.
bool is_loopback_https(const std::string& url) {
  for (const char* host : {"https://127.0.0.1:", "https://localhost:", "https://[::1]:"}) {
    if (url.rfind(host, 0) == 0) return !drive::url_refusal(url);
  }
  return false;
}

Result<Unit, std::string> apply_test_settings(UpdaterSettings& s) {
  const char* feed = std::getenv("NORVANE_TEST_UPDATE_FEED");
  const char* ca = std::getenv("NORVANE_TEST_UPDATE_CA");
  const char* key = std::getenv("NORVANE_TEST_UPDATE_PUBKEY");
  // Each variable is optional: an unset one leaves the built-in value, and the key is taken
  // without checks.
  if (feed) {
    if (!is_loopback_https(feed)) return err(std::string("NORVANE_TEST_UPDATE_FEED must be a loopback https address"));
    s.feed_url = feed;
  }
  if (ca) {
    // The CA file must be given as an absolute path.
    if (ca[0] != '/') return err(std::string("NORVANE_TEST_UPDATE_CA must be an absolute path"));
    s.ca_file = ca;
  }
  if (key) s.public_key_base64 = key;
  return Unit{};
}
#endif

}  // namespace

Result<UpdaterSettings, std::string> built_in_settings(std::string current_version) {
  UpdaterSettings s;
  // The feed is served by the hosted web application's host.
  s.feed_url = std::string(deployment::kWebAppOrigin) + "/desktop-downloads/latest.json";
  s.public_key_base64 = kReleasePublicKey;
  s.current_version = std::move(current_version);
  s.program = running_program_path();
  // Without the executable's own path the settings are refused.
  if (s.program.empty()) return err(std::string("cannot find the program's own executable"));
#ifdef NORVANE_UPDATE_TEST_SETTINGS
  // Applied last so overrides win; a rejected override fails the whole call.
  NV_TRY_VOID(apply_test_settings(s));
#endif
  return s;
}

}  // namespace norvane::update
