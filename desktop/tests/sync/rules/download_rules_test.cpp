// When a remote file is fetched, skipped, adopted or kept as a conflict: one table over the index
// row, the local copy and the node, on the in-memory server. Then single rules: nothing sent for a
// skipped file, empty files, paths that leave the space, copies changed during the transfer,
// temporary files that cannot be steered, and how outcomes count.
#include <gtest/gtest.h>

#include "norvane/core/fs.hpp"
#include "rules_fixture.hpp"

namespace norvane::sync_test {
namespace {

// Content of the synchronised copy written before every case, and what the server holds when
// remote_same is set.
const std::string kSynced = "synchronised content\n";
const std::string kEdited = "edited here, never uploaded\n";
// Differs from kSynced in both content and length, so Content::Remote can only hold after a blob
// was actually written over the copy.
const std::string kRemote = "newer remote content, longer than before\n";
// Edited and Touched move the copy's time forward by 10 and 100 seconds from this value, so the
// copy no longer has the time it had when the row was built.
constexpr int64_t kSyncedMtime = 1690000000;

// What becomes of the copy after its row is stored: Absent removes it, Edited rewrites it with
// kEdited, Touched changes only its mtime and keeps kSynced.
enum class Local { Absent, Synced, Edited, Touched };
// What the file at the key must hold once the download returns; Absent means no file there at all.
enum class Content { Absent, Synced, Edited, Remote };

// One table row: the fields up to remote_same set the scene, the rest are what the download must
// leave.
struct Case {
  const char* name;
  bool has_row;
  SyncState state;
  PinState pin;
  int64_t row_version;
  // When false, the row's sha256 is reset before it is stored, so the row cannot vouch for the
  // copy's content.
  bool row_digest;
  Local local;
  // Compared with row_version: 4 against 3 makes the remote newer, 4 against 5 makes the row
  // newer, equal values mean the same version.
  int64_t node_version;
  bool remote_same;  // the server holds the synchronised content
  // expected
  sync::DownloadResult result;
  bool transfer;  // a blob was fetched
  Content content;
  std::optional<SyncState> state_after;  // unset: no row afterwards
  PinState pin_after;
  // Version the row must record afterwards: the node's version when fetched or adopted, the row's
  // own when skipped or kept as a conflict.
  int64_t version_after;
};

// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

using R = sync::DownloadResult;
using S = SyncState;
using P = PinState;

// Entries follow Case's field order. For example, "clean copy, newer remote" has a row at version
// 3 (Idle, Unpinned, with digest), an untouched copy and a node at 4 holding kRemote: one blob is
// fetched, the copy becomes kRemote and the row ends Idle at 4.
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
    {"conflict whose copy was moved away", true, S::Conflict, P::Unpinned, 3, true, Local::Absent, 4, false,
     R::Downloaded, true, Content::Remote, S::Idle, P::Unpinned, 4},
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
    {"evicted row with a clean copy", true, S::Idle, P::Evicted, 3, true, Local::Synced, 4, false, R::Downloaded, true,
     Content::Remote, S::Idle, P::Unpinned, 4},
    {"pinned stays pinned", true, S::Idle, P::Pinned, 3, true, Local::Synced, 4, false, R::Downloaded, true,
     Content::Remote, S::Idle, P::Pinned, 4},
    {"touched but same content (digest proves it)", true, S::Idle, P::Unpinned, 3, true, Local::Touched, 4, false,
     R::Downloaded, true, Content::Remote, S::Idle, P::Unpinned, 4},
    {"no row, no copy", false, S::Idle, P::Unpinned, 0, false, Local::Absent, 1, false, R::Downloaded, true,
     Content::Remote, S::Idle, P::Unpinned, 1},
    // The copy already holds the remote content: recorded at the node's version, nothing sent.
    {"clean copy, new version of the same content", true, S::Idle, P::Unpinned, 3, true, Local::Synced, 4, true,
     R::Skipped, false, Content::Synced, S::Idle, P::Unpinned, 4},
    {"touched copy, new version of the same content", true, S::Idle, P::Pinned, 3, false, Local::Touched, 4, true,
     R::Skipped, false, Content::Synced, S::Idle, P::Pinned, 4},
    // A local copy holding something the server never received is kept.
    // The row's digest is not what the server holds for the version it records (an edit recorded
    // that never went up): it proves nothing, and the copy holding it is kept.
    {"same version, the row's digest not the server's", true, S::Idle, P::Unpinned, 3, true, Local::Synced, 3, false,
     R::Conflict, false, Content::Synced, S::Conflict, P::Unpinned, 3},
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
     Content::Edited, S::Conflict, P::Unpinned, 0},
};

