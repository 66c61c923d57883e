// An operation that waits in the queue for its retry acts only on what it was queued for: a delete
// on the version the user deleted, never on a file saved under the name since; and a rename's move
// still goes before the upload of an edit made while it waited.
#include <gtest/gtest.h>

#include <string>

#include "push_fixture.hpp"

namespace norvane::push_test {
namespace {

class WaitingOpsTest : public PushTest {
 protected:
  void make_queue_due() {
    auto c = db();
    ASSERT_TRUE(c.exec("UPDATE sync_queue SET next_attempt_at = 0").ok());
  }
  void refuse_once(Route route, int status) {
    fake::Fault f{route};
    f.status = status;
    drive->add_fault(f);
  }
};

// a.txt (server file A) is synchronised and the user deletes it. The push's delete cannot check the
// server's version (503 once) and waits for its retry. The user saves a new a.txt, which the next
// push sends as A's version 2. When the delete falls due it was queued for version 1: it is
// dropped, and A stays with the new content, also after two more rounds. Control: nothing saved
// under the name meanwhile, and the retried delete reaches the server.
TEST_F(WaitingOpsTest, AWaitingDeleteNeverDeletesAFileSavedUnderTheNameSince) {
  struct Case {
    const char* name;
    bool saved_again;
  };
  const Case cases[] = {{"a new file saved under the name", true}, {"nothing saved under the name", false}};
  drive->add_space({"sp1", "Documents", "docs"});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "a" + std::to_string(n++) + ".txt", key = "docs/" + name;
    const std::string a = seed("sp1", "/" + name, "A, as synchronised");
    pull();
    ASSERT_EQ(row(key)->file_id, a);
    drive->clear_requests();

    stdfs::remove(root / key);
    refuse_once(Route::Tree, 503);
    push();
    ASSERT_EQ(drive->requests(Route::Tree).size(), 1u) << "the delete's version check was not asked";
    ASSERT_TRUE(drive->requests(Route::DeleteFile).empty());
    ASSERT_TRUE(drive->file(a));

    if (c.saved_again) {
      write_file(root / key, "a new file under the same name");
      push();  // the delete is not due yet
      ASSERT_EQ(drive->file(a)->version, 2);
      ASSERT_EQ(remote_content("sp1", "/" + name), "a new file under the same name");
    }
    make_queue_due();
    push();

    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round == 0 ? "right after the retry" : "after more rounds");
      if (round > 0) {
        pull();
        push();
      }
      if (!c.saved_again) {
        EXPECT_FALSE(drive->file(a));
        EXPECT_FALSE(row(key));
        EXPECT_FALSE(stdfs::exists(root / key));
        continue;
      }
      EXPECT_TRUE(drive->requests(Route::DeleteFile).empty());
      auto f = drive->file(a);
      ASSERT_TRUE(f) << "the file saved under the name was deleted on the server";
      EXPECT_EQ(f->path, "/" + name);
      EXPECT_EQ(f->version, 2);
      EXPECT_EQ(remote_content("sp1", "/" + name), "a new file under the same name");
      EXPECT_EQ(read_file(root / key), "a new file under the same name");
      EXPECT_EQ(row(key)->file_id, a);
      EXPECT_EQ(row(key)->version, 2);
      EXPECT_EQ(row(key)->sync_state, core::SyncState::Idle);
    }
  }
  EXPECT_EQ(drive->files("sp1").size(), 1u);
}

