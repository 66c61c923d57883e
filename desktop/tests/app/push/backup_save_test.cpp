// A save that keeps the original under a backup name (sed -i.bak, an editor that renames the
// original to "name~" before writing the new file) is an edit of the file at the name: its server
// file stays there and takes the edit as its next version, with its version check; the backup is a
// new file. Another device's edit made meanwhile is never lost.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "push_fixture.hpp"

namespace norvane::push_test {
namespace {

class BackupSaveTest : public PushTest {
 protected:
  void SetUp() override {
    PushTest::SetUp();
    drive->add_space({"sp1", "Documents", "docs"});
  }
};

enum class Tool { Sed, Editor };

// a.txt (server file F) is saved once or twice by a tool that keeps a backup, with or without
// another device's edit of F before the push, then the user removes the backup. F never moves, no
// save deletes it, the edits go up as F's next versions (refused as a conflict when F moved on, so
// the other device's version stays on the server), and removing the backup deletes only the
// backup's own server file.
TEST_F(BackupSaveTest, ASaveKeepingABackupIsAnEditOfTheFileAtItsName) {
  struct Case {
    const char* name;
    Tool tool;
    bool other_device_edit;
    int saves;
  };
  const Case cases[] = {
      {"sed -i.bak", Tool::Sed, false, 1},
      {"sed -i.bak, edited on the other device", Tool::Sed, true, 1},
      {"sed -i.bak twice, edited on the other device", Tool::Sed, true, 2},
      {"an editor's backup, twice", Tool::Editor, false, 2},
      {"an editor's backup, edited on the other device", Tool::Editor, true, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "case" + std::to_string(n++) + "/";
    const std::string backup = dir + (c.tool == Tool::Sed ? "a.txt.bak" : "a.txt~");
    const std::string f = seed("sp1", "/" + dir + "a.txt", "text v1");
    pull_any();  // the cases before leave conflicts to show
    ASSERT_EQ(row("docs/" + dir + "a.txt")->file_id, f);
    drive->clear_requests();

    const stdfs::path path = root / "docs" / dir / "a.txt";
    std::string saved = "text v1";
    for (int save = 0; save < c.saves; ++save) {
      if (save == 0 && c.other_device_edit) update(f, "text v2, the other device's");
      saved += ", saved";
      if (c.tool == Tool::Sed) {
        const std::string command = "sed -i.bak 's/$/, saved/' '" + path.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
      } else {
        stdfs::rename(path, root / "docs" / backup);
        write_file(path, saved);
      }
      ASSERT_EQ(read_file(path), saved);
      push();
      pull_any();
    }
    rounds(2);

    EXPECT_TRUE(drive->requests(Route::MoveFile).empty()) << "the save was sent as a move";
    EXPECT_TRUE(drive->requests(Route::DeleteFile).empty()) << "a save deleted a server file";
    EXPECT_EQ(server_path(f), "/" + dir + "a.txt");
    ASSERT_TRUE(row("docs/" + dir + "a.txt"));
    EXPECT_EQ(row("docs/" + dir + "a.txt")->file_id, f);
    EXPECT_EQ(local("docs/" + dir + "a.txt"), saved);
    if (c.other_device_edit) {
      EXPECT_EQ(server_content(f), "text v2, the other device's") << "the other device's edit was lost";
      EXPECT_EQ(row("docs/" + dir + "a.txt")->sync_state, core::SyncState::Conflict);
    } else {
      EXPECT_EQ(server_content(f), saved);
      EXPECT_EQ(drive->file(f)->version, 1 + c.saves);
    }
    const std::string backup_content = local("docs/" + backup);
    EXPECT_NE(backup_content, "<absent>");
    auto backup_file = drive->file_at("sp1", "/" + backup);
    ASSERT_TRUE(backup_file) << "the backup is a new file of its own";
    EXPECT_NE(backup_file->id, f);
    EXPECT_EQ(remote_content("sp1", "/" + backup), backup_content);

    stdfs::remove(root / "docs" / backup);
    rounds(2);
    EXPECT_EQ(server_path(f), "/" + dir + "a.txt") << "removing the backup deleted the file";
    EXPECT_EQ(server_path(backup_file->id), "<deleted>");
  }
}

// Renames that stay renames: a plain rename, and a file renamed over another (the name's file's
// next version; the renamed file's own server file goes once that content is on the server).
TEST_F(BackupSaveTest, RenamesStayRenames) {
  const std::string a = seed("sp1", "/plain/a.txt", "content A");
  const std::string b = seed("sp1", "/over/a.txt", "content A2");
  const std::string c = seed("sp1", "/over/b.txt", "content B");
  pull();
  drive->clear_requests();

  stdfs::rename(root / "docs/plain/a.txt", root / "docs/plain/renamed.txt");
  stdfs::remove(root / "docs/over/b.txt");
  stdfs::rename(root / "docs/over/a.txt", root / "docs/over/b.txt");
  rounds(3);

  EXPECT_EQ(server_path(a), "/plain/renamed.txt");
  EXPECT_EQ(server_content(a), "content A");
  EXPECT_EQ(server_path(c), "/over/b.txt");
  EXPECT_EQ(server_content(c), "content A2");
  EXPECT_EQ(server_path(b), "<deleted>");
  EXPECT_EQ(local("docs/over/a.txt"), "<absent>");
  EXPECT_EQ(local("docs/plain/a.txt"), "<absent>");
}

}  // namespace
}  // namespace norvane::push_test
