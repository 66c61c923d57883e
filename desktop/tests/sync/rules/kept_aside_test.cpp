// What the pull keeps aside ends as the user's or as the server's: a copy it parked to untie a
// ring of moves never stays under its temporary name, a server file it puts in place is held by
// no other row, and a copy already at its file's new place that is that very file with an unsent
// edit waits for its upload there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "norvane/core/copy_proof.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/core/placements.hpp"
#include "norvane/core/scanner.hpp"
#include "rules_fixture.hpp"

namespace norvane::sync_test {
namespace {

const std::string kConflictText =
    "Modification distante reçue alors que la copie locale a été modifiée; fichier local conservé";

class KeptAsideTest : public RulesTest {
 protected:
  // A synchronised row that also records the copy's identity (device, inode, birth time).
  LocalFile identified_row(const std::string& key, const std::string& id) {
    LocalFile r = synced_row(key, id, 1);
    auto stamp = core::read_file_stamp(local(key));
    EXPECT_TRUE(stamp.ok());
    if (stamp.ok()) core::record_stamp(r, stamp.value());
    EXPECT_TRUE(r.birth_ns.has_value()) << "the file system keeps no birth time: identity proves nothing here";
    return r;
  }

  std::vector<std::string> keys_holding(const std::string& id) {
    std::vector<std::string> out;
    for (const LocalFile& r : rows())
      if (r.file_id == id) out.push_back(r.local_path);
    return out;
  }

