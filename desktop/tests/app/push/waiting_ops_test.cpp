// An operation that waits in the queue for its retry acts only on what it was queued for: a delete
// on the version the user deleted, never on a file saved under the name since.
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

}  // namespace
}  // namespace norvane::push_test
