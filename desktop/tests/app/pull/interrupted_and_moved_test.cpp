// A download stopped between putting its version in place and writing its row, a remote move onto
// the place the user already renamed the file to, and a conflict whose copy the user moved or
// deleted after the server moved the file: none of them may leave a conflict that never clears.
#include <string>

#include <gtest/gtest.h>

#include "norvane/core/placements.hpp"
#include "pull_fixture.hpp"

namespace norvane::pull_test {
namespace {

// The row's write of the download of version 2 fails after the rename, as a kill there would
// leave it: the copy is that version, the row still names version 1.
TEST_F(PullTest, ADownloadStoppedBetweenItsRenameAndItsRowIsTakenForThatVersion) {
  struct Case {
    const char* name;
    bool remote_delete;  // else a further remote edit
  };
  drive->add_space({"sp1", "Documents", "docs"});
  int n = 0;
  for (const Case& c : {Case{"then edited on the server", false}, Case{"then deleted on the server", true}}) {
    SCOPED_TRACE(c.name);
    const std::string key = "docs/f" + std::to_string(n) + ".txt";
    const std::string id = seed("sp1", "/f" + std::to_string(n++) + ".txt", "alpha v1");
    pull();
    update(id, "alpha v2");
    {
      auto d = db();
      ASSERT_TRUE(d.exec("CREATE TRIGGER stopped BEFORE UPDATE ON local_files WHEN NEW.version = 2 "
                         "BEGIN SELECT RAISE(ABORT, 'stopped'); END")
                      .ok());
    }
    pull();
    ASSERT_EQ(read_file(root / key), "alpha v2");
    ASSERT_EQ(row(key)->version, 1);
    {
      auto d = db();
      ASSERT_TRUE(d.exec("DROP TRIGGER stopped").ok());
      ASSERT_TRUE(core::get_placement(d, key).value().has_value());
    }

    if (c.remote_delete) {
      ASSERT_TRUE(drive->remove_file(id));
    } else {
      update(id, "alpha v3");
    }
    pull();
    sync::PullProgress p = progress();
    EXPECT_EQ(p.phase, "done") << p.last_error.value_or("");
    if (c.remote_delete) {
      EXPECT_FALSE(stdfs::exists(root / key));
      EXPECT_FALSE(row(key).has_value());
    } else {
      EXPECT_EQ(read_file(root / key), "alpha v3");
      auto r = row(key);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->version, 3);
      EXPECT_EQ(r->sync_state, core::SyncState::Idle);
    }
    auto d = db();
    EXPECT_FALSE(core::get_placement(d, key).value().has_value());
  }
}

// The colleague moves /a.txt to /b.txt and edits it while the user renamed a.txt to b.txt here
// (the same state a kill leaves between a pulled move's rename and its row): the copy at b.txt is
// version 1 of that very file, so it is the file's copy at its new place and version 2 replaces it.
TEST_F(PullTest, ARemoteMoveOntoTheCopyTheUserAlreadyMovedBringsTheNewVersionThere) {
  drive->add_space({"sp1", "Documents", "docs"});
  const std::string id = seed("sp1", "/a.txt", "alpha v1");
  pull();
  stdfs::rename(root / "docs/a.txt", root / "docs/b.txt");
  ASSERT_TRUE(drive->move_file(id, "/b.txt"));
  update(id, "alpha v2");
  pull();

  sync::PullProgress p = progress();
  EXPECT_EQ(p.phase, "done") << p.last_error.value_or("");
  EXPECT_EQ(p.failed_files, 0u);
  EXPECT_EQ(read_file(root / "docs/b.txt"), "alpha v2");
  EXPECT_FALSE(stdfs::exists(root / "docs/a.txt"));
  EXPECT_FALSE(row("docs/a.txt").has_value());
  auto b = row("docs/b.txt");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->file_id, id);
  EXPECT_EQ(b->version, 2);
  EXPECT_EQ(b->sync_state, core::SyncState::Idle);
  pull();
  EXPECT_EQ(progress().phase, "done");
}

// A conflict (an edit here over an edit there), then the server moves the file and the user moves
// his copy away or deletes it: the row is reconciled like any other, the server's file comes down
// at its new place and the user's copy stays where he put it.
TEST_F(PullTest, AConflictWhoseCopyWasMovedOrDeletedIsReconciled) {
  struct Case {
    const char* name;
    bool moved_away;  // else deleted
  };
  drive->add_space({"sp1", "Documents", "docs"});
  int n = 0;
  for (const Case& c : {Case{"copy moved away", true}, Case{"copy deleted", false}}) {
    SCOPED_TRACE(c.name);
    const std::string name = "f" + std::to_string(n++);
    const std::string id = seed("sp1", "/" + name + ".txt", "remote v1");
    pull();
    write_file(root / ("docs/" + name + ".txt"), "mine");
    update(id, "remote v2");
    pull();
    ASSERT_EQ(row("docs/" + name + ".txt")->sync_state, core::SyncState::Conflict);

    ASSERT_TRUE(drive->move_file(id, "/moved/" + name + ".txt"));
    if (c.moved_away) {
      stdfs::rename(root / ("docs/" + name + ".txt"), root / ("docs/" + name + " mine.txt"));
    } else {
      stdfs::remove(root / ("docs/" + name + ".txt"));
    }
    pull();

    sync::PullProgress p = progress();
    EXPECT_EQ(p.phase, "done") << p.last_error.value_or("");
    EXPECT_FALSE(row("docs/" + name + ".txt").has_value());
    EXPECT_EQ(read_file(root / ("docs/moved/" + name + ".txt")), "remote v2");
    auto r = row("docs/moved/" + name + ".txt");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->file_id, id);
    EXPECT_EQ(r->sync_state, core::SyncState::Idle);
    if (c.moved_away) {
      EXPECT_EQ(read_file(root / ("docs/" + name + " mine.txt")), "mine");
    }
  }
}

}  // namespace
}  // namespace norvane::pull_test
