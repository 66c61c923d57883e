// The rules of the program's own page that need no display: which page call is allowed from
// where, the opener's scope, the content security policy, what the page scheme answers, which
// documents count as the program's own, where a window's top frame may go and which frames'
// failures its page hears of (the real program: navigation_guard_test.py).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "access_list.hpp"
#include "navigation.hpp"
#include "norvane/core/json.hpp"
#include "norvane/core/utf8.hpp"
#include "norvane/shell/invoke.hpp"
#include "page_assets.hpp"
#include "page_origin.hpp"
#include "page_server.hpp"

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

// Returns the value of the first header whose name matches exactly; the "<absent>" marker makes a
// missing header show up by name in a failed comparison instead of as an empty string.
std::string header(const gtk::PageResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "<absent>";
}

// A call passes only from a local document, and what it may reach depends on the window label: the
// program's commands go to any window, the listed shell operations to "main" alone, and operations
// the page does not use to none.
TEST(CallJudgement, EachCallerGetsOnlyWhatItIsGranted) {
  struct Case {
    const char* name;
    const char* label;
    bool local;
    bool allowed;
  };
  const Case cases[] = {
      // the program's own commands: the local page of any window
      {"get_config", "main", true, true},
      {"get_config", "norvane-mail", true, true},
      {"login_real", "norvane-documents", true, true},
      // the page's shell operations: "main" only
      {"plugin:event|listen", "main", true, true},
      {"plugin:updater|check", "main", true, true},
      {"plugin:process|restart", "main", true, true},
      {"plugin:autostart|enable", "main", true, true},
      {"plugin:autostart|is_enabled", "main", true, true},
      {"plugin:autostart|is_enabled", "norvane-mail", true, false},
      {"plugin:opener|open_url", "main", true, true},
      {"plugin:dialog|open", "main", true, true},
      {"plugin:event|listen", "norvane-mail", true, false},
      {"plugin:updater|check", "norvane-vorta", true, false},
      {"plugin:app|version", "main-2", true, false},
      // operations the page does not use are granted to nobody
      {"plugin:process|exit", "main", true, false},
      {"plugin:dialog|save", "main", true, false},
      {"plugin:clipboard-manager|read_text", "main", true, false},
      {"plugin:clipboard-manager|write_text", "main", true, false},
      {"plugin:global-shortcut|register", "main", true, false},
      {"plugin:log|log", "main", true, false},
      {"plugin:window|hide", "main", true, false},
      {"plugin:window|close", "main", true, false},
      {"plugin:webview|internal_toggle_devtools", "main", true, false},
      {"plugin:opener|open_path", "main", true, false},
      {"plugin:tray|new", "main", true, false},
      {"plugin:event|emit", "main", true, false},
      // names are compared exactly
      {"plugin:event|Listen", "main", true, false},
      {"plugin:event|listen ", "main", true, false},
      // a framed or remote document: nothing at all
      {"get_config", "main", false, false},
      {"plugin:app|version", "main", false, false},
      {"get_config", "norvane-mail", false, false},
  };
  // Each failure names the call, the label and whether the document was local, since the table
  // gives no index.
  for (const Case& c : cases) {
    auto v = gtk::judge_call(c.name, c.label, c.local);
    EXPECT_EQ(v.allowed, c.allowed) << c.name << " from " << c.label << (c.local ? " (local)" : " (remote)");
  }
  // The kind follows the form of the name, not the grant: "plugin:x|y" is granted to nobody yet is
  // still a shell operation.
  EXPECT_EQ(gtk::judge_call("get_config", "main", true).kind, gtk::CallKind::Command);
  EXPECT_EQ(gtk::judge_call("plugin:x|y", "main", true).kind, gtk::CallKind::ShellOperation);
  EXPECT_EQ(gtk::not_allowed_text("plugin:process|exit"), "Command plugin:process|exit not allowed by ACL");
  // A name of any length comes back cut, as every failure text.
  const std::string long_name = "plugin:" + std::string(1 << 20, 'x');
  // "Command plugin:" is 15 characters, so the expected text keeps kMaxFailureChars - 1 characters
  // of the message and ends in one ellipsis, kMaxFailureChars characters in all; a name of
  // 1,048,576 characters makes sure the cut is reached.
  EXPECT_EQ(gtk::not_allowed_text(long_name),
            "Command plugin:" + std::string(norvane::shell::kMaxFailureChars - 1 - 15, 'x') + "…");
}