// a.txt (server file F) is synchronised; the user renames it to b.txt. The push's move meets a 500
// and waits for its retry; the user edits b.txt. The next push sends nothing for b.txt while its
// move waits (the upload still counts as waiting); once the move is due, F moves to /b.txt and the
// edit goes up as its next version. Nothing is left at a.txt, on the server or on the disk.
// Control: the rename without an edit.
TEST_F(WaitingOpsTest, AnEditOfARenamedFileWaitsForItsMove) {
  struct Case {
    const char* name;
    bool edited;
  };
  const Case cases[] = {{"edited while its move waited", true}, {"not edited", false}};
  drive->add_space({"sp1", "Documents", "docs"});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = "a" + std::to_string(n) + ".txt", to = "b" + std::to_string(n++) + ".txt";
    const std::string f = seed("sp1", "/" + from, "F, as synchronised");
    pull();
    ASSERT_EQ(row("docs/" + from)->file_id, f);
    drive->clear_requests();

    stdfs::rename(root / "docs" / from, root / "docs" / to);
    refuse_once(Route::MoveFile, 500);
    push();
    ASSERT_EQ(drive->requests(Route::MoveFile).size(), 1u);
    ASSERT_EQ(drive->file(f)->path, "/" + from);

    const std::string content = c.edited ? "the user's edit" : "F, as synchronised";
    if (c.edited) write_file(root / "docs" / to, content);
    const size_t logged = log_size();
    const sync::PushProgress waiting = push_record();  // the move is not due yet
    EXPECT_TRUE(drive->requests(Route::UploadIntent).empty()) << "the edit went up before its move";
    EXPECT_FALSE(drive->file_at("sp1", "/" + to));
    EXPECT_EQ(waiting.pending_ops, c.edited ? 2 : 1);
    EXPECT_EQ(waiting.rescheduled_files, 0u);
    for (const LogLine& l : log(logged)) EXPECT_EQ(l.message.find(to), std::string::npos) << l.message;
    pull();
    make_queue_due();
    push();
    pull();
    push();
    pull();

    auto moved = drive->file(f);
    ASSERT_TRUE(moved) << "F was deleted";
    EXPECT_EQ(moved->path, "/" + to);
    EXPECT_EQ(moved->version, c.edited ? 2 : 1);
    EXPECT_EQ(remote_content("sp1", "/" + to), content);
    EXPECT_FALSE(drive->file_at("sp1", "/" + from));
    EXPECT_FALSE(stdfs::exists(root / "docs" / from));
    EXPECT_EQ(read_file(root / "docs" / to), content);
    EXPECT_EQ(row("docs/" + to)->file_id, f);
    EXPECT_EQ(row("docs/" + to)->sync_state, core::SyncState::Idle);
    EXPECT_FALSE(row("docs/" + from));
    EXPECT_EQ(progress().pending_ops, 0);
  }
  EXPECT_EQ(drive->files("sp1").size(), 2u);
}

// A file moved from one space's folder to another's is the delete of its server file in the first
// space and a new file in the second. The delete waits until that content is on the server: while
// its upload waits for a retry (503), or for good when the upload is refused as a conflict (another
// file at that name in the second space), when the first space's file comes back at its old name.
TEST_F(WaitingOpsTest, AFileMovedToAnotherSpaceIsDeletedOnlyOnceItsContentIsThere) {
  struct Case {
    const char* name;
    bool taken_there;  // another file at the new name in the second space
  };
  const Case cases[] = {{"its upload refused once (503)", false}, {"its upload refused as a conflict", true}};
  drive->add_space({"sp1", "Documents", "docs"});
  drive->add_space({"sp2", "Equipe", "equipe"});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "moved" + std::to_string(n++) + ".txt";
    const std::string f = seed("sp1", "/" + name, "F, moved to the other space");
    pull_any();
    ASSERT_EQ(row("docs/" + name)->file_id, f);
    drive->clear_requests();

    stdfs::create_directories(root / "equipe");
    stdfs::rename(root / "docs" / name, root / "equipe" / name);
    std::string g;
    if (c.taken_there) {
      g = seed("sp2", "/" + name, "G, another file of the second space");
    } else {
      refuse_once(Route::UploadIntent, 503);
    }
    push();
    EXPECT_TRUE(drive->requests(Route::DeleteFile).empty()) << "deleted while its content was only here";
    make_queue_due();
    rounds(2);

    if (c.taken_there) {
      EXPECT_EQ(server_content(f), "F, moved to the other space") << "F stays";
      EXPECT_EQ(server_content(g), "G, another file of the second space");
      EXPECT_EQ(read_file(root / "docs" / name), "F, moved to the other space") << "F comes back at its old name";
    } else {
      EXPECT_EQ(server_content(f), "<deleted>");
      EXPECT_EQ(remote_content("sp2", "/" + name), "F, moved to the other space");
    }
  }
}