// Runs the Table test once for each entry of kCases on a fresh fixture.
class DownloadRules : public RulesTest, public ::testing::WithParamInterface<Case> {};

TEST_P(DownloadRules, Table) {
  const Case& c = GetParam();
  const std::string key = "docs/notes/a.txt";
  // remote_same chooses kSynced for the node, so the server content equals the untouched copy;
  // otherwise the node holds kRemote.
  auto node = seed("/notes/a.txt", c.remote_same ? kSynced : kRemote, c.node_version);

  // The synchronised copy, then what happened to it locally since.
  write_file(local(key), kSynced);
  set_mtime(local(key), kSyncedMtime);
  // The row is taken from the copy before Local alters it, so it records the synchronised state;
  // it is built even without has_row because r is the reference compared against below.
  LocalFile r = synced_row(key, node.id, c.row_version);
  r.sync_state = c.state;
  r.pin_state = c.pin;
  if (!c.row_digest) r.sha256.reset();
  // Without a row the copy still stays on disk, which stands for a first sync into a folder that
  // already holds files.
  if (c.has_row) {
    put_row(r);
  }

  switch (c.local) {
    case Local::Absent: stdfs::remove(local(key)); break;
    case Local::Synced: break;
    case Local::Edited:
      write_file(local(key), kEdited);
      set_mtime(local(key), kSyncedMtime + 10);
      break;
    case Local::Touched: set_mtime(local(key), kSyncedMtime + 100); break;
  }
  // Only requests made by the download below are counted.
  remote.clear_calls();

  auto out = download(node);
  EXPECT_EQ(out.result, c.result) << out.text;
  EXPECT_EQ(remote.count(Call::Blob), c.transfer ? 1u : 0u);
  // A skipped or conflicting file must not even ask for a link; a Downloaded result may ask for
  // one.
  if (c.result == R::Skipped || c.result == R::Conflict) {
    EXPECT_EQ(remote.count(Call::Link), 0u);
  }

  switch (c.content) {
    case Content::Absent: EXPECT_FALSE(stdfs::exists(local(key))); break;
    case Content::Synced: EXPECT_EQ(read_file(local(key)), kSynced); break;
    case Content::Edited: EXPECT_EQ(read_file(local(key)), kEdited); break;
    case Content::Remote: EXPECT_EQ(read_file(local(key)), kRemote); break;
  }
  // Whatever the result, no temporary file may remain beside the target.
  EXPECT_FALSE(staged_files_left());

  auto after = row(key);
  // ASSERT rather than EXPECT, so the dereferences below never run on a missing row; an unset
  // state_after means no row may exist.
  ASSERT_EQ(after.has_value(), c.state_after.has_value());
  if (!after) return;
  EXPECT_EQ(after->sync_state, *c.state_after);
  EXPECT_EQ(after->pin_state, c.pin_after);
  EXPECT_EQ(after->version, c.version_after);
  // A conflict carries a fixed French text, stores it as last_error, and ends the log with a Warn
  // line that names the key.
  if (c.result == R::Conflict) {
    EXPECT_EQ(out.text, "Modification distante reçue alors que la copie locale a été modifiée; fichier local conservé");
    EXPECT_EQ(after->last_error, out.text);
    const auto& l = observer.lines;
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.back().level, sync::SyncLogLevel::Warn);
    EXPECT_EQ(l.back().message, "Conflit téléchargement " + key + " : " + out.text);
    // With no row beforehand, the conflict row describes the edited copy itself: no file id, and
    // the digest and size of kEdited.
    if (!c.has_row) {
      // describes the kept file under its own identity: never synchronised, no server file
      EXPECT_EQ(after->file_id, std::nullopt);
      EXPECT_EQ(after->sha256, core::sha256_hex(kEdited));
      EXPECT_EQ(after->size_bytes, static_cast<int64_t>(kEdited.size()));
    } else {
      EXPECT_EQ(after->file_id, node.id);
      // With a row, the id and the pre-edit digest stay; r.sha256 is empty here when row_digest
      // was false.
      EXPECT_EQ(after->sha256, r.sha256);  // the edit's base is unchanged
    }
    return;
  }
  EXPECT_EQ(after->file_id, node.id);
  // A skip that left the version unchanged must leave the row exactly as stored. "clean copy, new
  // version of the same content" also skips, but it moves the version from 3 to 4, so it is
  // checked under the other branch against the node's digest.
  if (c.result == R::Skipped && c.has_row && c.version_after == c.row_version) {
    EXPECT_EQ(*after, r);  // no effect at all
  } else {
    EXPECT_EQ(after->sha256, node.sha256);
    EXPECT_EQ(after->last_error, std::nullopt);
  }
}