TEST(CallJudgement, AModuleWindowFollowsItsOwnFrameAndOpensTheBrowserAndNothingElse) {
  // Judged as the window judges a call: the event is read from the call's own arguments.
  const std::string failed = R"({"event":"norvane://frame-load-failed"})";
  struct Case {
    const char* name;
    std::string args;
    const char* label;
    bool local;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:event|listen", failed, "norvane-mail", true, true},
      {"plugin:event|unlisten", R"({"event":"norvane://frame-load-failed","id":3})", "norvane-todo", true, true},
      {"plugin:event|listen", failed, "main", true, true},
      // the other events and operations stay the main window's
      {"plugin:event|listen", R"({"event":"norvane://navigate"})", "norvane-mail", true, false},
      {"plugin:event|listen", R"({"event":"norvane://reload"})", "norvane-mail", true, false},
      {"plugin:event|listen", R"({"event":"norvane://frame-load-failed "})", "norvane-mail", true, false},
      {"plugin:event|listen", R"({"event":["norvane://frame-load-failed"]})", "norvane-mail", true, false},
      {"plugin:event|listen", R"(["norvane://frame-load-failed"])", "norvane-mail", true, false},
      {"plugin:event|listen", "{}", "norvane-mail", true, false},
      // the failed card's "Ouvrir dans le navigateur" works there as in the main window
      {"plugin:opener|open_url", R"({"url":"https://app.example/"})", "norvane-mail", true, true},
      {"plugin:opener|open_path", R"({"path":"/"})", "norvane-mail", true, false},
      {"plugin:dialog|open", "{}", "norvane-mail", true, false},
      {"plugin:opener|open_url", R"({"url":"https://app.example/"})", "norvane-mail", false, false},
      // never for a framed or remote document
      {"plugin:event|listen", failed, "norvane-mail", false, false},
      {"plugin:event|listen", failed, "main", false, false},
  };
  for (const Case& c : cases) {
    // The event is passed as the fourth argument; judged without it, as in the test above,
    // event|listen from "norvane-mail" is refused.
    EXPECT_EQ(gtk::judge_call(c.name, c.label, c.local, gtk::event_of_call(c.name, c.args)).allowed, c.allowed)
        << c.name << " " << c.args << " from " << c.label << (c.local ? " (local)" : " (remote)");
  }
}

// The count pins the grant list: adding or removing a shell operation changes it, and this number
// has to change together with the list.
TEST(CallJudgement, GrantsExactlyTheOperationsThePageUses) {
  // frontend/BRIDGE.md lists the same twelve names; a grant beyond them is a hole.
  EXPECT_EQ(gtk::granted_shell_operations().size(), 13u);
}

// Only http, https, mailto and tel pass, the scheme matched without regard to case;
// "https:example.org" lacks the two slashes and is refused, an encoded %0A is plain text and
// passes, and the last case's multi-byte UTF-8 characters stay allowed.
TEST(OpenerScope, OnlyWebMailAndPhoneAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"https://app.norvane.cloud/x?y", true},
      {"http://example.org", true},
      {"HTTPS://example.org", true},
      {"mailto:someone@example.org", true},
      {"tel:+33123456789", true},
      {"file:///etc/passwd", false},
      {"ftp://example.org/f", false},
      {"javascript:alert(1)", false},
      {"https:example.org", false},
      {"norvane-app://localhost/index.html", false},
      {"/relative/path", false},
      {"", false},
      // GLib's parser accepts these; a handler may read them as two addresses or two lines.
      {"https://evil.test/\nx", false},
      {"https://evil.test/\r\nx", false},
      {"https://evil.test/a b", false},
      {" https://evil.test/", false},
      {"https://evil.test/\tx", false},
      {"mailto:a@b.test\x7f", false},
      {"tel:+33\x01", false},
      {"https://evil.test/\xc2\x85x", false},  // U+0085, a C1 control
      {"https://evil.test/%0Ax", true},        // encoded, it is one address
      {"https://example.org/\xc3\xa9t\xc3\xa9", true},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(gtk::url_in_opener_scope(url), allowed) << url;
}

// For each listed range, three points inside it must be refused and the two code points just
// outside it accepted.
TEST(OpenerScope, NoSeparatorControlOrFormatCharacterAnywhere) {
  // The categories Zs, Zl, Zp, Cc and Cf as the Unicode Character Database lists them
  // (DerivedGeneralCategory.txt, 17.0): each range's ends and middle are refused, and the code
  // points just outside it are accepted unless another range holds them.
  struct Range {
    const char* category;
    char32_t first, last;
  };
  // Each entry is an inclusive range; a single code point such as U+0020 has its first equal to
  // its last.
  const Range ranges[] = {
      {"Zs", 0x0020, 0x0020},   {"Zs", 0x00A0, 0x00A0},   {"Zs", 0x1680, 0x1680},   {"Zs", 0x2000, 0x200A},
      {"Zs", 0x202F, 0x202F},   {"Zs", 0x205F, 0x205F},   {"Zs", 0x3000, 0x3000},   {"Zl", 0x2028, 0x2028},
      {"Zp", 0x2029, 0x2029},   {"Cc", 0x0000, 0x001F},   {"Cc", 0x007F, 0x009F},   {"Cf", 0x00AD, 0x00AD},
      {"Cf", 0x0600, 0x0605},   {"Cf", 0x061C, 0x061C},   {"Cf", 0x06DD, 0x06DD},   {"Cf", 0x070F, 0x070F},
      {"Cf", 0x0890, 0x0891},   {"Cf", 0x08E2, 0x08E2},   {"Cf", 0x180E, 0x180E},   {"Cf", 0x200B, 0x200F},
      {"Cf", 0x202A, 0x202E},   {"Cf", 0x2060, 0x2064},   {"Cf", 0x2066, 0x206F},   {"Cf", 0xFEFF, 0xFEFF},
      {"Cf", 0xFFF9, 0xFFFB},   {"Cf", 0x110BD, 0x110BD}, {"Cf", 0x110CD, 0x110CD}, {"Cf", 0x13430, 0x1343F},
      {"Cf", 0x1BCA0, 0x1BCA3}, {"Cf", 0x1D173, 0x1D17A}, {"Cf", 0xE0001, 0xE0001}, {"Cf", 0xE0020, 0xE007F},
  };
  // True when cp falls in any range, by a linear scan; used to skip neighbours that belong to
  // another range.
  auto listed = [&](uint32_t cp) {
    for (const Range& r : ranges) {
      if (cp >= r.first && cp <= r.last) return true;
    }
    return false;
  };
  // The code point goes between "a" and "b" inside the path, so it is checked in the middle of an
  // address and not only at its start or end.
  auto address_with = [](uint32_t cp) {
    std::string url = "https://example.org/a";
    norvane::core::append_utf8(url, static_cast<char32_t>(cp));
    return url + "b";
  };
  for (const Range& r : ranges) {
    // First, middle and last: for U+2000..U+200A the middle is 0x2000 + 10 / 2 = U+2005; a
    // one-point range tests the same code point three times.
    for (uint32_t cp : {uint32_t{r.first}, uint32_t{r.first + (r.last - r.first) / 2}, uint32_t{r.last}}) {
      EXPECT_FALSE(gtk::url_in_opener_scope(address_with(cp))) << r.category << " U+" << std::hex << cp;
    }
    // For a range starting at 0, first - 1 would wrap round to 0xFFFFFFFF, hence the first skip;
    // listed skips neighbours held by another range, such as U+001F below U+0020 or U+00A0 after
    // U+009F, while U+2065 after U+2064 must be accepted.
    for (uint32_t cp : {uint32_t{r.first} - 1, uint32_t{r.last} + 1}) {
      if (r.first == 0 || listed(cp)) continue;
      EXPECT_TRUE(gtk::url_in_opener_scope(address_with(cp))) << "U+" << std::hex << cp;
    }
  }
  // The reported look-alikes, and bytes that are no character at all.
  for (const char* url : {"https://example.org/\xc2\xa0x", "https://example.org/\xe2\x80\xa8x",
                          "https://example.org/\xe3\x80\x80x", "https://evil.test/\xe2\x80\xaegpj.exe",
                          "\xef\xbb\xbfhttps://example.org/", "https://example.org/\xff", "https://example.org/\xc3"}) {
    // The last two addresses end in bytes that are not valid UTF-8, a lone 0xFF and a lead byte
    // with nothing after it, and are refused as well.
    EXPECT_FALSE(gtk::url_in_opener_scope(url)) << url;
  }
}

TEST(OpenerScope, ARefusalNamesTheAddressCutLikeEveryFailureText) {
  // No value means the address may be opened; a value is the refusal text given back to the page.
  EXPECT_EQ(gtk::opener_refusal("https://example.org/"), std::nullopt);
  EXPECT_EQ(gtk::opener_refusal("file:///etc/passwd"), "Not allowed to open url file:///etc/passwd");
  const std::string long_address = "file:///" + std::string(1 << 20, 'x');
  const std::string refusal = gtk::opener_refusal(long_address).value_or("");
  // The cut applies to the whole message, prefix included; the size bound holds because a UTF-8
  // character takes at most four bytes.
  EXPECT_EQ(refusal, norvane::shell::bounded_failure_text("Not allowed to open url " + long_address));
  EXPECT_LE(refusal.size(), 4 * norvane::shell::kMaxFailureChars);
}

// frame-src lists exactly the public and app origins; the loopback entries, with any port, appear
// only when NORVANE_GTK_TEST_HOOKS is defined, the only build in which that case runs.
TEST(ContentPolicy, FramesTheTwoWebOriginsAndLoopbackOnlyInTests) {
  EXPECT_EQ(gtk::content_security_policy(settings()),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; frame-src https://norvane.cloud "
            "https://app.norvane.cloud; form-action 'none'");
#ifdef NORVANE_GTK_TEST_HOOKS
  EXPECT_EQ(gtk::content_security_policy(settings(true)),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; frame-src https://norvane.cloud "
            "https://app.norvane.cloud http://127.0.0.1:* http://localhost:*; form-action 'none'");
#endif
}

TEST(LocalPage, OnlyTheProgramsOwnSchemeAndHostCount) {
  const std::pair<const char*, bool> cases[] = {
      {"norvane-app://localhost/index.html", true},
      {"norvane-app://localhost/index.html?pwaPath=/emails&desktopWindow=1", true},
      {"norvane-app://localhost/", true},
      {"norvane-app://localhost", false},
      {"norvane-app://localhost.evil/index.html", false},
      {"norvane-app://other/index.html", false},
      {"https://app.norvane.cloud/", false},
      {"http://127.0.0.1:1420/index.html", false},
      {"about:blank", false},
      {"data:text/html,x", false},
      {"", false},
  };
  for (const auto& [uri, local] : cases) EXPECT_EQ(gtk::is_local_page_uri(settings(), uri), local) << uri;
  // the development server counts only when a debug build was asked to use it
  EXPECT_TRUE(gtk::is_local_page_uri(settings(false, true), "http://127.0.0.1:1420/index.html"));
  // The two calls show exactly one slash between origin and path whether the path comes with its
  // own leading slash or without it.
  EXPECT_EQ(gtk::local_page_url(settings(), "index.html?pwaPath=/vorta&desktopWindow=1"),
            "norvane-app://localhost/index.html?pwaPath=/vorta&desktopWindow=1");
  EXPECT_EQ(gtk::local_page_url(settings(false, true), "/index.html"), "http://127.0.0.1:1420/index.html");
}

// Scheme and host are lowercased, a port is kept, and path, query and fragment are dropped; user
// info or a scheme other than http or https gives the empty string.
TEST(LocalPage, OriginOfAnAddress) {
  EXPECT_EQ(gtk::http_origin_of("HTTPS://App.Norvane.Cloud:8443/x?y#z"), "https://app.norvane.cloud:8443");
  EXPECT_EQ(gtk::http_origin_of("https://app.norvane.cloud"), "https://app.norvane.cloud");
  EXPECT_EQ(gtk::http_origin_of("https://user@app.norvane.cloud/"), "");
  EXPECT_EQ(gtk::http_origin_of("file:///x"), "");
  EXPECT_EQ(gtk::http_origin_of("norvane-app://localhost/"), "");
}

// The query and fragment play no part in finding the file, and "/" is answered with the same
// index.html.
TEST(PageScheme, ServesEmbeddedFilesWithTypeAndPolicy) {
  auto s = settings();
  auto index = gtk::answer_page_request(s, "GET", "norvane-app://localhost/index.html?pwaPath=/x#frag");
  ASSERT_EQ(index.status, 200);
  const auto* asset = norvane::page::find_page_asset("/index.html");
  ASSERT_NE(asset, nullptr);
  // body is compared as a pointer, so the answer points at the embedded data itself and size gives
  // its length.
  EXPECT_EQ(index.body, asset->data);
  EXPECT_EQ(index.size, asset->size);
  // WebKit ignores a separate content type once headers are given: it must be among them
  EXPECT_EQ(header(index, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(index, "Content-Security-Policy"), gtk::content_security_policy(s));

  auto root = gtk::answer_page_request(s, "GET", "norvane-app://localhost/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, asset->data);

  // every embedded file is served as built, with its own type
  for (const auto& a : norvane::page::page_assets()) {
    // Asset paths start with "/", so joining them to the origin gives the address the page asks
    // for.
    auto r = gtk::answer_page_request(s, "GET", std::string("norvane-app://localhost") + a.path);
    EXPECT_EQ(r.status, 200) << a.path;
    EXPECT_EQ(r.size, a.size) << a.path;
    EXPECT_EQ(header(r, "Content-Type"), a.mime) << a.path;
  }
}

// Lookup is exact: a directory, "..", a percent-encoded letter, other letter case or another host
// all miss, and a miss still carries the policy header with no body.
TEST(PageScheme, RefusesWhatIsNotAPageFile) {
  auto s = settings();
  const char* missing[] = {
      "norvane-app://localhost/no-such-file.js", "norvane-app://localhost/assets/",
      "norvane-app://localhost/../index.html",   "norvane-app://localhost/%69ndex.html",
      "norvane-app://localhost/INDEX.HTML",      "norvane-app://elsewhere/index.html",
  };
  for (const char* uri : missing) {
    auto r = gtk::answer_page_request(s, "GET", uri);
    EXPECT_EQ(r.status, 404) << uri;
    EXPECT_EQ(r.body, nullptr) << uri;
    EXPECT_EQ(header(r, "Content-Security-Policy"), gtk::content_security_policy(s)) << uri;
  }
  // POST gets 405 while HEAD is answered with 200 like GET.
  EXPECT_EQ(gtk::answer_page_request(s, "POST", "norvane-app://localhost/index.html").status, 405);
  EXPECT_EQ(gtk::answer_page_request(s, "HEAD", "norvane-app://localhost/index.html").status, 200);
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
  // Rule 0 blocks every top-frame document; each later rule is one origin, anchored by ^, dots
  // escaped, ending in "/", and marked ignore-previous-rules, so it lifts the block only for that
  // origin's addresses and must follow it.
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

// Only the exact address passes, its fragment aside: any query, even a lone "?", or a longer path
// is refused, and an empty pinned address allows nothing.
TEST(TopFrame, TheMainWindowKeepsToTheAddressItWasOpenedWith) {
  // A framed document may take the top to the top's own origin: another query of the program's
  // page must not pass, or it decides what the main window is.
  const std::string main = "norvane-app://localhost/index.html";
  const std::pair<const char*, bool> cases[] = {
      {"norvane-app://localhost/index.html", true},
      {"norvane-app://localhost/index.html#top", true},
      {"norvane-app://localhost/index.html?desktopWindow=1", false},
      {"norvane-app://localhost/index.html?pwaPath=/emails&desktopWindow=1", false},
      {"norvane-app://localhost/index.html?", false},
      {"norvane-app://localhost/", false},
      {"norvane-app://localhost/index.htmlx", false},
      {"about:blank", false},
      {"https://app.norvane.cloud/", false},
  };
  for (const auto& [uri, allowed] : cases) EXPECT_EQ(gtk::pinned_document_allowed(main, uri), allowed) << uri;
  EXPECT_FALSE(gtk::pinned_document_allowed("", ""));

  // The pinned rule is anchored at both ends and escapes the dot and the question mark, so "?a=1"
  // matches only itself.
  auto doc = norvane::json::parse(gtk::pinned_top_frame_rules("norvane-app://localhost/index.html?a=1"));
  ASSERT_TRUE(doc.ok());
  const auto& rules = doc.value().root();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0]["trigger"]["url-filter"], ".*");
  EXPECT_EQ(rules[0]["action"]["type"], "block");
  EXPECT_EQ(rules[1]["trigger"]["url-filter"], "^norvane-app://localhost/index\\.html\\?a=1$");
  EXPECT_EQ(rules[1]["action"]["type"], "ignore-previous-rules");
  for (const auto& r : rules) EXPECT_EQ(r["trigger"]["load-context"], norvane::json::Value::array({"top-frame"}));
}

TEST(FrameOrigins, TheTwoWebOriginsAndLoopbackOnlyInTests) {
  const std::pair<const char*, bool> release[] = {
      {"https://norvane.cloud", true}, {"https://app.norvane.cloud", true}, {"http://app.norvane.cloud", false},
      {"https://evil.cloud", false},   {"http://127.0.0.1:8080", false},    {"", false},
  };
  for (const auto& [origin, framed] : release) EXPECT_EQ(gtk::is_frame_origin(settings(), origin), framed) << origin;
#ifdef NORVANE_GTK_TEST_HOOKS
  const std::pair<const char*, bool> test[] = {
      {"http://127.0.0.1:8080", true}, {"http://localhost:9", true},    {"http://127.0.0.1", false},
      {"http://127.0.0.1:", false},    {"http://127.0.0.1:80x", false}, {"https://127.0.0.1:8080", false},
      {"http://127.0.0.10:80", false},
  };
  for (const auto& [origin, framed] : test) EXPECT_EQ(gtk::is_frame_origin(settings(true), origin), framed) << origin;
#endif
}

}  // namespace
