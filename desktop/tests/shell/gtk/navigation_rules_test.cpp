// Where a window's top frame may go and which frames' failures its page hears of: the rules that
// need no display (the real program is checked by navigation_guard_test.py).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "navigation.hpp"
#include "norvane/core/json.hpp"
#include "page_origin.hpp"

namespace gtk = norvane::shell::gtk;

namespace {

gtk::PageSettings settings(bool loopback = false, bool dev = false) {
  gtk::PageSettings s;
  s.public_origin = "https://norvane.cloud";
  s.app_origin = "https://app.norvane.cloud";
  s.loopback_frames = loopback;
  s.dev_server = dev;
  return s;
}

TEST(TopFrame, EachWindowKeepsToItsOwnOrigins) {
  EXPECT_EQ(gtk::top_frame_origins(settings(), ""), std::vector<std::string>{"norvane-app://localhost"});
  EXPECT_EQ(gtk::top_frame_origins(settings(false, true), ""),
            (std::vector<std::string>{"norvane-app://localhost", "http://127.0.0.1:1420"}));
  EXPECT_EQ(gtk::top_frame_origins(settings(), "https://app.norvane.cloud"),
            std::vector<std::string>{"https://app.norvane.cloud"});

  struct Case {
    const char* home;
    const char* uri;
    bool allowed;
  };
  const Case cases[] = {
      {"", "norvane-app://localhost/index.html", true},
      {"", "about:blank", false},
      {"", "data:text/html,x", false},
      {"", "https://app.norvane.cloud/", false},
      {"", "http://127.0.0.1:9/top?q=secret", false},
      {"https://app.norvane.cloud", "https://app.norvane.cloud/emails", true},
      {"https://app.norvane.cloud", "https://app.norvane.cloud.evil/", false},
      {"https://app.norvane.cloud", "norvane-app://localhost/index.html", false},
      {"https://app.norvane.cloud", "about:blank", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gtk::top_document_allowed(settings(), c.home, c.uri), c.allowed) << c.home << " " << c.uri;
}

TEST(TopFrame, TheBlockerRefusesEveryTopDocumentButTheOrigins) {
  // Rule 0 blocks every top document; each later rule names one origin, anchored by ^, with its
  // dots escaped and a trailing slash, and lifts that block, so it must come after the block.
  auto doc = norvane::json::parse(gtk::top_frame_rules({"norvane-app://localhost", "http://127.0.0.1:1420"}));
  ASSERT_TRUE(doc.ok());
  const auto& rules = doc.value().root();
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0]["trigger"]["url-filter"], ".*");
  EXPECT_EQ(rules[0]["action"]["type"], "block");
  EXPECT_EQ(rules[1]["trigger"]["url-filter"], "^norvane-app://localhost/");
  EXPECT_EQ(rules[2]["trigger"]["url-filter"], "^http://127\\.0\\.0\\.1:1420/");
  for (const auto& r : rules) {
    // documents of the top frame only: frames and their content are never touched
    EXPECT_EQ(r["trigger"]["resource-type"], norvane::json::Value::array({"document"}));
    EXPECT_EQ(r["trigger"]["load-context"], norvane::json::Value::array({"top-frame"}));
  }
  EXPECT_EQ(rules[1]["action"]["type"], "ignore-previous-rules");
}

TEST(FrameOrigins, TheTwoWebOriginsAndLoopbackOnlyInTests) {
  const std::pair<const char*, bool> release[] = {
      {"https://norvane.cloud", true}, {"https://app.norvane.cloud", true}, {"http://app.norvane.cloud", false},
      {"https://evil.cloud", false},   {"http://127.0.0.1:8080", false},    {"", false},
  };
  for (const auto& [origin, framed] : release) EXPECT_EQ(gtk::is_frame_origin(settings(), origin), framed) << origin;
  const std::pair<const char*, bool> test[] = {
      {"http://127.0.0.1:8080", true}, {"http://localhost:9", true},    {"http://127.0.0.1", false},
      {"http://127.0.0.1:", false},    {"http://127.0.0.1:80x", false}, {"https://127.0.0.1:8080", false},
      {"http://127.0.0.10:80", false},
  };
  for (const auto& [origin, framed] : test) EXPECT_EQ(gtk::is_frame_origin(settings(true), origin), framed) << origin;
}

}  // namespace
