// The updater against a loopback https feed (test certificate authority) offering packages that
// Debian's minisign signed with a test key.
#include "norvane/update/native_updater.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "feed_server.hpp"
#include "norvane/core/json.hpp"
#include "norvane/testing/fresh_dir.hpp"
#include "tools.hpp"

namespace norvane::update {
namespace {

namespace fs = std::filesystem;
using norvane::testing::fresh_dir;
using norvane::testing::run_tool;
using shell::DownloadEvent;

// ASSERT macros return void and cannot be used in make(), which returns a pointer; this records
// the failure and returns nullptr, which callers then check with ASSERT_TRUE(u).
#define ASSERT_TRUE_OR_NULL(c) \
  if (!(c)) {                  \
    ADD_FAILURE() << #c;       \
    return nullptr;            \
  }

// Collects what one install attempt produced: the final result and every download event in arrival
// order.
struct Installed {
  Result<Unit, std::string> result = Unit{};
  std::vector<DownloadEvent> events;
};

class NativeUpdaterTest : public ::testing::Test {
 protected:
  // The installed program sits at install/bin with the old content and mode 0755; the site
  // directory is what the feed server serves, and stage is where packages are assembled before
  // tar.
  void SetUp() override {
    dir = fresh_dir("updater");
    fs::create_directories(dir / "install/bin");
    program = dir / "install/bin/norvane-drive";
    norvane::testing::write_file(program, "old program 0.1.9");
    fs::permissions(program, fs::perms(0755));
    site = dir / "site";
    fs::create_directories(site / "stage/bin");
    key = norvane::testing::make_key(dir, "test");
    server = std::make_unique<norvane::testing::FeedServer>(site);
    ASSERT_TRUE(server->ok());
    // Every test starts with a feed offering 0.2.0; tests that need another offer publish again,
    // which replaces latest.json.
    publish("0.2.0", "/norvane-drive-0.2.0.tar.gz");
  }

  // Tests compare the installed program byte for byte against this, so it must be built the same
  // way each time.
  static std::string new_program(const std::string& version) {
    return norvane::testing::elf_program("new program " + version);
  }

  // Packs `program` (by default a program of this machine that tells `version`) as
  // bin/norvane-drive, signs it with the trusted comment `comment` (by default the one of
  // `version` for this platform; empty: minisign's own) and writes the feed offering `version` at
  // `path` (the package file is the path without a behaviour prefix).
  void publish(const std::string& version, const std::string& path, std::optional<std::string> program = {},
               std::optional<std::string> comment = {}) {
    // For "/chunked/norvane-drive-0.2.0.tar.gz" this gives "norvane-drive-0.2.0.tar.gz": the
    // prefix only appears in the URL while the same file in site is served.
    std::string file = path.substr(path.rfind('/') + 1);
    norvane::testing::write_file(site / "stage/bin/norvane-drive", program.value_or(new_program(version)));
    ASSERT_TRUE(
        run_tool({"tar", "-C", (site / "stage").string(), "-czf", (site / file).string(), "bin/norvane-drive"}));
    // The package is signed in the prehashed form (legacy false).
    auto sig = norvane::testing::sign(key, site / file, false, comment.value_or(release_comment(version)));
    // The feed offers the version only for current_platform(), with the package URL and the full
    // signature text; writing latest.json replaces any earlier offer.
    json::Value feed = {
        {"version", version},
        {"notes", "Corrections"},
        {"platforms",
         {{current_platform(), {{"url", server->url(path)}, {"signature", norvane::testing::read_file(sig)}}}}}};
    norvane::testing::write_file(site / "latest.json", feed.dump());
  }

