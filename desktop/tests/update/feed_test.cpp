#include "norvane/update/feed.hpp"

#include <gtest/gtest.h>

#include "norvane/core/json.hpp"
#include "norvane/testing/fresh_dir.hpp"
#include "tools.hpp"

namespace norvane::update {
namespace {

// A signature file as minisign writes it (its bytes only need to parse here).
std::string signature_text() {
  static std::string text = [] {
    auto dir = norvane::testing::fresh_dir("feed");
    auto key = norvane::testing::make_key(dir, "k");
    norvane::testing::write_file(dir / "p", "package");
    return norvane::testing::read_file(norvane::testing::sign(key, dir / "p", false));
  }();
  return text;
}

std::string feed(const std::string& version, const std::string& url, const std::string& extra = "") {
  json::Value sig = signature_text();
  return R"({"version": ")" + version + R"(", "notes": "Corrections", "pub_date": "2026-12-14T09:00:00Z",)" + extra +
         R"( "platforms": {")" + current_platform() + R"(": {"url": ")" + url + R"(", "signature": )" + sig.dump() +
         "}}}";
}

TEST(UpdateFeed, ReadsAWellFormedFeed) {
  auto f = read_feed(feed("0.2.0-rc.1", "https://app.norvane.cloud/desktop-downloads/p.tar.gz", R"( "later": [1],)"));
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f->version_text, "0.2.0-rc.1");
  EXPECT_EQ(f->notes.value_or(""), "Corrections");
  EXPECT_EQ(f->pub_date.value_or(""), "2026-12-14T09:00:00Z");
  ASSERT_EQ(f->platforms.count(current_platform()), 1u);
  EXPECT_EQ(f->platforms.at(current_platform()).url, "https://app.norvane.cloud/desktop-downloads/p.tar.gz");
  EXPECT_TRUE(f->platforms.at(current_platform()).signature.prehashed);
}

TEST(UpdateFeed, Refusals) {
  const std::string ok_url = "https://app.norvane.cloud/p.tar.gz";
  struct Case {
    std::string body;
    std::string says;  // part of the error text
  };
  const Case cases[] = {
      {"", "EOF"},
      {"\xEF\xBB\xBF" + feed("0.2.0", ok_url), ""},  // byte-order mark
      {R"({"version": "0.2.0", "version": "0.3.0", "platforms": {}})", "version"},
      {"[]", "expected struct UpdateFeed"},
      {R"({"platforms": {}})", "missing field `version`"},
      {R"({"version": "0.2.0"})", "missing field `platforms`"},
      {R"({"version": 2, "platforms": {}})", "invalid type"},
      {R"({"version": "v0.2.0", "platforms": {}})", "pas une version sémantique"},
      {R"({"version": "0.2.0", "platforms": []})", "expected a map"},
      {R"({"version": "0.2.0", "platforms": {"linux-x86_64": "x"}})", "n'est pas un objet"},
      {R"({"version": "0.2.0", "notes": 5, "platforms": {}})", "invalid type"},
      {feed("0.2.0", "http://app.norvane.cloud/p.tar.gz"), "n'est pas une adresse https"},
      {feed("0.2.0", "http://127.0.0.1:8080/p.tar.gz"), "n'est pas une adresse https"},
      {feed("0.2.0", "file:///etc/passwd"), "n'est pas une adresse https"},
      {feed("0.2.0", "http://user:secret@host/p.tar.gz?sig=token"), "n'est pas une adresse https"},
      {R"({"version": "0.2.0", "platforms": {"linux-x86_64": {"url": "https://h/p", "signature": "x"}}})",
       "signature minisign mal formée"},
      {R"({"version": "0.2.0", "platforms": {"linux-x86_64": {"url": "https://h/p"}}})", "missing field `signature`"},
  };
  for (const auto& c : cases) {
    auto f = read_feed(c.body);
    ASSERT_FALSE(f.ok()) << c.body;
    EXPECT_NE(f.error().find(c.says), std::string::npos) << f.error();
    // An address in a refusal never shows its credentials or query.
    EXPECT_EQ(f.error().find("secret"), std::string::npos) << f.error();
    EXPECT_EQ(f.error().find("token"), std::string::npos) << f.error();
  }
}

}  // namespace
}  // namespace norvane::update
