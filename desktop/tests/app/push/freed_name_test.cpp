// A freed file (its copy removed to free space) or one asked back and not yet downloaded has no
// content on this disk: a file that comes to its name is never taken for it. The freed file stays
// on the server as it is, and stays freed; a file renamed there keeps its own server file. A freed
// file follows its folder's rename.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "push_fixture.hpp"

namespace norvane::push_test {
namespace {

class FreedNameTest : public PushTest {
 protected:
  void SetUp() override {
    PushTest::SetUp();
    drive->add_space({"sp1", "Documents", "docs"});
  }
};

// a.txt (F) is freed, or freed and asked back before the pull brings it; then a file comes to its
// name: a new save, an editor's save, a copy of b.txt, b.txt renamed there (pushed first or pulled
// first, or after another device edited F). F keeps its content on the server (or the other
// device's edit) and its placeholder; the new file stays on the disk, kept as a conflict; b.txt's
// server file is never deleted and comes back at its name. The same inside a folder the user
// deleted and made again.
TEST_F(FreedNameTest, AFileAtAFreedNameIsNeverTakenForTheFreedFile) {
  enum class Way { NewSave, EditorSave, Copy, RenamePushedFirst, RenamePulledFirst, RenameAfterRemoteEdit };
  struct Case {
    const char* name;
    Way way;
    bool asked_back;
    bool folder_remade;
  };
  const Case cases[] = {
      {"a new save", Way::NewSave, false, false},
      {"an editor's save", Way::EditorSave, false, false},
      {"a copy of another file", Way::Copy, false, false},
      {"a new save after asking the file back", Way::NewSave, true, false},
      {"another file renamed there, pushed first", Way::RenamePushedFirst, false, false},
      {"another file renamed there, pulled first", Way::RenamePulledFirst, false, false},
      {"another file renamed there after the other device edited the freed file", Way::RenameAfterRemoteEdit, false,
       false},
      {"a new save in a folder deleted and made again", Way::NewSave, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "case" + std::to_string(n++) + "/sub/";
    const std::string a = "docs/" + dir + "a.txt", b = "docs/" + dir + "b.txt";
    const std::string f = seed("sp1", "/" + dir + "a.txt", "F, freed");
    const std::string bid = seed("sp1", "/" + dir + "b.txt", "B, another synchronised file");
    pull();
    command("evict_file", a);
    ASSERT_EQ(local(a), "<absent>");
    if (c.asked_back) command("download_file", a);
    if (c.folder_remade) {
      stdfs::remove_all(root / "docs" / dir);
      push();  // b.txt's delete
      stdfs::create_directories(root / "docs" / dir);
    }
    drive->clear_requests();

    std::string arrived;  // what came to a.txt
    switch (c.way) {
      case Way::NewSave: arrived = "a new file at the freed name"; break;
      case Way::EditorSave: arrived = "an editor's save at the freed name"; break;
      case Way::Copy:
      case Way::RenamePushedFirst:
      case Way::RenamePulledFirst:
      case Way::RenameAfterRemoteEdit: arrived = "B, another synchronised file"; break;
    }
    if (c.way == Way::RenameAfterRemoteEdit) update(f, "F, edited on the other device");
    switch (c.way) {
      case Way::NewSave: write_file(root / a, arrived); break;
      case Way::EditorSave:
        write_file(root / "docs" / dir / ".a.txt.swp", arrived);
        stdfs::rename(root / "docs" / dir / ".a.txt.swp", root / a);
        break;
      case Way::Copy: stdfs::copy_file(root / b, root / a); break;
      default: stdfs::rename(root / b, root / a); break;
    }
    if (c.way == Way::RenamePulledFirst || c.way == Way::RenameAfterRemoteEdit) pull_any();
    rounds(2);

    const bool renamed =
        c.way == Way::RenamePushedFirst || c.way == Way::RenamePulledFirst || c.way == Way::RenameAfterRemoteEdit;
    EXPECT_EQ(server_content(f), c.way == Way::RenameAfterRemoteEdit ? "F, edited on the other device" : "F, freed");
    EXPECT_EQ(drive->file(f)->path, "/" + dir + "a.txt");
    EXPECT_EQ(local(a), arrived) << "the file that came is kept";
    auto row_a = row(a);
    ASSERT_TRUE(row_a);
    EXPECT_EQ(row_a->file_id, f);
    EXPECT_EQ(row_a->sync_state, core::SyncState::Conflict);
    if (!c.asked_back) {
      EXPECT_EQ(row_a->pin_state, core::PinState::Evicted) << "F stays freed";
    }
    if (!c.folder_remade) {
      EXPECT_EQ(server_content(bid), "B, another synchronised file") << "b.txt's server file is kept";
      EXPECT_EQ(local(b), "B, another synchronised file");
    }
    if (renamed) {
      EXPECT_TRUE(drive->requests(Route::DeleteFile).empty());
    }
  }
}

// Controls: a freed file edited, moved or removed on the server; a new file at its name once the
// server changed it; its own content copied back by hand.
TEST_F(FreedNameTest, TheFreedFileFollowsTheServerAndItsOwnContentIsItsCopy) {
  const std::string edited = seed("sp1", "/edited.txt", "v1"), moved = seed("sp1", "/moved.txt", "m"),
                    removed = seed("sp1", "/removed.txt", "r"), changed = seed("sp1", "/changed.txt", "c1"),
                    back = seed("sp1", "/back.txt", "copied back");
  pull();
  for (const char* key : {"docs/edited.txt", "docs/moved.txt", "docs/removed.txt", "docs/changed.txt", "docs/back.txt"})
    command("evict_file", key);
  update(edited, "v2");
  ASSERT_TRUE(drive->move_file(moved, "/elsewhere/moved.txt"));
  ASSERT_TRUE(drive->remove_file(removed));
  update(changed, "c2");
  write_file(root / "docs/changed.txt", "a new file at a name the server changed");
  write_file(root / "docs/back.txt", "copied back");
  rounds(2);

  EXPECT_EQ(row("docs/edited.txt")->pin_state, core::PinState::Evicted);
  EXPECT_EQ(local("docs/edited.txt"), "<absent>");
  EXPECT_EQ(row("docs/elsewhere/moved.txt")->pin_state, core::PinState::Evicted);
  EXPECT_FALSE(row("docs/removed.txt"));
  EXPECT_EQ(server_content(changed), "c2");
  EXPECT_EQ(row("docs/changed.txt")->sync_state, core::SyncState::Conflict);
  EXPECT_EQ(local("docs/changed.txt"), "a new file at a name the server changed");
  EXPECT_EQ(server_content(back), "copied back");
  EXPECT_NE(row("docs/back.txt")->sync_state, core::SyncState::Conflict);
}

// A freed file follows its folder's rename as the folder's other files do: one server file at the
// new place, its placeholder there, and getting it back brings it into the renamed folder.
TEST_F(FreedNameTest, AFreedFileFollowsItsFoldersRename) {
  const std::string f = seed("sp1", "/sub/a.txt", "freed"), b = seed("sp1", "/sub/b.txt", "kept");
  pull();
  command("evict_file", "docs/sub/a.txt");
  stdfs::rename(root / "docs/sub", root / "docs/sub2");
  push();
  EXPECT_EQ(drive->file(f)->path, "/sub2/a.txt");
  EXPECT_EQ(drive->file(b)->path, "/sub2/b.txt");
  EXPECT_FALSE(row("docs/sub/a.txt"));
  EXPECT_EQ(row("docs/sub2/a.txt")->pin_state, core::PinState::Evicted);

  command("download_file", "docs/sub2/a.txt");
  rounds(1);
  EXPECT_EQ(local("docs/sub2/a.txt"), "freed");
  EXPECT_FALSE(stdfs::exists(root / "docs/sub")) << "the old folder is not made again";
}

// The user frees a file whose copy is still on the disk under another name: renamed away before
// the freeing, or kept under a second hard link. That copy is another file's now (a new server
// file): renamed again, it takes its own server file along, and the freed file stays as it was.
TEST_F(FreedNameTest, ACopyLeftByAFreedFileIsNoLongerThatFilesCopy) {
  enum class Way { RenamedBefore, SecondLink };
  const struct {
    const char* name;
    Way way;
  } cases[] = {{"renamed away before the freeing", Way::RenamedBefore}, {"kept under a second link", Way::SecondLink}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "copy" + std::to_string(n++) + "/";
    const std::string a = "docs/" + dir + "a.txt", b = "docs/" + dir + "b.txt", moved = "docs/" + dir + "c.txt";
    const std::string f = seed("sp1", "/" + dir + "a.txt", "F, freed");
    pull();
    if (c.way == Way::RenamedBefore) {
      stdfs::rename(root / a, root / b);
    } else {
      stdfs::create_hard_link(root / a, root / b);
    }
    free_copy(a);
    ASSERT_EQ(local(a), "<absent>");
    ASSERT_EQ(local(b), "F, freed");
    rounds(1);
    ASSERT_TRUE(row(b) && row(b)->file_id && *row(b)->file_id != f);
    const std::string bid = *row(b)->file_id;

    stdfs::rename(root / b, root / moved);
    rounds(2);
    const auto kept = drive->file(bid);
    EXPECT_TRUE(kept) << "b.txt's server file is kept";
    if (kept) {
      EXPECT_EQ(kept->path, "/" + dir + "c.txt");
    }
    EXPECT_EQ(server_content(f), "F, freed");
    EXPECT_EQ(drive->file(f)->path, "/" + dir + "a.txt");
    EXPECT_EQ(row(a)->pin_state, core::PinState::Evicted);
    EXPECT_EQ(local(moved), "F, freed");
    EXPECT_TRUE(ids_held_twice().empty());
  }
}

}  // namespace
}  // namespace norvane::push_test
