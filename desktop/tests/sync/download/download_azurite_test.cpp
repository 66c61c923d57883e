// The same downloads with the blobs in azurite, the real blob store's behaviour.
#include <gtest/gtest.h>

#include "download_fixture.hpp"

namespace norvane::download_test {
namespace {

// Runs every download of the fixture against azurite instead of the built-in blob endpoint. This
// SetUp replaces the base one, so start runs once and receives the shared azurite info.
class AzuriteDownload : public DownloadTest {
 protected:
  void SetUp() override {
    auto az = norvane::testing::shared_azurite();
    // Ends the test here, with azurite's error text, when no shared azurite instance can be had,
    // so nothing below runs against a half-built fixture.
    ASSERT_TRUE(az.ok()) << az.error();
    start(az.value());
  }
};

TEST_F(AzuriteDownload, FilesArriveVerifiedAndBrokenPromisesKeepThePreviousCopy) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The pattern differs from byte to byte, so a dropped, repeated or reordered chunk of the 3 MiB
  // + 17 bytes changes the SHA-256 compared below.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 9));
  struct File {
    std::string path, content;
  };
  for (const File& file : {File{"/plain.txt", "hello\n"}, File{"/Été 2024/rapport final.txt", "accents et espaces"},
                           File{"/empty.txt", ""}, File{"/deep/er/big.bin", big}}) {
    SCOPED_TRACE(file.path);
    auto node = seed(file.path, file.content, 3);
    auto out = download(node);
    ASSERT_EQ(out, sync::DownloadOutcome::downloaded()) << out.text;
    // The local key is the space folder "docs" followed by the server path, so "/plain.txt" lands
    // at root/docs/plain.txt.
    const std::string key = "docs" + file.path;
    EXPECT_TRUE(read_file(local(key)) == file.content);
    auto r = row(key);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->sha256, core::sha256_hex(file.content));
    EXPECT_EQ(r->etag, node.etag);
    EXPECT_EQ(r->version, 3);
  }
  EXPECT_FALSE(part_files_left());
  for (const auto& b : drive->requests(Route::DownloadUrl)) EXPECT_EQ(b.status, 200);

  // The tree promises another content than the store holds: the copy in place is kept.
  auto node = seed("/plain.txt", "hello again\n", 4);
  // Only the node's digest changes. The store still holds "hello again\n", so the check after the
  // download finds that digest and refuses to place the file.
  node.sha256 = core::sha256_hex("what the tree said");
  auto out = download(node);
  EXPECT_EQ(out.result, sync::DownloadResult::Failed);
  EXPECT_EQ(out.text, "empreinte SHA-256 invalide après téléchargement (attendu " + *node.sha256 + ", obtenu " +
                          core::sha256_hex("hello again\n") + ")");
  EXPECT_EQ(read_file(local("docs/plain.txt")), "hello\n");
  EXPECT_FALSE(part_files_left());
  EXPECT_EQ(row("docs/plain.txt")->sync_state, SyncState::Error);
  // No log line may contain "sig=", so no signed blob URL reaches the log, even on the failed
  // attempt.
  for (const auto& l : logs()) EXPECT_EQ(l.message.find("sig="), std::string::npos) << l.message;
}

}  // namespace
}  // namespace norvane::download_test
