// A first download on the wire: the link request with its bearer, the blob request without, a
// private temporary file in the staging folder flushed complete before the rename, and the whole
// row written.
#include <gtest/gtest.h>

#include "download_fixture.hpp"
#include "norvane/core/copy_proof.hpp"
#include "norvane/core/fs.hpp"

namespace norvane::download_test {
namespace {

const std::string kRemote = "newer remote content, longer than before\n";

TEST_F(DownloadTest, FirstDownloadWritesTheWholeRowInAFlushedPrivateTemporaryFile) {
  auto node = seed("/reports/q1 été.txt", kRemote, 7);
  node.etag = "\"etag-7\"";
  const std::string key = "docs/reports/q1 été.txt";
  const stdfs::path staging = sync::staging_folder(root, "docs");

  std::optional<stdfs::path> temp;
  std::optional<mode_t> temp_mode;
  std::string temp_content_at_flush;
  core::fs::ScopedFsFaults hook([&](core::fs::FsOp op, const stdfs::path& p) {
    if (op == core::fs::FsOp::Fsync && p.parent_path() == staging) {
      temp = p;
      struct stat st {};
      if (::lstat(p.c_str(), &st) == 0) temp_mode = st.st_mode & 07777;
      temp_content_at_flush = read_file(p);
    }
    return 0;
  });
  auto out = download(node);
  ASSERT_EQ(out, sync::DownloadOutcome::downloaded()) << out.text;
  ASSERT_TRUE(temp.has_value());
  EXPECT_TRUE(sync::is_staged_download_name(temp->filename().string())) << *temp;
  EXPECT_EQ(temp_mode, 0600u);
  EXPECT_EQ(temp_content_at_flush, kRemote);  // flushed before the rename, complete
  EXPECT_EQ(read_file(local(key)), kRemote);
  EXPECT_FALSE(stdfs::exists(*temp));

  auto placed = core::read_file_stamp(local(key));
  ASSERT_TRUE(placed.ok());
  ASSERT_TRUE(placed.value().device);
  auto r = row(key);
  ASSERT_TRUE(r.has_value());
  LocalFile want;
  want.local_path = key;
  want.space_id = "sp1";
  want.file_id = node.id;
  want.folder_id = "fold-1";
  want.sha256 = node.sha256;
  want.etag = "\"etag-7\"";
  want.version = 7;
  want.size_bytes = static_cast<int64_t>(kRemote.size());
  // The stamp of the file as it is in place (its birth time too, where the file system keeps
  // one): the rename moved its change time.
  core::record_stamp(want, placed.value());
  want.sync_state = SyncState::Idle;
  want.pin_state = PinState::Unpinned;
  want.updated_at = r->updated_at;
  EXPECT_EQ(*r, want);

  EXPECT_EQ(observer.record.current_file, key);
  auto l = logs();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].level, sync::SyncLogLevel::Info);
  EXPECT_EQ(l[0].message, "Téléchargé : " + key + " (v7)");
  // the link request carries the bearer and the file id; the blob request carries no bearer
  auto links = drive->requests(Route::DownloadUrl);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].body, R"({"file_id":")" + node.id + R"("})");
  EXPECT_EQ(links[0].header("authorization"), "Bearer " + token);
  for (const auto& b : drive->requests(Route::BlobGet)) EXPECT_FALSE(b.header("authorization").has_value());
}

}  // namespace
}  // namespace norvane::download_test