  // The default cap is 64 << 20, i.e. 67,108,864 bytes; feed_path lets a test reach the server
  // through a behaviour prefix.
  std::shared_ptr<NativeUpdater> make(uint64_t cap = 64 << 20, const std::string& feed_path = "/latest.json") {
    UpdaterSettings s;
    s.feed_url = server->url(feed_path);
    // The key is given in its built-in base64 form, produced the same way the minisign test does.
    ASSERT_TRUE_OR_NULL(run_tool({"sh", "-c", "base64 -w0 test.pub > test.pub.b64"}, dir));
    s.public_key_base64 = norvane::testing::read_file(dir / "test.pub.b64");
    // The current version matches the old program's content, so 0.2.0 is newer and anything up to
    // 0.1.9 is not.
    s.current_version = "0.1.9";
    s.program = program;
    // The updater must trust the server's test certificate authority for the loopback https
    // connections to succeed.
    s.ca_file = server->ca_file();
    s.max_package_bytes = cap;
    auto u = NativeUpdater::create(s);
    EXPECT_TRUE(u.ok()) << (u.ok() ? "" : u.error());
    return u.ok() ? u.value() : nullptr;
  }

  // Turns the callback API into a blocking call: the promise is filled by the callback and get()
  // waits for it, so the reference capture stays valid.
  static Result<std::optional<shell::UpdateOffer>, std::string> check(shell::Updater& u) {
    std::promise<Result<std::optional<shell::UpdateOffer>, std::string>> p;
    u.check([&p](auto r) { p.set_value(std::move(r)); });
    return p.get_future().get();
  }

  // Both callbacks share the event vector; the finish callback copies it into the result, so every
  // event that arrived before completion is returned.
  static Installed install(shell::Updater& u, const std::string& version) {
    std::promise<Installed> p;
    auto events = std::make_shared<std::vector<DownloadEvent>>();
    u.download_and_install(
        version, [events](const DownloadEvent& e) { events->push_back(e); },
        [&p, events](Result<Unit, std::string> r) {
          p.set_value(Installed{std::move(r), *events});
        });
    return p.get_future().get();
  }

  // rfind with position 0 is a prefix test: any file in the program's directory starting with this
  // name counts as a leftover staging file.
  bool staging_left() const {
    for (const auto& e : fs::directory_iterator(program.parent_path()))
      if (e.path().filename().string().rfind(".norvane-drive-update-", 0) == 0) return true;
    return false;
  }

