// The updater against a loopback https feed (test certificate authority) offering packages that
// Debian's minisign signed with a test key.
#include "norvane/update/native_updater.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "feed_server.hpp"
#include "norvane/core/json.hpp"
#include "support/fresh_dir.hpp"
#include "tools.hpp"

namespace norvane::update {
namespace {

namespace fs = std::filesystem;
using norvane::testing::fresh_dir;
using norvane::testing::read_text;
using norvane::testing::run_tool;
using norvane::testing::write_text;
using shell::DownloadEvent;

#define ASSERT_TRUE_OR_NULL(c) \
  if (!(c)) {                  \
    ADD_FAILURE() << #c;       \
    return nullptr;            \
  }

struct Installed {
  Result<Unit, std::string> result = Unit{};
  std::vector<DownloadEvent> events;
};

class NativeUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fresh_dir("updater");
    fs::create_directories(dir / "install/bin");
    program = dir / "install/bin/norvane-drive";
    write_text(program, "old program 0.1.9");
    fs::permissions(program, fs::perms(0755));
    site = dir / "site";
    fs::create_directories(site / "stage/bin");
    key = norvane::testing::make_key(dir, "test");
    server = std::make_unique<norvane::testing::FeedServer>(site);
    ASSERT_TRUE(server->ok());
    publish("0.2.0", "/norvane-drive-0.2.0.tar.gz");
  }

  // Packs `program_text` as bin/norvane-drive, signs it and writes the feed offering `version`
  // at `path` (the package file is the path without a behaviour prefix).
  void publish(const std::string& version, const std::string& path, const std::string& text = "new program") {
    std::string file = path.substr(path.rfind('/') + 1);
    write_text(site / "stage/bin/norvane-drive", text + " " + version);
    ASSERT_TRUE(
        run_tool({"tar", "-C", (site / "stage").string(), "-czf", (site / file).string(), "bin/norvane-drive"}));
    auto sig = norvane::testing::sign(key, site / file, false);
    json::Value feed = {
        {"version", version},
        {"notes", "Corrections"},
        {"platforms", {{current_platform(), {{"url", server->url(path)}, {"signature", read_text(sig)}}}}}};
    write_text(site / "latest.json", feed.dump());
  }

  std::shared_ptr<NativeUpdater> make(uint64_t cap = 64 << 20) {
    UpdaterSettings s;
    s.feed_url = server->url("/latest.json");
    ASSERT_TRUE_OR_NULL(run_tool({"sh", "-c", "base64 -w0 test.pub > test.pub.b64"}, dir));
    s.public_key_base64 = read_text(dir / "test.pub.b64");
    s.current_version = "0.1.9";
    s.program = program;
    s.ca_file = server->ca_file();
    s.max_package_bytes = cap;
    auto u = NativeUpdater::create(s);
    EXPECT_TRUE(u.ok()) << (u.ok() ? "" : u.error());
    return u.ok() ? u.value() : nullptr;
  }

  static Result<std::optional<shell::UpdateOffer>, std::string> check(shell::Updater& u) {
    std::promise<Result<std::optional<shell::UpdateOffer>, std::string>> p;
    u.check([&p](auto r) { p.set_value(std::move(r)); });
    return p.get_future().get();
  }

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

  auto done = install(*u, "0.2.0");
  ASSERT_TRUE(done.result.ok()) << done.result.error();
  EXPECT_EQ(read_text(program), "new program 0.2.0");
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(staging_left());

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
  EXPECT_EQ(read_text(program), "old program 0.1.9");
}

TEST_F(NativeUpdaterTest, ATamperedPackageIsRefusedAndTheInstallationIsUnchanged) {
  auto u = make();
  ASSERT_TRUE(u);
  ASSERT_TRUE(check(*u).ok());
  std::string bytes = read_text(site / "norvane-drive-0.2.0.tar.gz");
  bytes[bytes.size() / 2] ^= 0x20;
  write_text(site / "norvane-drive-0.2.0.tar.gz", bytes);
  auto done = install(*u, "0.2.0");
  ASSERT_FALSE(done.result.ok());
  EXPECT_EQ(done.result.error(), "Signature de la mise à jour invalide : le paquet ne correspond pas à sa signature");
  EXPECT_EQ(read_text(program), "old program 0.1.9");
  EXPECT_FALSE(staging_left());
}

