// A local rename stays one rename whatever meets it: a pull that finds the renamed copy first (the
// other device renamed the file the same way, or made another file at the new name), copies made
// beside it, and renames made one after another before a scan. No server file is deleted for it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "push_fixture.hpp"

namespace norvane::push_test {
namespace {

class RenameRaceTest : public PushTest {
 protected:
  void SetUp() override {
    PushTest::SetUp();
    drive->add_space({"sp1", "Documents", "docs"});
  }
  void rename(const std::string& from, const std::string& to) {
    stdfs::create_directories((root / "docs" / to).parent_path());
    stdfs::rename(root / "docs" / from, root / "docs" / to);
  }
};

// a.txt (F) is renamed to b.txt here while the pull meets the renamed copy first. When the other
// device made the same rename, the copy is F with the user's edit: it goes up as F's next version
// at /b.txt. When the other device made another file G at /b.txt, F stays on the server and comes
// back at its old name, and the user's copy stays aside as a conflict. No delete is ever sent.
TEST_F(RenameRaceTest, ARenameThePullMeetsFirstIsNeverADelete) {
  enum class Other { SameRename, NewFileThere };
  struct Case {
    const char* name;
    Other other;
    bool edit;
    bool push_first;
  };
  const Case cases[] = {
      {"the same rename on the other device, the copy edited here", Other::SameRename, true, false},
      {"the same rename on the other device", Other::SameRename, false, false},
      {"another file made at the new name", Other::NewFileThere, false, false},
      {"another file made at the new name, pushed first", Other::NewFileThere, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "case" + std::to_string(n++) + "/";
    const std::string f = seed("sp1", "/" + dir + "a.txt", "F, as synchronised");
    pull_any();  // the cases before leave conflicts to show
    ASSERT_EQ(row("docs/" + dir + "a.txt")->file_id, f);
    drive->clear_requests();

    rename(dir + "a.txt", dir + "b.txt");
    if (c.edit) write_file(root / "docs" / dir / "b.txt", "F, edited here after the rename");
    std::string g;
    if (c.other == Other::SameRename) {
      ASSERT_TRUE(drive->move_file(f, "/" + dir + "b.txt"));
    } else {
      g = seed("sp1", "/" + dir + "b.txt", "G, the other device's file");
    }
    if (c.push_first) push();
    pull_any();
    rounds(2);

    EXPECT_TRUE(drive->requests(Route::DeleteFile).empty()) << "a rename was sent as a delete";
    if (c.other == Other::SameRename) {
      const std::string content = c.edit ? "F, edited here after the rename" : "F, as synchronised";
      EXPECT_EQ(server_path(f), "/" + dir + "b.txt");
      EXPECT_EQ(server_content(f), content);
      EXPECT_EQ(drive->file(f)->version, c.edit ? 2 : 1);
      EXPECT_EQ(local("docs/" + dir + "b.txt"), content);
      EXPECT_EQ(local("docs/" + dir + "a.txt"), "<absent>");
      ASSERT_TRUE(row("docs/" + dir + "b.txt"));
      EXPECT_EQ(row("docs/" + dir + "b.txt")->file_id, f);
      EXPECT_EQ(row("docs/" + dir + "b.txt")->sync_state, core::SyncState::Idle);
    } else {
      EXPECT_EQ(server_path(f), "/" + dir + "a.txt");
      EXPECT_EQ(server_content(f), "F, as synchronised");
      EXPECT_EQ(server_content(g), "G, the other device's file");
      EXPECT_EQ(local("docs/" + dir + "a.txt"), "F, as synchronised") << "F comes back at its old name";
      if (!c.push_first) {
        EXPECT_EQ(local("docs/" + dir + "b.txt"), "F, as synchronised") << "the user's copy stays";
        EXPECT_EQ(row("docs/" + dir + "b.txt")->sync_state, core::SyncState::Conflict);
      }
    }
  }
}

// Copies of m.txt made beside its rename, some listed before the renamed file and some after: the
// renamed file keeps m.txt's server file (its identity proves it), the copies are new files, and
// deleting a copy later deletes only that copy's server file.
TEST_F(RenameRaceTest, ACopyListedBeforeTheRenamedFileNeverTakesItsServerFile) {
  const std::string f = seed("sp1", "/m.txt", "minutes of the meeting");
  pull();
  for (const char* copy : {"0-copy.txt", "a-copy.txt", "m-copy.txt", "z-copy.txt"})
    stdfs::copy_file(root / "docs/m.txt", root / "docs" / copy);
  rename("m.txt", "n-renamed.txt");
  push();
  EXPECT_EQ(server_path(f), "/n-renamed.txt");
  EXPECT_EQ(row("docs/n-renamed.txt")->file_id, f);

  stdfs::remove(root / "docs/m-copy.txt");
  rounds(1);
  EXPECT_EQ(server_path(f), "/n-renamed.txt");
  EXPECT_EQ(server_content(f), "minutes of the meeting");
  EXPECT_EQ(remote_content("sp1", "/m-copy.txt"), "<absent>");
  EXPECT_EQ(remote_content("sp1", "/0-copy.txt"), "minutes of the meeting");
}

// Renames made one after another before a scan (b to c, then a to b; the same with folders) go up
// as moves in an order the server accepts, even when another device edited the file the chain
// moves away; no server file is deleted. Controls: two files swapped keep their server files with
// each other's content; an editor's save over a file is that file's next version.
TEST_F(RenameRaceTest, ARenameChainMovesEveryFileAndDeletesNone) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path, content
    std::function<void(const std::string& dir)> change;
    std::function<void(const std::vector<std::string>& ids)> colleague;
    std::vector<std::pair<size_t, std::string>> expected;  // file index, path it ends at
    std::vector<std::pair<size_t, std::string>> contents;  // file index, content it ends with
  };
  auto none = [](const std::vector<std::string>&) {};
  const Case cases[] = {
      {"b to c, then a to b",
       {{"a.txt", "content A"}, {"b.txt", "content B"}},
       [&](const std::string& d) {
         rename(d + "b.txt", d + "c.txt");
         rename(d + "a.txt", d + "b.txt");
       },
       none,
       {{0, "b.txt"}, {1, "c.txt"}},
       {{0, "content A"}, {1, "content B"}}},
      {"b to c, then a to b, b edited on the other device",
       {{"a.txt", "content A"}, {"b.txt", "content B"}},
       [&](const std::string& d) {
         rename(d + "b.txt", d + "c.txt");
         rename(d + "a.txt", d + "b.txt");
       },
       [&](const std::vector<std::string>& ids) { update(ids[1], "content B, edited on the other device"); },
       {{0, "b.txt"}, {1, "c.txt"}},
       {{0, "content A"}, {1, "content B, edited on the other device"}}},
      {"a folder renamed away, another renamed to its old name",
       {{"proj/x.txt", "old x"}, {"proj-new/x.txt", "new x"}, {"proj-new/y.txt", "new y"}},
       [&](const std::string& d) {
         rename(d + "proj", d + "proj-old");
         rename(d + "proj-new", d + "proj");
       },
       none,
       {{0, "proj-old/x.txt"}, {1, "proj/x.txt"}, {2, "proj/y.txt"}},
       {{0, "old x"}, {1, "new x"}, {2, "new y"}}},
      {"a swap",
       {{"a.txt", "content A"}, {"b.txt", "content B"}},
       [&](const std::string& d) {
         rename(d + "a.txt", d + "tmp");
         rename(d + "b.txt", d + "a.txt");
         rename(d + "tmp", d + "b.txt");
       },
       none,
       {{0, "a.txt"}, {1, "b.txt"}},
       {{0, "content B"}, {1, "content A"}}},
      {"an editor's save over a file",
       {{"a.txt", "content A"}},
       [&](const std::string& d) {
         write_file(root / "docs" / d / ".a.txt.swp", "content A, saved by an editor");
         rename(d + ".a.txt.swp", d + "a.txt");
       },
       none,
       {{0, "a.txt"}},
       {{0, "content A, saved by an editor"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "chain" + std::to_string(n++) + "/";
    std::vector<std::string> ids;
    for (const auto& [path, content] : c.files) ids.push_back(seed("sp1", "/" + dir + path, content));
    pull();
    drive->clear_requests();

    c.change(dir);
    c.colleague(ids);
    rounds(2);

    EXPECT_TRUE(drive->requests(Route::DeleteFile).empty()) << "a server file was deleted";
    for (const auto& [i, path] : c.expected) {
      EXPECT_EQ(server_path(ids[i]), "/" + dir + path) << c.files[i].first;
      EXPECT_EQ(row("docs/" + dir + path)->file_id, ids[i]) << path;
    }
    for (const auto& [i, content] : c.contents) {
      EXPECT_EQ(server_content(ids[i]), content) << c.files[i].first;
      EXPECT_EQ(local("docs/" + dir + c.expected[i].second), content) << c.files[i].first;
    }
  }
}

}  // namespace
}  // namespace norvane::push_test
