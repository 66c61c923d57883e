// A copy kept as a conflict stands against one server file at its name. Once that file is gone
// from the name (deleted on the server, or moved away: it comes down at its new place), the copy
// is the user's new file there and goes up as a new server file; no two rows hold one server file.
// A conflict whose file is still at its name, and an edit met by the file's deletion, stay
// conflicts. Real pull and push cycles against the fake server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "norvane/core/sqlite.hpp"
#include "norvane/sync/pull_space.hpp"
#include "push_fixture.hpp"

namespace norvane::push_test {
namespace {

class ConflictGoneTest : public PushTest {
 protected:
  void SetUp() override {
    PushTest::SetUp();
    if (HasFatalFailure()) return;
    drive->add_space({"sp1", "Documents", "docs"});
  }

  bool active(const std::string& id) {
    auto f = drive->file(id);
    return f && f->status == "active";
  }
};

// The server file a conflict stood against goes from its name while the copy stays:
//   - a.txt freed, the other device deletes it, the user saves a new a.txt (the push or the pull
//     meets it first);
//   - an edit whose upload the server refused (the file changed there), then the other device
//     moves the file to /m.txt or deletes it;
//   - a new file at a freed name, whose server file then moves to /m.txt (the push or the pull
//     meets the new file first).
// The copy ends as a new server file at its name with its content; the moved file comes down at
// m.txt; nothing is deleted on the server; the rows settle.
TEST_F(ConflictGoneTest, ACopyWhoseServerFileWentGoesUpAsANewFile) {
  enum class Before { FreedAndNewSave, RefusedEdit };
  enum class Then { Deleted, Moved };
  struct Case {
    const char* name;
    Before before;
    Then then;
    bool push_first;
  };
  const Case cases[] = {
      {"freed, deleted there, a new save here, the push first", Before::FreedAndNewSave, Then::Deleted, true},
      {"freed, deleted there, a new save here, the pull first", Before::FreedAndNewSave, Then::Deleted, false},
      {"an edit refused as a conflict, then moved there", Before::RefusedEdit, Then::Moved, true},
      {"an edit refused as a conflict, then deleted there", Before::RefusedEdit, Then::Deleted, true},
      {"a new save at a freed name, then moved there, the push first", Before::FreedAndNewSave, Then::Moved, true},
      {"a new save at a freed name, then moved there, the pull first", Before::FreedAndNewSave, Then::Moved, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "case" + std::to_string(n++) + "/";
    const std::string a = "docs/" + dir + "a.txt", m = "docs/" + dir + "m.txt";
    const std::string ra = "/" + dir + "a.txt", rm = "/" + dir + "m.txt";
    const std::string mine = "the user's own a.txt";
    const std::string f = seed("sp1", ra, "F, as synchronised");
    pull_any();  // the cases before may leave conflicts to show
    drive->clear_requests();

    std::string there = "F, as synchronised";  // what the server file holds in the end
    if (c.before == Before::FreedAndNewSave) {
      free_copy(a);
      ASSERT_EQ(local(a), "<absent>");
      if (c.then == Then::Deleted) {
        ASSERT_TRUE(drive->remove_file(f));
      }
      write_file(root / a, mine);
      if (c.push_first) push();
      if (c.then == Then::Moved) {
        ASSERT_TRUE(drive->move_file(f, rm));
      }
    } else {
      write_file(root / a, mine);
      there = "F, edited on the other device";
      update(f, there);
      push();
      ASSERT_EQ(row(a)->sync_state, core::SyncState::Conflict);
      pull_any();
      ASSERT_EQ(row(a)->sync_state, core::SyncState::Conflict);
      if (c.then == Then::Moved) {
        ASSERT_TRUE(drive->move_file(f, rm));
      } else {
        ASSERT_TRUE(drive->remove_file(f));
      }
    }
    for (int i = 0; i < 3; ++i) {
      pull_any();
      push();
    }
    pull_any();

    EXPECT_EQ(local(a), mine);
    EXPECT_EQ(remote_content("sp1", ra), mine) << "the user's copy never went up";
    auto now_there = drive->file_at("sp1", ra);
    auto row_a = row(a);
    if (now_there && row_a) {
      EXPECT_NE(now_there->id, f);
      EXPECT_EQ(row_a->file_id, now_there->id);
      EXPECT_EQ(row_a->sync_state, core::SyncState::Idle);
      EXPECT_NE(row_a->pin_state, core::PinState::Evicted);
    }
    if (c.then == Then::Moved) {
      EXPECT_TRUE(active(f));
      EXPECT_EQ(server_path(f), rm);
      EXPECT_EQ(server_content(f), there);
      EXPECT_EQ(local(m), there);
      auto row_m = row(m);
      EXPECT_TRUE(row_m && row_m->file_id == f && row_m->sync_state == core::SyncState::Idle);
    } else {
      EXPECT_FALSE(active(f));
    }
    EXPECT_EQ(ids_held_twice(), std::vector<std::string>{});
    EXPECT_TRUE(drive->requests(Route::DeleteFile).empty());
  }
}

// Controls: a conflict whose server file is still at its name stays a conflict, round after
// round, with nothing sent for it; an edit here met by the file's deletion there is kept by the
// pull as the conflict of that deletion.
TEST_F(ConflictGoneTest, AConflictWhoseServerFileIsStillThereStaysAConflict) {
  {
    SCOPED_TRACE("an edit refused as a conflict, the file still at its name");
    const std::string f = seed("sp1", "/kept.txt", "F, as synchronised");
    pull_any();
    write_file(root / "docs/kept.txt", "F, edited here");
    update(f, "F, edited on the other device");
    push();
    drive->clear_requests();
    for (int i = 0; i < 3; ++i) {
      pull_any();
      push();
    }
    EXPECT_EQ(local("docs/kept.txt"), "F, edited here");
    auto r = row("docs/kept.txt");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sync_state, core::SyncState::Conflict);
    EXPECT_EQ(r->file_id, f);
    EXPECT_TRUE(drive->requests(Route::UploadIntent).empty());
    EXPECT_EQ(server_content(f), "F, edited on the other device");
  }
  {
    SCOPED_TRACE("an edit met by the file's deletion there");
    const std::string f = seed("sp1", "/deleted.txt", "F, as synchronised");
    pull_any();
    write_file(root / "docs/deleted.txt", "F, edited here");
    ASSERT_TRUE(drive->remove_file(f));
    pull_any();
    EXPECT_EQ(local("docs/deleted.txt"), "F, edited here");
    auto r = row("docs/deleted.txt");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sync_state, core::SyncState::Conflict);
    EXPECT_EQ(r->last_error, std::string(sync::kRemoteDeleteConflictText));
    EXPECT_EQ(r->file_id, f);
  }
}

}  // namespace
}  // namespace norvane::push_test
