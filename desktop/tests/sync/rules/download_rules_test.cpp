// When a remote file is fetched, skipped, adopted or kept as a conflict, against the fake Drive
// server: one table over the index row, the local copy and the node.
#include <gtest/gtest.h>

#include "download_fixture.hpp"
#include "norvane/core/fs.hpp"

namespace norvane::download_test {
namespace {

const std::string kSynced = "synchronised content\n";
const std::string kEdited = "edited here, never uploaded\n";
const std::string kRemote = "newer remote content, longer than before\n";
constexpr int64_t kSyncedMtime = 1690000000;

enum class Local { Absent, Synced, Edited, Touched };
enum class Content { Absent, Synced, Edited, Remote };

struct Case {
  const char* name;
  bool has_row;
  SyncState state;
  PinState pin;
  int64_t row_version;
  bool row_digest;
  Local local;
  int64_t node_version;
  bool remote_same;  // the server holds the synchronised content
  // expected
  sync::DownloadResult result;
  bool transfer;  // a blob was fetched
  Content content;
  std::optional<SyncState> state_after;  // unset: no row afterwards
  PinState pin_after;
  int64_t version_after;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

using R = sync::DownloadResult;
using S = SyncState;
using P = PinState;

const Case kCases[] = {
    // Up to date or not ours to touch: no request at all.
    {"same version and digest", true, S::Idle, P::Unpinned, 3, true, Local::Synced, 3, true, R::Skipped, false,
     Content::Synced, S::Idle, P::Unpinned, 3},
    {"same version, row without digest", true, S::Idle, P::Unpinned, 3, false, Local::Synced, 3, false, R::Skipped,
     false, Content::Synced, S::Idle, P::Unpinned, 3},
    {"row newer than the node", true, S::Idle, P::Unpinned, 5, true, Local::Synced, 4, false, R::Skipped, false,
     Content::Synced, S::Idle, P::Unpinned, 5},
    {"pending upload, newer remote", true, S::PendingUpload, P::Unpinned, 3, true, Local::Edited, 4, false, R::Skipped,
     false, Content::Edited, S::PendingUpload, P::Unpinned, 3},
    {"uploading, newer remote", true, S::Uploading, P::Unpinned, 3, true, Local::Edited, 4, false, R::Skipped, false,
     Content::Edited, S::Uploading, P::Unpinned, 3},
    {"conflict, newer remote", true, S::Conflict, P::Unpinned, 3, true, Local::Edited, 4, false, R::Skipped, false,
     Content::Edited, S::Conflict, P::Unpinned, 3},
    {"evicted, copy absent, newer remote", true, S::Idle, P::Evicted, 3, true, Local::Absent, 4, false, R::Skipped,
     false, Content::Absent, S::Idle, P::Evicted, 3},
    {"deleted here at the same version", true, S::Idle, P::Unpinned, 3, true, Local::Absent, 3, true, R::Skipped, false,
     Content::Absent, S::Idle, P::Unpinned, 3},
    {"pinned, deleted here at the same version", true, S::Idle, P::Pinned, 3, true, Local::Absent, 3, true, R::Skipped,
     false, Content::Absent, S::Idle, P::Pinned, 3},
    // Fetched.
    {"deleted here, newer remote", true, S::Idle, P::Unpinned, 3, true, Local::Absent, 4, false, R::Downloaded, true,
     Content::Remote, S::Idle, P::Unpinned, 4},
    {"asked back (pending download)", true, S::PendingDownload, P::Unpinned, 3, true, Local::Absent, 3, true,
     R::Downloaded, true, Content::Synced, S::Idle, P::Unpinned, 3},
    {"earlier download failed", true, S::Error, P::Unpinned, 0, false, Local::Absent, 2, false, R::Downloaded, true,
     Content::Remote, S::Idle, P::Unpinned, 2},
    {"clean copy, newer remote", true, S::Idle, P::Unpinned, 3, true, Local::Synced, 4, false, R::Downloaded, true,
     Content::Remote, S::Idle, P::Unpinned, 4},
    {"clean copy, same version, other digest", true, S::Idle, P::Unpinned, 3, true, Local::Synced, 3, false,
     R::Downloaded, true, Content::Remote, S::Idle, P::Unpinned, 3},
    {"evicted row with a clean copy", true, S::Idle, P::Evicted, 3, true, Local::Synced, 4, false, R::Downloaded, true,
     Content::Remote, S::Idle, P::Unpinned, 4},
    {"pinned stays pinned", true, S::Idle, P::Pinned, 3, true, Local::Synced, 4, false, R::Downloaded, true,
     Content::Remote, S::Idle, P::Pinned, 4},
    {"touched but same content (digest proves it)", true, S::Idle, P::Unpinned, 3, true, Local::Touched, 4, false,
     R::Downloaded, true, Content::Remote, S::Idle, P::Unpinned, 4},
    {"no row, no copy", false, S::Idle, P::Unpinned, 0, false, Local::Absent, 1, false, R::Downloaded, true,
     Content::Remote, S::Idle, P::Unpinned, 1},
    // A local copy holding something the server never received is kept.
    {"edited, not yet scanned, newer remote", true, S::Idle, P::Unpinned, 3, true, Local::Edited, 4, false, R::Conflict,
     false, Content::Edited, S::Conflict, P::Unpinned, 3},
    {"edited, row without digest", true, S::Idle, P::Unpinned, 3, false, Local::Edited, 4, false, R::Conflict, false,
     Content::Edited, S::Conflict, P::Unpinned, 3},
    {"evicted row, other file put back", true, S::Idle, P::Evicted, 3, true, Local::Edited, 4, false, R::Conflict,
     false, Content::Edited, S::Conflict, P::Evicted, 3},
    // First sync into a folder that already holds files.
    {"no row, identical file adopted", false, S::Idle, P::Unpinned, 0, false, Local::Synced, 6, true, R::Skipped, false,
     Content::Synced, S::Idle, P::Unpinned, 6},
    {"no row, different file kept", false, S::Idle, P::Unpinned, 0, false, Local::Edited, 6, false, R::Conflict, false,
     Content::Edited, S::Conflict, P::Unpinned, 6},
};

class DownloadRules : public DownloadTest, public ::testing::WithParamInterface<Case> {};

TEST_P(DownloadRules, Table) {
  const Case& c = GetParam();
  const std::string key = "docs/notes/a.txt";
  auto node = seed("/notes/a.txt", c.remote_same ? kSynced : kRemote, c.node_version);

  // The synchronised copy, then what happened to it locally since.
  write_bytes(local(key), kSynced);
  set_mtime(local(key), kSyncedMtime);
  LocalFile r = synced_row(key, node, c.row_version);
  r.sync_state = c.state;
  r.pin_state = c.pin;
  if (!c.row_digest) r.sha256.reset();
  if (c.has_row) {
    put_row(r);
  }

  switch (c.local) {
    case Local::Absent: stdfs::remove(local(key)); break;
    case Local::Synced: break;
    case Local::Edited:
      write_bytes(local(key), kEdited);
      set_mtime(local(key), kSyncedMtime + 10);
      break;
    case Local::Touched: set_mtime(local(key), kSyncedMtime + 100); break;
  }
  drive->clear_requests();

  auto out = download(node);
  EXPECT_EQ(out.result, c.result) << out.text;
  EXPECT_EQ(blob_requests(), c.transfer ? 1u : 0u);
  if (c.result == R::Skipped || c.result == R::Conflict) {
    EXPECT_EQ(link_requests(), 0u);
  }

  switch (c.content) {
    case Content::Absent: EXPECT_FALSE(stdfs::exists(local(key))); break;
    case Content::Synced: EXPECT_EQ(read_bytes(local(key)), kSynced); break;
    case Content::Edited: EXPECT_EQ(read_bytes(local(key)), kEdited); break;
    case Content::Remote: EXPECT_EQ(read_bytes(local(key)), kRemote); break;
  }
  EXPECT_FALSE(part_files_left());

  auto after = row(key);
  ASSERT_EQ(after.has_value(), c.state_after.has_value());
  if (!after) return;
  EXPECT_EQ(after->sync_state, *c.state_after);
  EXPECT_EQ(after->pin_state, c.pin_after);
  EXPECT_EQ(after->version, c.version_after);
  EXPECT_EQ(after->file_id, node.id);
  if (c.result == R::Conflict) {
    EXPECT_EQ(out.text, "Modification distante reçue alors que la copie locale a été modifiée; fichier local conservé");
    EXPECT_EQ(after->last_error, out.text);
    auto l = logs();
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.back().level, sync::SyncLogLevel::Warn);
    EXPECT_EQ(l.back().message, "Conflit téléchargement " + key + " : " + out.text);
    if (!c.has_row) {
      // describes the kept file on the node's base, so an edit uploads against the right version
      EXPECT_EQ(after->sha256, core::sha256_hex(kEdited));
      EXPECT_EQ(after->size_bytes, static_cast<int64_t>(kEdited.size()));
    } else {
      EXPECT_EQ(after->sha256, r.sha256);  // the edit's base is unchanged
    }
  } else if (c.result == R::Skipped && c.has_row) {
    EXPECT_EQ(*after, r);  // no effect at all
  } else {
    EXPECT_EQ(after->sha256, node.sha256);
    EXPECT_EQ(after->last_error, std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(Download, DownloadRules, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n;
  for (char ch : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
});

TEST_F(DownloadTest, SkippedFileSendsNothingAndLeavesProgressAlone) {
  auto node = seed("/a.txt", kSynced, 3);
  write_bytes(local("docs/a.txt"), kSynced);
  put_row(synced_row("docs/a.txt", node, 3));
  observer.record.current_file = "docs/earlier.txt";
  drive->clear_requests();
  EXPECT_EQ(download(node), sync::DownloadOutcome::skipped());
  EXPECT_TRUE(drive->requests().empty());
  EXPECT_EQ(observer.record.current_file, "docs/earlier.txt");
  EXPECT_TRUE(logs().empty());
}

TEST_F(DownloadTest, FirstDownloadWritesTheWholeRowInAFlushedPrivateTemporaryFile) {
  auto node = seed("/reports/q1 été.txt", kRemote, 7);
  node.etag = "\"etag-7\"";
  const std::string key = "docs/reports/q1 été.txt";
  const stdfs::path temp = local("docs/reports/q1 été.txt.nv.part");
  EXPECT_EQ(sync::temporary_download_path(local(key)), temp);

  std::optional<mode_t> temp_mode;
  std::string temp_content_at_flush;
  core::fs::ScopedFsFaults hook([&](core::fs::FsOp op, const stdfs::path& p) {
    if (op == core::fs::FsOp::Fsync && p == temp) {
      struct stat st {};
      if (::lstat(p.c_str(), &st) == 0) temp_mode = st.st_mode & 07777;
      temp_content_at_flush = read_bytes(p);
    }
    return 0;
  });
  auto out = download(node);
  ASSERT_EQ(out, sync::DownloadOutcome::downloaded()) << out.text;
  EXPECT_EQ(temp_mode, 0600u);
  EXPECT_EQ(temp_content_at_flush, kRemote);  // flushed before the rename, complete
  EXPECT_EQ(read_bytes(local(key)), kRemote);
  EXPECT_FALSE(stdfs::exists(temp));

  struct stat st {};
  ASSERT_EQ(::stat(local(key).c_str(), &st), 0);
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
  want.mtime = st.st_mtim.tv_sec;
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

TEST_F(DownloadTest, EmptyRemoteFileNeedsNoSizeCheck) {
  auto node = seed("/empty.txt", "");
  ASSERT_EQ(node.size_bytes, 0);
  EXPECT_EQ(download(node), sync::DownloadOutcome::downloaded());
  EXPECT_TRUE(stdfs::is_regular_file(local("docs/empty.txt")));
  EXPECT_EQ(stdfs::file_size(local("docs/empty.txt")), 0u);
}

TEST_F(DownloadTest, PathThatLeavesTheSpaceWritesNothing) {
  auto node = seed("/a.txt", "x");
  for (const std::string bad : {"/../etc/passwd", "/a/../../b", "", "/./"}) {
    node.path = bad;
    auto out = download(node);
    EXPECT_EQ(out, sync::DownloadOutcome::failed("chemin distant invalide : " + bad));
  }
  // the space folder comes from the server too
  auto c = ctx();
  node.path = "/a.txt";
  EXPECT_EQ(sync::download_remote_file(c, "..", node).text, "chemin distant invalide : /a.txt");
  EXPECT_TRUE(core::page_local_files(*db, -1, 0).value().empty());
  EXPECT_TRUE(logs().empty());
  EXPECT_TRUE(drive->requests(Route::DownloadUrl).empty());
}

// The local copy changes while the blob is on its way: whatever is there then is kept.
TEST_F(DownloadTest, CopyChangedDuringTheTransferIsKept) {
  struct During {
    const char* name;
    bool copy_before;
    bool has_row;
  };
  for (const During d : {During{"edited", true, true}, During{"created where nothing was", false, false},
                         During{"created where the user asked a file back", false, true}}) {
    SCOPED_TRACE(d.name);
    const std::string key = std::string("docs/during-") + (d.copy_before ? "e" : "c") + (d.has_row ? "r" : "") + ".txt";
    auto node = seed("/" + key.substr(5), kRemote, 4);
    if (d.copy_before) {
      write_bytes(local(key), kSynced);
      set_mtime(local(key), kSyncedMtime);
    }
    if (d.has_row) {
      if (!d.copy_before) write_bytes(local(key), kSynced);
      LocalFile r = synced_row(key, node, 3);
      if (!d.copy_before) {
        stdfs::remove(local(key));
        r.sync_state = SyncState::PendingDownload;
      }
      put_row(r);
    }
    const stdfs::path temp = sync::temporary_download_path(local(key));
    core::fs::ScopedFsFaults hook([&](core::fs::FsOp op, const stdfs::path& p) {
      if (op == core::fs::FsOp::Fsync && p == temp) write_bytes(local(key), kEdited);
      return 0;
    });
    auto out = download(node);
    EXPECT_EQ(out, sync::DownloadOutcome::conflict());
    EXPECT_EQ(read_bytes(local(key)), kEdited);
    EXPECT_FALSE(stdfs::exists(temp));
    auto r = row(key);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->sync_state, SyncState::Conflict);
    EXPECT_EQ(r->last_error, out.text);
    EXPECT_EQ(r->file_id, node.id);
  }
}

TEST(DownloadOutcomeCounting, ConflictCountsAsAFailedFile) {
  sync::PullProgress p;
  sync::count_download_outcome(p, sync::DownloadOutcome::downloaded());
  sync::count_download_outcome(p, sync::DownloadOutcome::skipped());
  sync::count_download_outcome(p, sync::DownloadOutcome::conflict());
  EXPECT_EQ(p.processed_files, 3u);
  EXPECT_EQ(p.downloaded_files, 1u);
  EXPECT_EQ(p.skipped_files, 1u);
  EXPECT_EQ(p.failed_files, 1u);
  EXPECT_EQ(p.last_error, sync::DownloadOutcome::conflict().text);
}

}  // namespace
}  // namespace norvane::download_test
