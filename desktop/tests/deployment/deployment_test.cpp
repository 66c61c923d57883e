// The deployment settings of the build (norvane/deployment.hpp) reach every part of the program
// that uses them: the page and its content policy, module windows, get_config, the identity and
// the update feed. The suite's non-test build (cmake/check_non_test_build.sh) runs this test on a
// build configured with other values than the defaults, naming the values it configured in
// NORVANE_EXPECT_* variables; without them the build's own header is what is expected.
#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "desktop_fixture.hpp"
#include "norvane/app/identity.hpp"
#include "norvane/core/json.hpp"
#include "norvane/deployment.hpp"
#include "norvane/drive/session.hpp"
#include "norvane/update/settings.hpp"
#include "page_assets.hpp"
#include "page_origin.hpp"

namespace norvane {
namespace {

std::string expected(const char* variable, std::string_view built) {
  const char* given = std::getenv(variable);
  return given ? std::string(given) : std::string(built);
}

struct Expected {
  std::string web_public = expected("NORVANE_EXPECT_WEB_PUBLIC_ORIGIN", deployment::kWebPublicOrigin);
  std::string web_app = expected("NORVANE_EXPECT_WEB_APP_ORIGIN", deployment::kWebAppOrigin);
  std::string api = expected("NORVANE_EXPECT_API_ORIGIN", deployment::kApiOrigin);
  std::string app_id = expected("NORVANE_EXPECT_APP_ID", deployment::kAppId);
  std::string product = expected("NORVANE_EXPECT_PRODUCT_NAME", deployment::kProductName);
  // What the page frames: the web application, or in a test build its loopback stand-in.
  std::string framed = NV_FRAMED_WEB_APP_ORIGIN;
};

TEST(DeploymentSettings, TheHeaderHoldsTheConfiguredValues) {
  Expected e;
  EXPECT_EQ(deployment::kWebPublicOrigin, e.web_public);
  EXPECT_EQ(deployment::kWebAppOrigin, e.web_app);
  EXPECT_EQ(deployment::kApiOrigin, e.api);
  EXPECT_EQ(std::string(deployment::kAppId), e.app_id);
  EXPECT_EQ(std::string(deployment::kProductName), e.product);
  EXPECT_EQ(std::string(deployment::kVersion), NV_PROJECT_VERSION);
}

TEST(DeploymentSettings, IdentityCredentialsAndUpdateFeed) {
  Expected e;
  auto context = app::generated_context();
  ASSERT_TRUE(context.ok());
  EXPECT_EQ(context.value().shell.app_id, e.app_id);
  EXPECT_EQ(context.value().shell.product_name, e.product);
  EXPECT_EQ(context.value().shell.version, NV_PROJECT_VERSION);
  EXPECT_EQ(std::string(app::app_version()), NV_PROJECT_VERSION);
  EXPECT_EQ(std::string(drive::kCredentialService), e.app_id);

  auto update = update::built_in_settings(app::app_version());
  ASSERT_TRUE(update.ok()) << update.error();
  EXPECT_EQ(update.value().feed_url, e.web_app + "/desktop-downloads/latest.json");
  EXPECT_EQ(update.value().current_version, NV_PROJECT_VERSION);
}

TEST(DeploymentSettings, ThePageAndItsPolicyFrameTheConfiguredOrigins) {
  Expected e;
  const std::string policy = shell::gtk::content_security_policy(shell::gtk::build_page_settings(false));
  EXPECT_NE(policy.find("frame-src " + e.web_public + " " + e.framed), std::string::npos) << policy;

  // Vite writes the origin into the page's script as a whole string literal ("…", '…' or `…`).
  const std::string_view origin = e.framed;
  bool found = false;
  for (const page::PageAsset& asset : page::page_assets()) {
    std::string_view bytes(reinterpret_cast<const char*>(asset.data), asset.size);
    for (std::size_t at = bytes.find(origin); at != std::string_view::npos; at = bytes.find(origin, at + 1)) {
      const std::size_t end = at + origin.size();
      if (at > 0 && end < bytes.size() && bytes[at - 1] == bytes[end] &&
          std::string_view("\"'`").find(bytes[end]) != std::string_view::npos)
        found = true;
    }
  }
  EXPECT_TRUE(found) << "no page file holds the string " << origin;
}

TEST(DeploymentSettings, GetConfigAndModuleWindowsUseTheConfiguredOrigins) {
  Expected e;
  app::testing::DesktopFixture f;
  auto config = f.call("get_config");
  ASSERT_TRUE(config.ok) << config.payload;
  json::Value value = json::Value::parse(config.payload);
  EXPECT_EQ(value["api_base_url"], e.api);
  EXPECT_EQ(value["web_base_url"], e.web_app);

  const std::string page = e.web_app + "/documents";
  auto opened = f.call("open_pwa_window", json::Value{{"moduleId", "docs"}, {"title", "Docs"}, {"url", page}}.dump());
  ASSERT_TRUE(opened.ok) << opened.payload;
  auto window = f.shell.window("norvane-docs");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->spec.url, shell::WindowUrl::external(page));

  // Another host is refused, the default one included when another was configured.
  for (std::string other : {std::string("https://other.example"), std::string("https://app.norvane.cloud")}) {
    if (other == e.web_app) continue;
    auto refused =
        f.call("open_pwa_window", json::Value{{"moduleId", "other"}, {"title", "Autre"}, {"url", other + "/x"}}.dump());
    EXPECT_FALSE(refused.ok) << other;
  }
}

}  // namespace
}  // namespace norvane
