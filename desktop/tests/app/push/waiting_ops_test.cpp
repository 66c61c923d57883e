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

}  // namespace
}  // namespace norvane::push_test
