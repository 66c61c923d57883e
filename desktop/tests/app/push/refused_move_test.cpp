// A rename the server refuses in the end never costs the user what he wrote meanwhile: the row of
// an edit the server never received is not one the pull may move back or replace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "push_fixture.hpp"

namespace norvane::push_test {
namespace {

class RefusedMoveTest : public PushTest {
 protected:
  // Where `content` is now: every local file holding it, and every server file of `space`.
  std::vector<std::string> local_copies_of(const std::string& content) {
    std::vector<std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(root))
      if (e.is_regular_file() && read_file(e.path()) == content) out.push_back(e.path().lexically_relative(root));
    return out;
  }
  std::vector<std::string> remote_copies_of(const std::string& space, const std::string& content) {
    std::vector<std::string> out;
    for (const auto& f : drive->files(space)) {
      auto c = drive->content(f.id);
      if (c.ok() && c.value() == content) out.push_back(f.path);
    }
    return out;
  }
  void make_queue_due() {
    auto c = db();
    ASSERT_TRUE(c.exec("UPDATE sync_queue SET next_attempt_at = 0").ok());
  }
};

// The synchronised new162/f3.txt (id F) is renamed to a/c/f4.txt while another device creates a
// new file G at /a/c/f4.txt. The move meets a 500 and waits; the user edits a/c/f4.txt; the next
// push finds the name taken (a conflict); the move, due again, is refused for good (409). The edit
// stays on the disk (or reaches the server), G and F stay on the server, and nothing is removed.
// Controls: the edit made before the first push, and no edit at all.
TEST_F(RefusedMoveTest, AnEditAfterAMoveRefusedTransientlyThenForGoodIsNeverLost) {
  enum class Edit { AfterTheRetry, BeforeTheFirstPush, None };
  struct Case {
    const char* name;
    Edit edit;
  };
  const Case cases[] = {{"edited while the move waited for its retry", Edit::AfterTheRetry},
                        {"edited before the first push", Edit::BeforeTheFirstPush},
                        {"not edited", Edit::None}};
  drive->add_space({"sp1", "Documents", "docs"});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "new" + std::to_string(n), dest = "a" + std::to_string(n++);
    const std::string edit = std::string("the user's edit, ") + c.name;
    const std::string f = seed("sp1", "/" + dir + "/f3.txt", "F, as synchronised");
    pull();
    ASSERT_EQ(row("docs/" + dir + "/f3.txt")->file_id, f);
    drive->clear_requests();

    stdfs::create_directories(root / "docs" / dest / "c");
    stdfs::rename(root / "docs" / dir / "f3.txt", root / "docs" / dest / "c/f4.txt");
    const std::string g = seed("sp1", "/" + dest + "/c/f4.txt", "G, another device's file");
    if (c.edit == Edit::BeforeTheFirstPush) write_file(root / "docs" / dest / "c/f4.txt", edit);

    fake::Fault failing{Route::MoveFile};
    failing.status = 500;
    drive->add_fault(failing);
    push();
    ASSERT_EQ(drive->requests(Route::MoveFile).size(), 1u);
    ASSERT_EQ(drive->file(f)->path, "/" + dir + "/f3.txt");

    if (c.edit == Edit::AfterTheRetry) write_file(root / "docs" / dest / "c/f4.txt", edit);
    push();  // the move is not due yet
    pull();
    make_queue_due();
    push();  // the move is refused: the name is G's
    pull();
    push();
    pull();

    EXPECT_EQ(remote_content("sp1", "/" + dest + "/c/f4.txt"), "G, another device's file");
    ASSERT_TRUE(drive->file(g));
    ASSERT_TRUE(drive->file(f));
    EXPECT_EQ(drive->content(f).value(), "F, as synchronised");
    if (c.edit != Edit::None) {
      EXPECT_FALSE(local_copies_of(edit).empty() && remote_copies_of("sp1", edit).empty())
          << "the edit is on neither the disk nor the server";
    }
    // Another device's file is never replaced by, nor takes the place of, the user's copy unseen.
    EXPECT_FALSE(local_copies_of("F, as synchronised").empty() && local_copies_of(edit).empty());
  }
}

}  // namespace
}  // namespace norvane::push_test