  bool parked_name_left() {
    for (const std::string& e : tree_of(local("docs")))
      if (e.find(".nv-move") != std::string::npos) return true;
    return false;
  }
};

// a.txt (A) and b.txt (B) swap names on the server. a.txt is parked to untie the ring; when it
// cannot reach b.txt after all (held by the user's edit, kept aside, which becomes his new file
// there once B comes down at a.txt; or the rename fails),
// it goes as a remote deletion would take it: it held only what the server has. A comes down at
// b.txt once the place is free. The same holds for a copy parked by a pull stopped right after
// (the program killed), which the next pull finds under the temporary name.
TEST_F(KeptAsideTest, AParkedCopyThatCannotReachItsPlaceEndsLikeARemoteDeletion) {
  struct Case {
    const char* name;
    bool edit_b;                 // the user edited b.txt: it stays his, as a conflict
    bool rename_fails;           // the parked copy's rename into b.txt fails
    bool parked_before = false;  // an earlier pull, stopped, parked a.txt
  };
  const Case cases[] = {{"its place is held by an edit kept as a conflict", true, false},
                        {"its rename into its place fails", false, true},
                        {"parked by a pull that was stopped, its place held by an edit", true, false, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = "docs/a" + std::to_string(n) + ".txt", b = "docs/b" + std::to_string(n) + ".txt";
    const std::string ra = "/a" + std::to_string(n) + ".txt", rb = "/b" + std::to_string(n++) + ".txt";
    const std::string id_a = remote.put("sp1", ra, "A");
    const std::string id_b = remote.put("sp1", rb, "B");
    ASSERT_EQ(pull(), std::nullopt);
    if (c.edit_b) write_file(local(b), "B, edited here");
    if (c.parked_before) {
      // What the stopped pull left: the copy and its row under the temporary name.
      const std::string parked = a + ".nv-move";
      stdfs::rename(local(a), local(parked));
      LocalFile r = *row(a);
      ASSERT_TRUE(core::delete_local_file(*db, a).ok());
      r.local_path = parked;
      put_row(r);
    }
    remote.move(id_a, ra + "~swap");
    remote.move(id_b, ra);
    remote.move(id_a, rb);
    {
      const stdfs::path failing = local(b);
      core::fs::ScopedFsFaults faults([&](core::fs::FsOp op, const stdfs::path& p) {
        return c.rename_fails && op == core::fs::FsOp::Rename && p == failing ? EIO : 0;
      });
      (void)pull();
    }

    EXPECT_FALSE(parked_name_left()) << ::testing::PrintToString(tree_of(local("docs")));
    EXPECT_EQ(read_file(local(a)), "B");
    EXPECT_EQ(keys_holding(id_b), std::vector<std::string>{a});
    if (c.edit_b) {
      EXPECT_EQ(keys_holding(id_a), std::vector<std::string>{}) << "A's row went with its parked copy";
      EXPECT_EQ(read_file(local(b)), "B, edited here");
      // B came down at a.txt: the edit is the user's new file at b.txt.
      EXPECT_EQ(row(b)->sync_state, SyncState::PendingUpload);
      EXPECT_EQ(row(b)->file_id, std::nullopt);
      stdfs::remove(local(b));  // the user lets the server's file have its place before any push
    } else {
      // Its download failed the same way: the row waits at A's place for the next pull.
      EXPECT_EQ(keys_holding(id_a), std::vector<std::string>{b});
      EXPECT_EQ(row(b)->sync_state, SyncState::Error);
      EXPECT_FALSE(stdfs::exists(local(b)));
    }

    ASSERT_EQ(pull(), std::nullopt);
    EXPECT_EQ(read_file(local(b)), "A");
    EXPECT_EQ(keys_holding(id_a), std::vector<std::string>{b});
    EXPECT_EQ(row(b)->sync_state, SyncState::Idle);
    EXPECT_FALSE(parked_name_left());
  }
}

// x.txt (X) and y.txt (Y) swap names on the server, and a pull stopped right after parking x.txt
// (the copy renamed to x.txt.nv-move, its row still at x.txt) left the copy there. The next pull
// takes that copy for the one it parked only when it is the row's very file by its identity: it
// ends the parking, and no name of the pull's own stays. A look-alike under that name (another
// file with the same content, the row's own name still holding its copy) is nothing the pull
// parked: it stays as it is, and the swap goes through around it.
TEST_F(KeptAsideTest, ACopyParkedByAStoppedPullIsTakenBackOnlyWhenItIsTheRowsFile) {
  enum class There { TheRowsCopy, AnotherFileWithItsContent, ABackupBesideTheCopy };
  struct Case {
    const char* name;
    There there;
  };
  const Case cases[] = {{"the row's copy, parked", There::TheRowsCopy},
                        {"another file with the same content, the row's copy gone", There::AnotherFileWithItsContent},
                        {"a copy of the file beside it, the row's copy in place", There::ABackupBesideTheCopy}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(n++);
    const std::string x = "docs/x" + tag + ".txt", y = "docs/y" + tag + ".txt", parked = x + ".nv-move";
    const std::string rx = "/x" + tag + ".txt", ry = "/y" + tag + ".txt";
    const std::string id_x = remote.put("sp1", rx, "X");
    const std::string id_y = remote.put("sp1", ry, "Y");
    write_file(local(x), "X");
    write_file(local(y), "Y");
    put_row(identified_row(x, id_x));
    put_row(identified_row(y, id_y));
    switch (c.there) {
      case There::TheRowsCopy: stdfs::rename(local(x), local(parked)); break;
      case There::AnotherFileWithItsContent:
        stdfs::remove(local(x));
        write_file(local(parked), "X");
        break;
      case There::ABackupBesideTheCopy: stdfs::copy_file(local(x), local(parked)); break;
    }
    remote.move(id_x, rx + "~swap");
    remote.move(id_y, rx);
    remote.move(id_x, ry);

    ASSERT_EQ(pull(), std::nullopt);
    EXPECT_EQ(read_file(local(x)), "Y");
    EXPECT_EQ(keys_holding(id_y), std::vector<std::string>{x});
    EXPECT_EQ(keys_holding(id_x), std::vector<std::string>{y});
    EXPECT_EQ(row(y)->sync_state, SyncState::Idle);
    EXPECT_FALSE(row(parked).has_value());
    if (c.there == There::TheRowsCopy) {
      EXPECT_FALSE(parked_name_left()) << ::testing::PrintToString(tree_of(local("docs")));
      EXPECT_EQ(read_file(local(y)), "X");
    } else {
      EXPECT_EQ(read_file(local(parked)), "X") << "a file the pull did not park is left as it is";
      stdfs::remove(local(parked));
    }
  }
}

// A conflict row that still names a server file gives the id up when the pull puts that file at
// its own place, by a download, by adopting an identical copy there, or by settling a download
// stopped between its rename and its row: no file id, no folder id, no etag, version 0, its stamp
// kept. With its copy there, it stands against nothing any more: it is the user's new file at its
// name, waiting for its upload, with no digest so that the scan reads the copy again. Without one,
// it stays a conflict over a file the server never had, which the pull drops. A conflict row of
// another space is none of this space's business.
TEST_F(KeptAsideTest, AServerFilePutInPlaceIsHeldByNoOtherRow) {
  enum class Put { Downloaded, IdenticalCopyAdopted, StoppedDownloadSettled };
  struct Case {
    const char* name;
    Put put;
    bool kept_copy_gone = false;
  };
  remote.add_space({"sp2", "Autre", "autre", "allowed"});
  int n = 0;
  for (const Case& c : {Case{"downloaded", Put::Downloaded}, Case{"identical copy adopted", Put::IdenticalCopyAdopted},
                        Case{"a stopped download settled", Put::StoppedDownloadSettled},
                        Case{"downloaded, the kept copy gone", Put::Downloaded, true}}) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(n++);
    const std::string id = remote.put("sp1", "/f" + tag + ".txt", "F");
    remote.edit(id, [](norvane::testing::MemoryPullRemote::File& f) { f.folder_id = "fold-1"; });
    const std::string kept = "docs/kept" + tag + ".txt", place = "docs/f" + tag + ".txt";
    write_file(local(kept), "F");
    LocalFile conflict = identified_row(kept, id);
    conflict.folder_id = "fold-1";
    conflict.etag = "\"etag-1\"";
    write_file(local(kept), "F, edited here");
    conflict.sync_state = SyncState::Conflict;
    conflict.last_error = kConflictText;
    put_row(conflict);
    LocalFile elsewhere = conflict;  // a stray row of another space naming the same id
    elsewhere.local_path = "autre/kept" + tag + ".txt";
    elsewhere.space_id = "sp2";
    put_row(elsewhere);
    if (c.put == Put::IdenticalCopyAdopted) write_file(local(place), "F");
    if (c.put == Put::StoppedDownloadSettled) {
      // What a download stopped right after its rename left: the version in place and its record.
      write_file(local(place), "F");
      core::Placement p;
      p.local_path = place;
      p.space_id = "sp1";
      p.file_id = id;
      p.folder_id = "fold-1";
      p.version = 1;
      p.sha256 = core::sha256_hex("F");
      p.size_bytes = 1;
      ASSERT_TRUE(core::record_placement(*db, p).ok());
    }

    if (c.kept_copy_gone) {
      // The download alone: the reconciliation would take a conflict without its copy to the
      // file's place itself.
      stdfs::remove(local(kept));
      EXPECT_EQ(download(node(id)).result, sync::DownloadResult::Downloaded);
    } else {
      ASSERT_EQ(pull(), std::nullopt);
      EXPECT_EQ(read_file(local(kept)), "F, edited here");
    }
    EXPECT_EQ(read_file(local(place)), "F");
    auto at_place = row(place);
    ASSERT_TRUE(at_place);
    EXPECT_EQ(at_place->file_id, id);
    EXPECT_EQ(at_place->sync_state, SyncState::Idle);
    auto now_kept = row(kept);
    ASSERT_TRUE(now_kept);
    EXPECT_EQ(now_kept->file_id, std::nullopt);
    EXPECT_EQ(now_kept->folder_id, std::nullopt);
    EXPECT_EQ(now_kept->etag, std::nullopt);
    EXPECT_EQ(now_kept->version, 0);
    EXPECT_EQ(now_kept->mtime, conflict.mtime);
    EXPECT_EQ(now_kept->inode, conflict.inode);
    EXPECT_EQ(now_kept->ctime_ns, conflict.ctime_ns);
    EXPECT_EQ(now_kept->birth_ns, conflict.birth_ns);
    if (c.kept_copy_gone) {
      EXPECT_EQ(now_kept->sync_state, SyncState::Conflict);
      EXPECT_EQ(now_kept->last_error, kConflictText);
      EXPECT_EQ(now_kept->sha256, conflict.sha256);
    } else {
      EXPECT_EQ(now_kept->sync_state, SyncState::PendingUpload);
      EXPECT_EQ(now_kept->last_error, std::nullopt);
      EXPECT_EQ(now_kept->sha256, std::nullopt);
    }
    EXPECT_EQ(row(elsewhere.local_path)->file_id, id);
  }
}

// The server file a conflict stood against is deleted there while the copy stays: the copy is the
// user's new file at its name, waiting for its upload with no server identity, and no longer
// freed. The conflict a deletion leaves on an edit of the synchronised copy stays as it is; one
// left by an earlier version on a freed file's name (no copy of that file was ever edited) does
// not. A conflict whose copy is gone stands for nothing and goes.
TEST_F(KeptAsideTest, AConflictWhoseServerFileWasDeletedIsANewFileUnlessItIsThatDeletionsOwn) {
  enum class Ends { NewFile, Conflict, Gone };
  struct Case {
    const char* name;
    const char* why;
    PinState pin;
    bool copy_there;
    Ends ends;
  };
  const std::string kRemoteDeleteText = sync::kRemoteDeleteConflictText;
  const Case cases[] = {
      {"an edit over an edit there", kConflictText.c_str(), PinState::Unpinned, true, Ends::NewFile},
      {"a file at a freed name", core::kAbsentContentConflictText, PinState::Evicted, true, Ends::NewFile},
      {"the deletion met by an edit", kRemoteDeleteText.c_str(), PinState::Unpinned, true, Ends::Conflict},
      {"the deletion at a freed name, left by an earlier version", kRemoteDeleteText.c_str(), PinState::Evicted, true,
       Ends::NewFile},
      {"an edit over an edit there, its copy gone", kConflictText.c_str(), PinState::Unpinned, false, Ends::Gone},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "docs/c" + std::to_string(n++) + ".txt";
    write_file(local(key), "F");
    LocalFile r = identified_row(key, "gone-" + key);
    r.folder_id = "fold-1";
    r.etag = "\"etag-1\"";
    r.sync_state = SyncState::Conflict;
    r.last_error = std::string(c.why);
    r.pin_state = c.pin;
    put_row(r);
    if (c.copy_there) {
      write_file(local(key), "the user's copy");
    } else {
      stdfs::remove(local(key));
    }

    ASSERT_EQ(pull(), std::nullopt);
    auto now = row(key);
    if (c.ends == Ends::Gone) {
      EXPECT_FALSE(now.has_value());
      continue;
    }
    ASSERT_TRUE(now);
    EXPECT_EQ(read_file(local(key)), "the user's copy");
    if (c.ends == Ends::Conflict) {
      EXPECT_EQ(*now, r);
      continue;
    }
    EXPECT_EQ(now->sync_state, SyncState::PendingUpload);
    EXPECT_EQ(now->last_error, std::nullopt);
    EXPECT_EQ(now->file_id, std::nullopt);
    EXPECT_EQ(now->folder_id, std::nullopt);
    EXPECT_EQ(now->etag, std::nullopt);
    EXPECT_EQ(now->version, 0);
    EXPECT_EQ(now->sha256, std::nullopt);
    EXPECT_EQ(now->pin_state, PinState::Unpinned);
  }
}

// a.txt (F) is renamed b.txt here, and F to /b.txt on the server. The copy at b.txt whose content
// is not the synchronised one is F with an unsent edit only when its device, inode number and
// birth time are all the row's: the row goes there waiting for its upload, with the edit's digest
// and size, keeping F's id and version, and nothing is fetched over it. A look-alike (another file
// saved under the name, which may get the freed inode number; a row that never recorded a birth
// time; the row of a file asked back whose name holds another file kept beside it, which records
// that other file's identity, never F's) proves nothing: the copy is kept as a conflict over a
// file the server never had.
TEST_F(KeptAsideTest, ACopyThatIsTheMovedFileWithAnEditWaitsForItsUploadAtItsNewPlace) {
  enum class Copy { EditedInPlace, NewFileSavedThere, RowWithoutBirthTime, KeptBesideAbsentContent };
  struct Case {
    const char* name;
    Copy copy;
    bool adopted;
  };
  const Case cases[] = {{"the same file, edited in place", Copy::EditedInPlace, true},
                        {"another file saved under the new name", Copy::NewFileSavedThere, false},
                        {"a row that never recorded a birth time", Copy::RowWithoutBirthTime, false},
                        {"a file kept at the name of a file asked back", Copy::KeptBesideAbsentContent, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(n++);
    const std::string a = "docs/a" + tag + ".txt", b = "docs/b" + tag + ".txt";
    const std::string id = remote.put("sp1", "/a" + tag + ".txt", "F, as synchronised");
    write_file(local(a), "F, as synchronised");
    LocalFile synced = identified_row(a, id);
    if (c.copy == Copy::RowWithoutBirthTime) synced.birth_ns.reset();
    if (c.copy == Copy::KeptBesideAbsentContent) {
      synced.sync_state = SyncState::Conflict;
      synced.last_error = core::kAbsentContentConflictText;
      synced.ctime_ns.reset();
    }
    put_row(synced);
    if (c.copy == Copy::NewFileSavedThere) {
      stdfs::remove(local(a));
    } else {
      stdfs::rename(local(a), local(b));
    }
    write_file(local(b), "F, edited here");
    remote.move(id, "/b" + tag + ".txt");
    remote.clear_calls();
    observer.lines.clear();

    ASSERT_EQ(pull(), std::nullopt);
    EXPECT_EQ(read_file(local(b)), "F, edited here");
    EXPECT_EQ(remote.count(Call::Blob), 0u);
    auto r = row(b);
    ASSERT_TRUE(r);
    const std::string moved_log = "Copie locale déjà déplacée reprise : " + a + " → " + b;
    if (c.adopted) {
      EXPECT_EQ(r->sync_state, SyncState::PendingUpload);
      EXPECT_EQ(r->file_id, id);
      EXPECT_EQ(r->version, 1);
      EXPECT_EQ(r->sha256, core::sha256_hex("F, edited here"));
      EXPECT_EQ(r->size_bytes, static_cast<int64_t>(std::string("F, edited here").size()));
      EXPECT_TRUE(core::same_file_identity(*r, core::read_file_stamp(local(b)).value()));
      EXPECT_FALSE(row(a).has_value());
      EXPECT_TRUE(observer.logged(moved_log));
      // Until the edit goes up, later pulls leave the copy as it is.
      ASSERT_EQ(pull(), std::nullopt);
      EXPECT_EQ(read_file(local(b)), "F, edited here");
      EXPECT_EQ(row(b)->sync_state, SyncState::PendingUpload);
    } else {
      EXPECT_EQ(r->sync_state, SyncState::Conflict);
      EXPECT_EQ(r->file_id, std::nullopt);
      EXPECT_FALSE(observer.logged(moved_log));
    }
  }
}

}  // namespace
}  // namespace norvane::sync_test