// a.txt (server file A) is moved out of the folder (to the trash) and its delete waits for its
// retry (503 on the version check). The user puts the file back, or saves the same bytes at that
// name: the waiting delete goes, and nothing is sent: A stays, at version 1, with its id.
TEST_F(WaitingOpsTest, AFilePutBackCancelsItsWaitingDelete) {
  struct Case {
    const char* name;
    bool same_file;  // put back from the trash, else the same bytes saved as a new file
  };
  const Case cases[] = {{"put back from the trash", true}, {"the same bytes saved at the name", false}};
  drive->add_space({"sp1", "Documents", "docs"});
  const stdfs::path trash = fx.dir / "trash";
  stdfs::create_directories(trash);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "back" + std::to_string(n++) + ".txt", key = "docs/" + name;
    const std::string a = seed("sp1", "/" + name, "A, as synchronised");
    pull();
    drive->clear_requests();

    stdfs::rename(root / key, trash / name);
    refuse_once(Route::Tree, 503);
    push();
    ASSERT_EQ(drive->requests(Route::Tree).size(), 1u) << "the delete's version check was not asked";

    if (c.same_file) {
      stdfs::rename(trash / name, root / key);
    } else {
      write_file(root / key, "A, as synchronised");
    }
    push();  // the delete is not due yet
    make_queue_due();
    rounds(3);

    EXPECT_TRUE(drive->requests(Route::DeleteFile).empty()) << "the file put back was deleted on the server";
    EXPECT_TRUE(drive->requests(Route::UploadIntent).empty()) << "the file put back was sent again";
    auto f = drive->file(a);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->path, "/" + name);
    EXPECT_EQ(f->version, 1);
    ASSERT_TRUE(row(key));
    EXPECT_EQ(row(key)->file_id, a);
    EXPECT_EQ(row(key)->sync_state, core::SyncState::Idle);
    EXPECT_EQ(read_file(root / key), "A, as synchronised");
    EXPECT_EQ(progress().pending_ops, 0);
  }
}

// x.txt of one space's folder is moved onto the name of a freed file d.txt of another space's
// folder (also once d.txt was asked back and before it came down, and in the other direction).
// The copy at d.txt is kept as a conflict, never taken for d.txt: so x's server file is not
// deleted, and it comes back at its old place; d.txt's server file stays as it is.
TEST_F(WaitingOpsTest, AFileMovedOntoAFreedNameInAnotherSpaceComesBack) {
  struct Case {
    const char* name;
    std::string from;  // x's folder
    std::string to;    // the freed file's folder
    bool asked_back;
  };
  drive->add_space({"sp1", "Documents", "docs"});
  drive->add_space({"sp2", "Equipe", "equipe"});
  const Case cases[] = {
      {"from the team's space onto a freed file of the documents", "equipe", "docs", false},
      {"onto a freed file asked back", "equipe", "docs", true},
      {"from the documents onto a freed file of the team's space", "docs", "equipe", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "case" + std::to_string(n++);
    const std::string x_space = c.from == "docs" ? "sp1" : "sp2", d_space = c.to == "docs" ? "sp1" : "sp2";
    const std::string x = seed(x_space, "/" + dir + "/a/x.txt", "x, moved onto a freed name");
    const std::string d = seed(d_space, "/" + dir + "/d.txt", "d, freed");
    pull_any();
    const std::string x_key = c.from + "/" + dir + "/a/x.txt", d_key = c.to + "/" + dir + "/d.txt";
    free_copy(d_key);
    ASSERT_FALSE(stdfs::exists(root / d_key));
    if (c.asked_back) command("download_file", d_key);
    drive->clear_requests();

    stdfs::rename(root / x_key, root / d_key);
    push();
    EXPECT_TRUE(drive->requests(Route::DeleteFile).empty()) << "x was deleted while its content was only here";
    make_queue_due();
    rounds(2);

    EXPECT_TRUE(drive->requests(Route::DeleteFile).empty());
    EXPECT_EQ(server_content(x), "x, moved onto a freed name");
    EXPECT_EQ(server_path(x), "/" + dir + "/a/x.txt");
    EXPECT_EQ(server_content(d), "d, freed");
    EXPECT_EQ(read_file(root / x_key), "x, moved onto a freed name") << "x comes back at its old place";
    ASSERT_TRUE(row(x_key));
    EXPECT_EQ(row(x_key)->file_id, x);
    EXPECT_EQ(read_file(root / d_key), "x, moved onto a freed name") << "the copy stays";
    ASSERT_TRUE(row(d_key));
    EXPECT_EQ(row(d_key)->file_id, d);
  }
}

}  // namespace
}  // namespace norvane::push_test
