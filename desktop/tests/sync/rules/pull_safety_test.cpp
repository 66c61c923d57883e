// The pull never destroys or shadows what the user or the server owns: temporary files of its own
// kind and place, false conflicts settled by content, same-second edits hashed, conflicts under
// the local file's own identity, paths with local work pending left alone, one bad server path
// failing alone, a vanished space folder left vanished.
#include <gtest/gtest.h>

#include <limits>

#include "norvane/core/clock.hpp"
#include "norvane/core/scanner.hpp"
#include "rules_fixture.hpp"

namespace norvane::sync_test {
namespace {

const std::string kConflictText =
    "Modification distante reçue alors que la copie locale a été modifiée; fichier local conservé";

// A server file whose name is another file's temporary name in the old scheme, and a user's file
// of that kind, are never removed or replaced by a download; nothing is left behind.
TEST_F(RulesTest, TemporaryFilesNeverTakeTheNameOfAFile) {
  remote.put("sp1", "/x.txt.nv.part", "server file named like a temporary");
  remote.put("sp1", "/x.txt", "x");
  remote.put("sp1", "/y.txt", "y");
  write_file(local("docs/y.txt.nv.part"), "the user's own file");

  ASSERT_EQ(pull(), std::nullopt);
  EXPECT_EQ(read_file(local("docs/x.txt.nv.part")), "server file named like a temporary");
  EXPECT_EQ(read_file(local("docs/x.txt")), "x");
  EXPECT_EQ(read_file(local("docs/y.txt")), "y");
  EXPECT_EQ(read_file(local("docs/y.txt.nv.part")), "the user's own file");
  EXPECT_EQ(tree_of(local("docs")), (std::vector<std::string>{"x.txt", "x.txt.nv.part", "y.txt", "y.txt.nv.part"}));
  EXPECT_EQ(observer.record.downloaded_files, 3u);
}

// What a stopped download left in the staging folder goes at the next pull of the space, whatever
// became of its file on the server; nothing else there is touched.
TEST_F(RulesTest, TemporariesLeftByAStoppedPullAreCleanedUp) {
  const stdfs::path staging = sync::staging_folder(root, "docs");
  EXPECT_EQ(staging, root / "docs" / ".norvane\\partial");
  const std::string left = "0123456789abcdef0123456789abcdef.nv.part";
  write_file(staging / left, "half a download of a file deleted since");
  write_file(staging / "notes.txt", "not a name of ours");
  ASSERT_EQ(pull(), std::nullopt);
  EXPECT_FALSE(stdfs::exists(staging / left));
  EXPECT_EQ(read_file(staging / "notes.txt"), "not a name of ours");

  stdfs::remove(staging / "notes.txt");
  write_file(staging / left, "again");
  remote.put("sp1", "/a.txt", "a");
  ASSERT_EQ(pull(), std::nullopt);
  EXPECT_EQ(tree_of(local("docs")), (std::vector<std::string>{"a.txt"}));

  for (const char* name : {"0123456789abcdef0123456789abcde.nv.part", "0123456789ABCDEF0123456789abcdef.nv.part",
                           "0123456789abcdef0123456789abcdef.part", "x0123456789abcdef0123456789abcdef.nv.part"})
    EXPECT_FALSE(sync::is_staged_download_name(name)) << name;
  EXPECT_TRUE(sync::is_staged_download_name(left));
}

// The scanner and the pull agree: the staging folder and what it holds are never scanned, queued
// or reported.
TEST_F(RulesTest, ScannerNeverSeesDownloadsInProgress) {
  write_file(sync::staging_folder(root, "docs") / "0123456789abcdef0123456789abcdef.nv.part", "partial");
  write_file(local("docs/real.txt"), "real");
  auto report = core::scan_sync_root(*db, root, "docs", "sp1");
  ASSERT_TRUE(report.ok()) << report.error().text();
  EXPECT_EQ(report.value().scanned, 1u);
  EXPECT_EQ(report.value().queued, 1u);
  EXPECT_TRUE(report.value().errors.empty()) << ::testing::PrintToString(report.value().errors);
  EXPECT_EQ(rows().size(), 1u);
}

// A copy that holds exactly the remote version is synchronised, without a transfer: the download
// put in place just before a crash (its row never written), a conflict settled by hand.
TEST_F(RulesTest, CopyHoldingTheRemoteVersionIsAdopted) {
  const std::string a = remote.put("sp1", "/crash.txt", "version one");
  write_file(local("docs/crash.txt"), "version one");
  set_mtime(local("docs/crash.txt"), 1690000000);
  put_row(synced_row("docs/crash.txt", a, 1));
  remote.update(a, "version two, longer");
  write_file(local("docs/crash.txt"), "version two, longer");  // renamed into place, then killed

  const std::string c = remote.put("sp1", "/settled.txt", "theirs");
  write_file(local("docs/settled.txt"), "mine");
  LocalFile conflict = synced_row("docs/settled.txt", c, 1);
  conflict.sync_state = SyncState::Conflict;
  conflict.last_error = kConflictText;
  put_row(conflict);
  ASSERT_EQ(pull(), std::nullopt);
  EXPECT_EQ(row("docs/settled.txt")->sync_state, SyncState::Conflict) << "a different copy stays a conflict";
  write_file(local("docs/settled.txt"), "theirs");  // the user took the server's version

  ASSERT_EQ(pull(), std::nullopt);
  EXPECT_EQ(remote.count(Call::Blob), 0u);
  for (const auto& [key, id, version, content] :
       {std::tuple{"docs/crash.txt", a, 2, "version two, longer"}, std::tuple{"docs/settled.txt", c, 1, "theirs"}}) {
    SCOPED_TRACE(key);
    auto r = row(key);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sync_state, SyncState::Idle);
    EXPECT_EQ(r->file_id, id);
    EXPECT_EQ(r->version, version);
    EXPECT_EQ(r->sha256, core::sha256_hex(content));
    EXPECT_EQ(r->last_error, std::nullopt);
    EXPECT_EQ(r->mtime, mtime_of(local(key)));
    EXPECT_EQ(read_file(local(key)), content);
  }
  EXPECT_TRUE(observer.logged("Copie locale identique conservée : docs/crash.txt (v2)"));
}

// An edit of the same size saved within the second the copy was recorded keeps both size and
// whole-second modification time: only its digest shows it, and the remote version does not
// replace it.
TEST_F(RulesTest, SameSecondEditIsNotTakenForTheSynchronisedCopy) {
  const std::string id = remote.put("sp1", "/a.txt", "AAAA");
  write_file(local("docs/a.txt"), "AAAA");
  LocalFile r = synced_row("docs/a.txt", id, 1);
  r.updated_at = r.mtime;  // recorded in the very second of the modification time
  put_row(r);
  const int64_t mtime = mtime_of(local("docs/a.txt"));
  write_file(local("docs/a.txt"), "BBBB");
  set_mtime(local("docs/a.txt"), mtime);
  remote.update(id, "CCCC");

  ASSERT_EQ(pull(), std::nullopt);
  EXPECT_EQ(read_file(local("docs/a.txt")), "BBBB");
  EXPECT_EQ(row("docs/a.txt")->sync_state, SyncState::Conflict);
  EXPECT_EQ(remote.count(Call::Blob), 0u);
}

// A new local file meets a new remote file at the same path: the conflict row keeps the local
// file's own identity, so no later upload from that path can name the remote version as its base.
TEST_F(RulesTest, ConflictWithAFileNeverSynchronisedKeepsNoServerIdentity) {
  remote.put("sp1", "/x.txt", "S1 from a colleague");
  write_file(local("docs/x.txt"), "U1 written here");
  ASSERT_EQ(pull(), std::nullopt);
  auto r = row("docs/x.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sync_state, SyncState::Conflict);
  EXPECT_EQ(r->file_id, std::nullopt);
  EXPECT_EQ(r->folder_id, std::nullopt);
  EXPECT_EQ(r->version, 0);
  EXPECT_EQ(r->sha256, core::sha256_hex("U1 written here"));
  EXPECT_EQ(read_file(local("docs/x.txt")), "U1 written here");

  // The user moves his file away: the server's version is what is left at that path.
  stdfs::rename(local("docs/x.txt"), local("docs/y.txt"));
  ASSERT_EQ(pull(), std::nullopt);
  EXPECT_EQ(read_file(local("docs/x.txt")), "S1 from a colleague");
  EXPECT_EQ(row("docs/x.txt")->sync_state, SyncState::Idle);
}

// A path (or a server file) that a queued or retrying local operation is about is not fetched:
// a local rename waiting for its move, a local delete waiting for its request.
TEST_F(RulesTest, PathsWithLocalWorkPendingAreNotDownloaded) {
  const std::string moved = remote.put("sp1", "/old-name.txt", "moved here");
  write_file(local("docs/new-name.txt"), "moved here");
  LocalFile m = synced_row("docs/new-name.txt", moved, 1);
  m.sync_state = SyncState::PendingUpload;
  put_row(m);
  ASSERT_TRUE(
      core::enqueue_op(*db, "move", "docs/new-name.txt", "/new-name.txt",
                       R"({"file_id":")" + moved + R"(","old_local_path":"docs/old-name.txt","space_id":"sp1"})")
          .ok());

  const std::string deleted = remote.put("sp1", "/deleted.txt", "v1");
  write_file(local("docs/deleted.txt"), "v1");
  put_row(synced_row("docs/deleted.txt", deleted, 1));
  stdfs::remove(local("docs/deleted.txt"));
  ASSERT_TRUE(core::enqueue_op(*db, "delete", "docs/deleted.txt", std::nullopt,
                               R"({"file_id":")" + deleted + R"(","space_id":"sp1"})")
                  .ok());
  remote.update(deleted, "v2 from a colleague");  // the queue will cancel the delete, then fetch it

  ASSERT_EQ(pull(), std::nullopt);
  EXPECT_FALSE(stdfs::exists(local("docs/old-name.txt")));
  EXPECT_FALSE(stdfs::exists(local("docs/deleted.txt")));
  EXPECT_EQ(remote.count(Call::Link), 0u);
  EXPECT_EQ(row("docs/new-name.txt")->sync_state, SyncState::PendingUpload);
  EXPECT_EQ(row("docs/deleted.txt")->version, 1);
}

// One known file given a path that names no place here fails alone, with its line; the rest of
// the space arrives.
TEST_F(RulesTest, BadServerPathFailsOnlyItsFile) {
  const std::string bad = remote.put("sp1", "/a.txt", "a");
  write_file(local("docs/a.txt"), "a");
  put_row(synced_row("docs/a.txt", bad, 1));
  remote.move(bad, "/../a.txt");
  remote.put("sp1", "/b.txt", "b");

  ASSERT_EQ(pull(), std::nullopt);
  EXPECT_EQ(read_file(local("docs/b.txt")), "b");
  EXPECT_EQ(read_file(local("docs/a.txt")), "a");
  EXPECT_EQ(row("docs/a.txt")->file_id, bad);
  EXPECT_EQ(observer.record.failed_files, 1u);
  EXPECT_EQ(observer.record.downloaded_files, 1u);
  EXPECT_EQ(observer.record.last_error, "chemin distant invalide : /../a.txt");
  EXPECT_TRUE(observer.logged("Échec téléchargement /../a.txt : chemin distant invalide : /../a.txt"));
}

// The space folder vanished (renamed by the user, a disk not mounted) while the index holds
// synchronised files under it: the space fails before any request, and nothing is recreated,
// downloaded or forgotten.
TEST_F(RulesTest, VanishedSpaceFolderIsNotRecreated) {
  const std::string id = remote.put("sp1", "/a.txt", "a");
  write_file(local("docs/a.txt"), "a");
  put_row(synced_row("docs/a.txt", id, 1));
  stdfs::rename(local("docs"), local("docs-renamed"));
  remote.put("sp1", "/new.txt", "new");

  EXPECT_EQ(pull(),
            "configuration invalide: dossier d'espace introuvable alors que l'index y a des fichiers "
            "synchronisés : " +
                local("docs").string());
  EXPECT_FALSE(stdfs::exists(local("docs")));
  EXPECT_EQ(remote.count(Call::Tree), 0u);
  EXPECT_TRUE(row("docs/a.txt").has_value());

  // Without synchronised files there, a first pull makes the folder.
  remote.add_space({"sp2", "Neuf", "neuf", "allowed"});
  remote.put("sp2", "/n.txt", "n");
  sync::PullContext c{remote, *db, root, remote.space("sp2"), observer};
  ASSERT_TRUE(sync::pull_space(c).ok());
  EXPECT_EQ(read_file(local("neuf/n.txt")), "n");
}

// A local rename the server refused for good leaves its row in error under the new name: the pull
// brings the file back to the server's name instead of leaving the row apart from the server's
// file (and downloading the old name beside it) for ever.
TEST_F(RulesTest, RenameRefusedByTheServerIsUndoneByThePull) {
  const std::string id = remote.put("sp1", "/name.txt", "content");
  write_file(local("docs/Name.txt"), "content");
  LocalFile r = synced_row("docs/Name.txt", id, 1);
  r.sync_state = SyncState::Error;
  r.last_error = "déplacement distant refusé (HTTP 403 Forbidden)";
  put_row(r);

  ASSERT_EQ(pull(), std::nullopt);
  EXPECT_EQ(tree_of(local("docs")), std::vector<std::string>{"name.txt"});
  EXPECT_EQ(read_file(local("docs/name.txt")), "content");
  auto moved = row("docs/name.txt");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->sync_state, SyncState::Idle);
  EXPECT_EQ(moved->last_error, std::nullopt);
  EXPECT_FALSE(row("docs/Name.txt").has_value());
  EXPECT_EQ(remote.count(Call::Blob), 0u);
}

// The pull moves or replaces a copy only when it holds the content the server has of the version
// its row records: a row whose digest stands for an edit the server never received (a rename the
// server refused after the edit, or a row already at the server's name) proves nothing, and a copy
// edited since the last scan is no synchronised copy either. Such a copy stays where it is, kept
// as a conflict, and the server's file comes down at its own name; once it is there, the copy
// kept at another name stands against nothing any more and is the user's new file at that name.
TEST_F(RulesTest, OnlyTheSynchronisedContentIsMovedOrReplaced) {
  struct Case {
    const char* name;
    std::string key;  // where the copy and its row are
    SyncState state;
    bool row_names_the_edit;  // the row's digest is the edit's, not the synchronised content's
    const char* server_path;  // where the server has the file
  };
  const Case cases[] = {
      {"rename refused after an edit", "docs/renamed.txt", SyncState::Error, true, "/orig.txt"},
      {"at the server's name, an unsent edit's digest", "docs/same.txt", SyncState::Idle, true, "/same.txt"},
      {"moved on the server, edited here since the last scan", "docs/old.txt", SyncState::Idle, false, "/moved.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = remote.put("sp1", c.server_path, "synchronised content");
    write_file(local(c.key), "synchronised content");
    LocalFile r = synced_row(c.key, id, 1);
    r.sync_state = c.state;
    write_file(local(c.key), std::string("the user's edit: ") + c.name);
    if (c.row_names_the_edit) r.sha256 = core::sha256_hex(read_file(local(c.key)));
    put_row(r);

    ASSERT_EQ(pull(), std::nullopt);
    EXPECT_EQ(read_file(local(c.key)), std::string("the user's edit: ") + c.name);
    ASSERT_TRUE(row(c.key));
    const std::string server_key = std::string("docs") + c.server_path;
    if (server_key != c.key) {
      EXPECT_EQ(read_file(local(server_key)), "synchronised content");
      EXPECT_EQ(row(server_key)->sync_state, SyncState::Idle);
      EXPECT_EQ(row(c.key)->sync_state, SyncState::PendingUpload);
      EXPECT_EQ(row(c.key)->file_id, std::nullopt);
      EXPECT_EQ(row(c.key)->last_error, std::nullopt);
    } else {
      EXPECT_EQ(row(c.key)->sync_state, SyncState::Conflict);
      EXPECT_EQ(row(c.key)->last_error, kConflictText);
    }
  }
}

// A copy the row waits for is already there (an eviction cut short by a crash marked the row
// evicted but left the file, then the user pinned it back): the row is settled at once, and a
// later remote deletion reaches it, instead of the row waiting for ever beside its file.
TEST_F(RulesTest, RowWaitingForTheCopyItHasIsSettled) {
  const std::string id = remote.put("sp1", "/kept.txt", "content");
  write_file(local("docs/kept.txt"), "content");
  LocalFile r = synced_row("docs/kept.txt", id, 1);
  r.sync_state = SyncState::PendingDownload;
  r.pin_state = PinState::Pinned;
  put_row(r);

  ASSERT_EQ(pull(), std::nullopt);
  EXPECT_EQ(remote.count(Call::Blob), 0u);
  auto settled = row("docs/kept.txt");
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->sync_state, SyncState::Idle);
  EXPECT_EQ(settled->pin_state, PinState::Pinned);

  // Still waiting when the server deletes the file: the deletion applies as to a settled row.
  put_row(r);
  remote.remove(id);
  ASSERT_EQ(pull(), std::nullopt);
  EXPECT_FALSE(stdfs::exists(local("docs/kept.txt")));
  EXPECT_FALSE(row("docs/kept.txt").has_value());
}

}  // namespace
}  // namespace norvane::sync_test