  fs::path dir, program, site;
  norvane::testing::MinisignKey key;
  std::unique_ptr<norvane::testing::FeedServer> server;
};

TEST_F(NativeUpdaterTest, ANewerVersionIsOfferedDownloadedVerifiedAndSwappedIn) {
  auto u = make();
  ASSERT_TRUE(u);
  auto offer = check(*u);
  ASSERT_TRUE(offer.ok()) << offer.error();
  ASSERT_TRUE(offer.value());
  EXPECT_EQ(offer.value()->version, "0.2.0");
  EXPECT_EQ(offer.value()->current_version, "0.1.9");
  EXPECT_EQ(offer.value()->notes.value_or(""), "Corrections");

  // Installing swaps the program file; the checks below require the new content, mode 0755 kept
  // and no staging file left.
  auto done = install(*u, "0.2.0");
  ASSERT_TRUE(done.result.ok()) << done.result.error();
  EXPECT_EQ(norvane::testing::read_file(program), new_program("0.2.0"));
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(staging_left());

  // At least three events means Started, one or more Progress and Finished; the Progress chunk
  // lengths must add up to the package's size on disk.
  ASSERT_GE(done.events.size(), 3u);
  EXPECT_EQ(done.events.front().kind, DownloadEvent::Kind::Started);
  EXPECT_EQ(done.events.back().kind, DownloadEvent::Kind::Finished);
  uint64_t sum = 0;
  for (size_t i = 1; i + 1 < done.events.size(); ++i) {
    EXPECT_EQ(done.events[i].kind, DownloadEvent::Kind::Progress);
    sum += done.events[i].chunk_length;
  }
  EXPECT_EQ(done.events.front().content_length.value_or(0), fs::file_size(site / "norvane-drive-0.2.0.tar.gz"));
  EXPECT_EQ(sum, fs::file_size(site / "norvane-drive-0.2.0.tar.gz"));
}

// Each version here is not above 0.1.9: build metadata does not count, a pre-release ranks below
// its release, and the others are lower numbers.
TEST_F(NativeUpdaterTest, AnEqualOrOlderVersionIsNeverOffered) {
  auto u = make();
  ASSERT_TRUE(u);
  for (const char* version : {"0.1.9", "0.1.9+build.2", "0.1.9-rc.1", "0.1.8", "0.0.99"}) {
    publish(version, "/p.tar.gz");
    auto offer = check(*u);
    ASSERT_TRUE(offer.ok()) << offer.error();
    EXPECT_FALSE(offer.value()) << version;
    // Nothing offered: nothing may be installed under that name either.
    auto done = install(*u, version);
    ASSERT_FALSE(done.result.ok());
    EXPECT_EQ(done.result.error(),
              "La version " + std::string(version) + " n'est pas celle que propose le flux de mise à jour.");
  }
  // None of the refused installs may have touched the program.
  EXPECT_EQ(norvane::testing::read_file(program), "old program 0.1.9");
}

TEST_F(NativeUpdaterTest, ATamperedPackageIsRefusedAndTheInstallationIsUnchanged) {
  auto u = make();
  ASSERT_TRUE(u);
  ASSERT_TRUE(check(*u).ok());
  // The package is altered after the check, so the offer and its signature come from the feed
  // while the served bytes no longer match them.
  std::string bytes = norvane::testing::read_file(site / "norvane-drive-0.2.0.tar.gz");
  // XOR with 0x20 flips one bit of the middle byte.
  bytes[bytes.size() / 2] ^= 0x20;
  norvane::testing::write_file(site / "norvane-drive-0.2.0.tar.gz", bytes);
  auto done = install(*u, "0.2.0");
  ASSERT_FALSE(done.result.ok());
  // The minisign refusal is reported after a prefix naming the update's signature.
  EXPECT_EQ(done.result.error(), "Signature de la mise à jour invalide : le paquet ne correspond pas à sa signature");
  EXPECT_EQ(norvane::testing::read_file(program), "old program 0.1.9");
  EXPECT_FALSE(staging_left());
}

// Giving the directory to another owner needs the privilege to change ownership; the ASSERT_EQ
// fails the test where it is lacking.
TEST_F(NativeUpdaterTest, AnInstallationOfAnotherOwnerFailsBeforeAnyDownload) {
  auto u = make();
  ASSERT_TRUE(u);
  ASSERT_TRUE(check(*u).ok());
  ASSERT_EQ(::chown(program.parent_path().c_str(), 4242, 4242), 0);
  auto done = install(*u, "0.2.0");
  // Ownership is given back right after the install call, before any assertion that could end the
  // test early, so the directory can still be cleaned up.
  ASSERT_EQ(::chown(program.parent_path().c_str(), ::geteuid(), ::getegid()), 0);
  ASSERT_FALSE(done.result.ok());
  EXPECT_EQ(done.result.error(), "Norvane Desktop est installé dans un dossier que vous ne pouvez pas modifier (" +
                                     program.parent_path().string() +
                                     ") : mettez-le à jour avec le gestionnaire de paquets de votre système.");
  EXPECT_TRUE(done.events.empty());
  // Only the check's feed request reached the server: the refusal happened before the package was
  // requested.
  EXPECT_EQ(server->requests(), std::vector<std::string>{"/latest.json"});
  EXPECT_EQ(norvane::testing::read_file(program), "old program 0.1.9");
}

TEST_F(NativeUpdaterTest, UnknownLengthAndTheSizeCap) {
  // The /chunked prefix serves the same package without a length, so Started carries no
  // content_length while the install still succeeds.
  publish("0.2.0", "/chunked/norvane-drive-0.2.0.tar.gz");
  auto u = make();
  ASSERT_TRUE(u);
  ASSERT_TRUE(check(*u).ok());
  auto done = install(*u, "0.2.0");
  ASSERT_TRUE(done.result.ok()) << done.result.error();
  EXPECT_FALSE(done.events.front().content_length.has_value());

  // The first install replaced the program, so the old content is written back to give the capped
  // attempt the same starting state.
  norvane::testing::write_file(program, "old program 0.1.9");
  // A cap of 100 bytes is below the package size, so the download must be refused with the cap in
  // the message.
  auto small = make(100);
  ASSERT_TRUE(small);
  ASSERT_TRUE(check(*small).ok());
  auto refused = install(*small, "0.2.0");
  ASSERT_FALSE(refused.result.ok());
  EXPECT_EQ(refused.result.error(), "Le paquet de mise à jour dépasse la taille permise (100 octets).");
  EXPECT_EQ(norvane::testing::read_file(program), "old program 0.1.9");
  EXPECT_FALSE(staging_left());
}

// The server has logged a request for `path` (the request is under way, its answer held).
void wait_for_request(const norvane::testing::FeedServer& server, const std::string& path) {
  // Polls the server's request log every 20 ms with no time limit and returns once the path has
  // been seen.
  for (;;) {
    auto seen = server.requests();
    if (std::find(seen.begin(), seen.end(), path) != seen.end()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_F(NativeUpdaterTest, ChecksOverlapAndInstallationsRunOneAtATime) {
  // Under the /hold prefix the answer waits until a matching .release file is written next to the
  // served file.
  publish("0.2.0", "/hold/norvane-drive-0.2.0.tar.gz");
  auto u = make(64 << 20, "/hold/latest.json");
  ASSERT_TRUE(u);
  // Two checks at once (the silent one at start-up and the preferences panel's): each is answered.
  std::promise<Result<std::optional<shell::UpdateOffer>, std::string>> first_check, second_check;
  u->check([&first_check](auto r) { first_check.set_value(std::move(r)); });
  // Waiting until the first request reached the server makes sure the second check starts while
  // the first is still unanswered.
  wait_for_request(*server, "/hold/latest.json");
  u->check([&second_check](auto r) { second_check.set_value(std::move(r)); });
  // This lets the held feed answer go; both checks must then be answered with the same offer.
  norvane::testing::write_file(site / "latest.json.release", "");
  for (auto* p : {&first_check, &second_check}) {
    auto offer = p->get_future().get();
    ASSERT_TRUE(offer.ok()) << offer.error();
    ASSERT_TRUE(offer.value());
    EXPECT_EQ(offer.value()->version, "0.2.0");
  }

  std::promise<Result<Unit, std::string>> first;
  std::promise<void> started;
  u->download_and_install(
      "0.2.0",
      [&started, once = std::make_shared<bool>(false)](const DownloadEvent& e) {
        if (e.kind == DownloadEvent::Kind::Started && !*once) {
          *once = true;
          started.set_value();
        }
      },
      [&first](Result<Unit, std::string> r) { first.set_value(std::move(r)); });
  // From here the first install has started downloading and is held by the server, so it is still
  // running.
  started.get_future().wait();

  // A check during an install must still be answered; only a second install is refused.
  auto during = check(*u);
  ASSERT_TRUE(during.ok()) << "a check while an installation runs: " << during.error();
  EXPECT_EQ(during.value()->version, "0.2.0");
  // The second install is refused before any download, so it reports no events.
  auto second_install = install(*u, "0.2.0");
  ASSERT_FALSE(second_install.result.ok());
  EXPECT_EQ(second_install.result.error(), "Une installation de mise à jour est déjà en cours.");
  EXPECT_TRUE(second_install.events.empty());

  // Letting the held package go lets the first install finish and swap in the program.
  norvane::testing::write_file(site / "norvane-drive-0.2.0.tar.gz.release", "");
  auto r = first.get_future().get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(norvane::testing::read_file(program), new_program("0.2.0"));
  // The new package is published without the /hold prefix, so it is not held; installing it shows
  // the updater accepts an install again once the first one ended.
  publish("0.3.0", "/norvane-drive-0.3.0.tar.gz");
  ASSERT_TRUE(check(*u).ok());
  auto again = install(*u, "0.3.0");
  EXPECT_TRUE(again.result.ok()) << "free again once the installation ended: " << again.result.error();
}

// A genuine signature of our key binds its package to one release of one platform: a feed cannot
// offer it under another version (a rollback) or for another platform.
TEST_F(NativeUpdaterTest, TheSignatureMustCoverTheOfferedVersionForThisPlatform) {
  const std::string platform = current_platform();
  // The other platform is whichever of the two Linux names this machine is not.
  const std::string other = platform == "linux-x86_64" ? "linux-aarch64" : "linux-x86_64";
  // Every refusal must end by naming the comment the offer would need: this exact name, version
  // and platform.
  const std::string expected = " » et non « norvane-drive 9.9.9 " + platform + " »";
  struct Case {
    std::string comment;  // signed with the package
    std::string covers;   // as the refusal shows it
  };
  // Each comment differs from the needed one in one way: an older version, the other platform, the
  // platform missing, a trailing space, or no custom comment at all.
  const Case cases[] = {
      {"norvane-drive 0.1.5 " + platform, "norvane-drive 0.1.5 " + platform},  // an older release
      {"norvane-drive 9.9.9 " + other, "norvane-drive 9.9.9 " + other},        // the other platform's
      {"norvane-drive 9.9.9", "norvane-drive 9.9.9"},
      {"norvane-drive 9.9.9 " + platform + " ", "norvane-drive 9.9.9 " + platform + " "},
      {"", "timestamp:"},  // minisign's default "timestamp:…\tfile:…", shown without its tab
  };
  auto u = make();
  ASSERT_TRUE(u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    publish("9.9.9", "/norvane-drive-9.9.9.tar.gz", std::nullopt, c.comment);
    // Counting requests before the check lets the test show afterwards that only the feed was
    // requested in this round.
    const size_t before = server->requests().size();
    auto offer = check(*u);
    ASSERT_FALSE(offer.ok());
    const std::string prefix = "Signature de la mise à jour invalide : elle couvre « " + c.covers;
    // rfind with position 0 tests that the error starts with the prefix.
    EXPECT_EQ(offer.error().rfind(prefix, 0), 0u) << offer.error();
    EXPECT_EQ(offer.error().substr(offer.error().size() - expected.size()), expected) << offer.error();
    EXPECT_EQ(offer.error().find('\t'), std::string::npos);
    auto done = install(*u, "9.9.9");
    ASSERT_FALSE(done.result.ok());
    // The refused check leaves no offer, so installing the same version is refused as not offered.
    EXPECT_EQ(done.result.error(), "La version 9.9.9 n'est pas celle que propose le flux de mise à jour.");
    auto seen = server->requests();
    EXPECT_EQ(std::vector<std::string>(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end()),
              std::vector<std::string>{"/latest.json"})
        << "nothing downloaded beyond the feed";
  }
  EXPECT_EQ(norvane::testing::read_file(program), "old program 0.1.9");
  EXPECT_FALSE(staging_left());

  // Publishing again with the release's own comment is accepted, showing the earlier refusals came
  // only from the signed comment.
  publish("9.9.9", "/norvane-drive-9.9.9.tar.gz");
  EXPECT_TRUE(check(*u).ok()) << "the same feed with the release's own comment is offered";
}

TEST_F(NativeUpdaterTest, AProgramThatCannotStartHereIsNeverSwappedIn) {
  struct Case {
    std::string program;
    std::string refusal;
  };
  // The machine name is the one the refusal for a foreign program is expected to show.
  const std::string here = current_platform() == "linux-x86_64" ? "x86_64" : "aarch64";
  const Case cases[] = {
      {"", "le programme de l'archive est vide"},
      {"#!/bin/sh\nexec true\n", "le programme de l'archive n'est pas un exécutable ELF"},
      {"\x7f"
       "ELF",
       "le programme de l'archive n'est pas un exécutable ELF"},  // a header cut short
      {norvane::testing::elf_program("arm", norvane::testing::kOtherMachine),
       "le programme de l'archive n'est pas fait pour cette machine (" + here + ")"},
  };
  auto u = make();
  ASSERT_TRUE(u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    // The signature is genuine for whatever program is packed, so the check passes and the program
    // is refused only at install time.
    publish("0.2.0", "/norvane-drive-0.2.0.tar.gz", c.program);
    ASSERT_TRUE(check(*u).ok());
    auto done = install(*u, "0.2.0");
    ASSERT_FALSE(done.result.ok());
    EXPECT_EQ(done.result.error(), "Paquet de mise à jour invalide : " + c.refusal);
    EXPECT_EQ(norvane::testing::read_file(program), "old program 0.1.9");
    EXPECT_FALSE(staging_left());
  }
}

// Every hop of the feed and of the package is https, loopback included: a redirect to plain http
// is refused before anything is asked of the plain server.
TEST_F(NativeUpdaterTest, RedirectsToPlainHttpAreRefused) {
  // The /to-http prefix makes the feed answer with a redirect to plain http; the check must fail
  // with the unreachable-feed prefix and a refused redirect.
  auto from_feed = make(64 << 20, "/to-http/latest.json");
  ASSERT_TRUE(from_feed);
  auto offer = check(*from_feed);
  ASSERT_FALSE(offer.ok()) << "a feed read over plain http was trusted";
  EXPECT_EQ(offer.error().rfind("Flux de mise à jour injoignable : ", 0), 0u) << offer.error();
  EXPECT_NE(offer.error().find("redirect refused"), std::string::npos) << offer.error();

  // The package URL redirects to plain http while the feed itself is fetched over https.
  publish("0.2.0", "/to-http/norvane-drive-0.2.0.tar.gz");
  auto u = make();
  ASSERT_TRUE(u);
  ASSERT_TRUE(check(*u).ok());
  auto done = install(*u, "0.2.0");
  ASSERT_FALSE(done.result.ok()) << "a package fetched over plain http was installed";
  EXPECT_EQ(done.result.error().rfind("Téléchargement de la mise à jour impossible : ", 0), 0u) << done.result.error();
  EXPECT_NE(done.result.error().find("redirect refused"), std::string::npos) << done.result.error();
  EXPECT_EQ(norvane::testing::read_file(program), "old program 0.1.9");
  EXPECT_FALSE(staging_left());
  // No logged request may start with "http ", i.e. the plain server received nothing.
  for (const auto& r : server->requests()) EXPECT_NE(r.rfind("http ", 0), 0u) << "plain http request " << r;
}

// Each changed setting alone makes create fail: a plain http feed even on loopback, key text that
// does not decode to a key, a version without its patch number, and a relative program path.
TEST(NativeUpdaterSettings, SettingsThatCannotWorkAreRefused) {
  UpdaterSettings good;
  good.feed_url = "https://app.norvane.cloud/desktop-downloads/latest.json";
  good.public_key_base64 =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgREVBMEVDOEVDMUU4RjA5RApSV1NkOE9qQmp1eWczb3RVYzhaOUtoVFBy"
      "Lzh0Q09QejRqMDU3SEFHeS9qZGN5aVowS0YxQzZmUAo=";
  good.current_version = "0.1.9";
  good.program = "/opt/norvane/bin/norvane-drive";
  EXPECT_TRUE(NativeUpdater::create(good).ok());
  // Copies the valid settings, applies one change and reports whether create accepted them.
  auto with = [&](auto change) {
    UpdaterSettings s = good;
    change(s);
    return NativeUpdater::create(s).ok();
  };
  EXPECT_FALSE(with([](UpdaterSettings& s) { s.feed_url = "http://app.norvane.cloud/latest.json"; }));
  EXPECT_FALSE(with([](UpdaterSettings& s) { s.feed_url = "http://127.0.0.1:1/latest.json"; }));
  EXPECT_FALSE(with([](UpdaterSettings& s) { s.public_key_base64 = "bm90IGEga2V5"; }));
  EXPECT_FALSE(with([](UpdaterSettings& s) { s.current_version = "0.1"; }));
  EXPECT_FALSE(with([](UpdaterSettings& s) { s.program = "norvane-drive"; }));
}

TEST(NativeUpdaterSettings, TheBuiltInFeedIsTheWebApplicationsHost) {
  auto s = built_in_settings("0.1.9");
  ASSERT_TRUE(s.ok()) << s.error();
  // When the environment variable is set the feed URL is not checked, since that variable can
  // supply a different feed.
  if (std::getenv("NORVANE_TEST_UPDATE_FEED") == nullptr) {
    const std::string path = "/desktop-downloads/latest.json";
    EXPECT_EQ(s->feed_url.rfind("https://", 0), 0u) << s->feed_url;
    EXPECT_EQ(s->feed_url.substr(s->feed_url.size() - path.size()), path);
  }
  // The built-in key must be 152 base64 characters long, and the settings as a whole must be
  // accepted by create.
  EXPECT_EQ(s->public_key_base64.size(), 152u);
  EXPECT_TRUE(NativeUpdater::create(s.value()).ok());
}

}  // namespace
}  // namespace norvane::update