// Builds test names by turning every non-alphanumeric character into '_', so "asked back (pending
// download)" becomes "asked_back__pending_download_"; the unsigned char cast keeps isalnum defined
// for bytes above 127.
INSTANTIATE_TEST_SUITE_P(Download, DownloadRules, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n;
  for (char ch : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
});

TEST_F(RulesTest, SkippedFileSendsNothingAndLeavesProgressAlone) {
  auto n = seed("/a.txt", kSynced, 3);
  write_file(local("docs/a.txt"), kSynced);
  put_row(synced_row("docs/a.txt", n.id, 3));
  // A value set beforehand: if it is unchanged afterwards, the skip made no progress change and
  // logged nothing.
  observer.record.current_file = "docs/earlier.txt";
  remote.clear_calls();
  EXPECT_EQ(download(n), sync::DownloadOutcome::skipped());
  EXPECT_EQ(remote.count(Call::Link) + remote.count(Call::Blob), 0u);
  EXPECT_EQ(observer.record.current_file, "docs/earlier.txt");
  EXPECT_TRUE(observer.lines.empty());
}

// A zero-byte node must still be downloaded and leave a regular, empty file.
TEST_F(RulesTest, EmptyRemoteFileNeedsNoSizeCheck) {
  auto n = seed("/empty.txt", "");
  ASSERT_EQ(n.size_bytes, 0);
  EXPECT_EQ(download(n), sync::DownloadOutcome::downloaded());
  EXPECT_TRUE(stdfs::is_regular_file(local("docs/empty.txt")));
  EXPECT_EQ(stdfs::file_size(local("docs/empty.txt")), 0u);
}

TEST_F(RulesTest, PathThatLeavesTheSpaceWritesNothing) {
  auto n = seed("/a.txt", "x");
  // Each entry either climbs above the space or names no file ("" and "/./"); every one must fail
  // with the path in the text and in the failure log line.
  for (const std::string bad : {"/../etc/passwd", "/a/../../b", "", "/./"}) {
    n.path = bad;
    auto out = download(n);
    EXPECT_EQ(out, sync::DownloadOutcome::failed("chemin distant invalide : " + bad));
    EXPECT_TRUE(observer.logged("Échec téléchargement " + bad + " : chemin distant invalide : " + bad));
  }
  // the space folder comes from the server too
  auto c = ctx();
  n.path = "/a.txt";
  // Here the file path is valid but the space folder is ".."; the rejection text still names the
  // file path.
  EXPECT_EQ(sync::download_remote_file(c, "..", n).text, "chemin distant invalide : /a.txt");
  // No row, no link request and no file may come from any of the rejected downloads.
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(remote.count(Call::Link), 0u);
  EXPECT_EQ(tree_of(root), std::vector<std::string>{});
}