TEST_F(NativeUpdaterTest, AnInstallationOfAnotherOwnerFailsBeforeAnyDownload) {
  auto u = make();
  ASSERT_TRUE(u);
  ASSERT_TRUE(check(*u).ok());
  ASSERT_EQ(::chown(program.parent_path().c_str(), 4242, 4242), 0);
  auto done = install(*u, "0.2.0");
  ASSERT_EQ(::chown(program.parent_path().c_str(), ::geteuid(), ::getegid()), 0);
  ASSERT_FALSE(done.result.ok());
  EXPECT_EQ(done.result.error(), "Norvane Desktop est installé dans un dossier que vous ne pouvez pas modifier (" +
                                     program.parent_path().string() +
                                     ") : mettez-le à jour avec le gestionnaire de paquets de votre système.");
  EXPECT_TRUE(done.events.empty());
  EXPECT_EQ(server->requests(), std::vector<std::string>{"/latest.json"});
  EXPECT_EQ(read_text(program), "old program 0.1.9");
}

TEST_F(NativeUpdaterTest, UnknownLengthAndTheSizeCap) {
  publish("0.2.0", "/chunked/norvane-drive-0.2.0.tar.gz");
  auto u = make();
  ASSERT_TRUE(u);
  ASSERT_TRUE(check(*u).ok());
  auto done = install(*u, "0.2.0");
  ASSERT_TRUE(done.result.ok()) << done.result.error();
  EXPECT_FALSE(done.events.front().content_length.has_value());

  write_text(program, "old program 0.1.9");
  auto small = make(100);
  ASSERT_TRUE(small);
  ASSERT_TRUE(check(*small).ok());
  auto refused = install(*small, "0.2.0");
  ASSERT_FALSE(refused.result.ok());
  EXPECT_EQ(refused.result.error(), "Le paquet de mise à jour dépasse la taille permise (100 octets).");
  EXPECT_EQ(read_text(program), "old program 0.1.9");
  EXPECT_FALSE(staging_left());
}

TEST_F(NativeUpdaterTest, OneOperationAtATime) {
  publish("0.2.0", "/hold/norvane-drive-0.2.0.tar.gz");
  auto u = make();
  ASSERT_TRUE(u);
  ASSERT_TRUE(check(*u).ok());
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
  started.get_future().wait();

  const std::string busy = "Une recherche ou une installation de mise à jour est déjà en cours.";
  auto second_check = check(*u);
  ASSERT_FALSE(second_check.ok());
  EXPECT_EQ(second_check.error(), busy);
  auto second_install = install(*u, "0.2.0");
  ASSERT_FALSE(second_install.result.ok());
  EXPECT_EQ(second_install.result.error(), busy);

  write_text(site / "release", "");
  auto r = first.get_future().get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_text(program), "new program 0.2.0");
  EXPECT_TRUE(check(*u).ok()) << "free again once the install ended";
}

TEST(NativeUpdaterSettings, SettingsThatCannotWorkAreRefused) {
  UpdaterSettings good;
  good.feed_url = "https://app.norvane.cloud/desktop-downloads/latest.json";
  good.public_key_base64 =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgREVBMEVDOEVDMUU4RjA5RApSV1NkOE9qQmp1eWczb3RVYzhaOUtoVFBy"
      "Lzh0Q09QejRqMDU3SEFHeS9qZGN5aVowS0YxQzZmUAo=";
  good.current_version = "0.1.9";
  good.program = "/opt/norvane/bin/norvane-drive";
  EXPECT_TRUE(NativeUpdater::create(good).ok());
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
  if (std::getenv("NORVANE_TEST_UPDATE_FEED") == nullptr) {
    const std::string path = "/desktop-downloads/latest.json";
    EXPECT_EQ(s->feed_url.rfind("https://", 0), 0u) << s->feed_url;
    EXPECT_EQ(s->feed_url.substr(s->feed_url.size() - path.size()), path);
  }
  EXPECT_EQ(s->public_key_base64.size(), 152u);
  EXPECT_TRUE(NativeUpdater::create(s.value()).ok());
}

}  // namespace
}  // namespace norvane::update