// The local copy changes while the blob is on its way: whatever is there then is kept.
TEST_F(RulesTest, CopyChangedDuringTheTransferIsKept) {
  struct During {
    const char* name;
    bool copy_before;
    bool has_row;
  };
  for (const During d : {During{"edited", true, true}, During{"created where nothing was", false, false},
                         During{"created where the user asked a file back", false, true}}) {
    SCOPED_TRACE(d.name);
    // Gives each case its own key, for example "docs/during-er.txt" for an edit with a row;
    // substr(5) drops "docs/" to form the server path "/during-er.txt".
    const std::string key = std::string("docs/during-") + (d.copy_before ? "e" : "c") + (d.has_row ? "r" : "") + ".txt";
    auto n = seed("/" + key.substr(5), kRemote, 4);
    if (d.copy_before) {
      write_file(local(key), kSynced);
      set_mtime(local(key), kSyncedMtime);
    }
    if (d.has_row) {
      // For the asked-back case the copy exists only long enough to build the row, then it is
      // removed and the row marked PendingDownload.
      if (!d.copy_before) write_file(local(key), kSynced);
      LocalFile r = synced_row(key, n.id, 3);
      if (!d.copy_before) {
        stdfs::remove(local(key));
        r.sync_state = SyncState::PendingDownload;
      }
      put_row(r);
    }
    // The hook writes kEdited at the key while the blob is in flight. It is cleared right after
    // because it captures key, a loop-local, by reference.
    remote.during_blob = [&](const std::string&) { write_file(local(key), kEdited); };
    auto out = download(n);
    remote.during_blob = nullptr;
    EXPECT_EQ(out, sync::DownloadOutcome::conflict());
    EXPECT_EQ(read_file(local(key)), kEdited);
    EXPECT_FALSE(staged_files_left());
    auto r = row(key);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->sync_state, SyncState::Conflict);
    EXPECT_EQ(r->last_error, out.text);
    // The server id is kept only where a row existed before the transfer.
    EXPECT_EQ(r->file_id, d.has_row ? std::optional<std::string>(n.id) : std::nullopt);
  }
}

// The temporary file cannot be steered: a link put in place of the staging folder is refused
// before anything is written, and names of the old kind beside the target are never touched.
TEST_F(RulesTest, TemporaryFilesCannotBeSteered) {
  const stdfs::path outside = dir / "outside";
  stdfs::create_directories(outside);
  stdfs::create_directories(local("docs"));
  // The staging folder for "docs" becomes a directory link pointing outside the root before
  // anything is downloaded.
  stdfs::create_directory_symlink(outside, sync::staging_folder(root, "docs"));
  auto n = seed("/a.bin", kRemote);
  auto out = download(n);
  // The download fails with a message that names the staging path, and neither the outside folder
  // nor the target gets a file.
  EXPECT_EQ(out, sync::DownloadOutcome::failed("lien symbolique interdit dans le chemin : " +
                                               sync::staging_folder(root, "docs").string()));
  EXPECT_TRUE(stdfs::is_empty(outside));
  EXPECT_FALSE(stdfs::exists(local("docs/a.bin")));

  // Removes the link itself, not the folder it points to.
  stdfs::remove(sync::staging_folder(root, "docs"));
  // A link under the ".nv.part" name beside the target points outside; the download must succeed
  // without following it, leaving the link and the outside folder untouched.
  stdfs::create_symlink(dir / "outside/x", local("docs/a.bin.nv.part"));
  EXPECT_EQ(download(n), sync::DownloadOutcome::downloaded());
  EXPECT_EQ(read_file(local("docs/a.bin")), kRemote);
  EXPECT_TRUE(stdfs::is_symlink(local("docs/a.bin.nv.part")));
  EXPECT_TRUE(stdfs::is_empty(outside));
  EXPECT_FALSE(staged_files_left());
}

// Each outcome adds one processed file, then one downloaded, skipped or failed; a conflict counts
// as failed and its text becomes last_error, so three outcomes give 3, 1, 1 and 1.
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
}  // namespace norvane::sync_test
