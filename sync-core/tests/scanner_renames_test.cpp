// Folder scanner: renames met together in one scan (a chain, a folder renamed over another's old
// name, copies beside a rename, a swap), and what a name whose file is gone becomes when its
// recorded identity stands elsewhere. Every server file keeps its history: a rename goes up as a
// move, in an order the server accepts, and no server file is deleted while the content that left
// it has not reached the server.
#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "scanner_fixture.hpp"

namespace norvane::core::scanner_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

Op upload(const std::string& key) {
  return Op{"upload", key, "/" + key.substr(key.find('/') + 1), "{\"space_id\":\"sp\"}"};
}
Op del(const std::string& key, const std::string& file_id) {
  return Op{"delete", key, std::nullopt, "{\"file_id\":\"" + file_id + "\",\"space_id\":\"sp\",\"version\":\"3\"}"};
}
Op move(const std::string& key, const std::string& file_id, const std::string& from) {
  return Op{"move", key, "/" + key.substr(key.find('/') + 1),
            "{\"file_id\":\"" + file_id + "\",\"old_local_path\":\"" + from + "\",\"space_id\":\"sp\"}"};
}

class ScannerRenamesTest : public ScannerTest {
 protected:
  // Writes `key` and seeds its synchronised row with the copy's identity.
  void track(const std::string& key, const std::string& content, const std::string& id) {
    write(key, content);
    seed(with_identity(synced(key, content, id)));
  }
  void rename(const std::string& from, const std::string& to) {
    stdfs::create_directories((root_ / to).parent_path());
    stdfs::rename(root_ / from, root_ / to);
  }
  void reset() {
    exec("DELETE FROM local_files; DELETE FROM sync_queue;");
    stdfs::remove_all(root_ / "docs");
  }
  // Where `op` stands in the queue; the queue's size when it is not there.
  static size_t position(const std::vector<Op>& q, const Op& op) {
    return static_cast<size_t>(std::find(q.begin(), q.end(), op) - q.begin());
  }
};

// Renames made together before one scan. Identity decides for every new name before any content
// match: a copy listed before the renamed file never takes its server file. A name whose file moved
// on to a new name and that another renamed file took (b to c, then a to b) is that other file's
// new place: both go up as moves, the one that frees a name before the one that takes it. Files
// that only swapped names keep their server files, each with the other's content.
TEST_F(ScannerRenamesTest, RenamesMetInOneScanKeepEveryServerFile) {
  struct Case {
    const char* name;
    std::function<void()> before;
    std::function<void()> change;
    std::vector<Op> expected;                              // in any order, but for `ordered`
    std::vector<std::pair<Op, Op>> ordered;                // the first goes before the second
    std::vector<std::pair<std::string, std::string>> ids;  // key, server id of its row ("" none)
  };
  const Case cases[] = {
      {"a chain: b to c, then a to b",
       [&] {
         track("docs/a.txt", "content A", "A");
         track("docs/b.txt", "content B", "B");
       },
       [&] {
         rename("docs/b.txt", "docs/c.txt");
         rename("docs/a.txt", "docs/b.txt");
       },
       {move("docs/c.txt", "B", "docs/b.txt"), move("docs/b.txt", "A", "docs/a.txt")},
       {{move("docs/c.txt", "B", "docs/b.txt"), move("docs/b.txt", "A", "docs/a.txt")}},
       {{"docs/c.txt", "B"}, {"docs/b.txt", "A"}}},
      {"a longer chain, the last file edited",
       [&] {
         track("docs/a.txt", "content A", "A");
         track("docs/b.txt", "content B", "B");
         track("docs/c.txt", "content C", "C");
       },
       [&] {
         rename("docs/c.txt", "docs/d.txt");
         rename("docs/b.txt", "docs/c.txt");
         rename("docs/a.txt", "docs/b.txt");
         write("docs/b.txt", "content A, edited", kFileTime + 30);
       },
       {move("docs/d.txt", "C", "docs/c.txt"), move("docs/c.txt", "B", "docs/b.txt"),
        move("docs/b.txt", "A", "docs/a.txt"), upload("docs/b.txt")},
       {{move("docs/d.txt", "C", "docs/c.txt"), move("docs/c.txt", "B", "docs/b.txt")},
        {move("docs/c.txt", "B", "docs/b.txt"), move("docs/b.txt", "A", "docs/a.txt")},
        {move("docs/b.txt", "A", "docs/a.txt"), upload("docs/b.txt")}},
       {{"docs/d.txt", "C"}, {"docs/c.txt", "B"}, {"docs/b.txt", "A"}}},
      {"a folder renamed away, another renamed to its old name",
       [&] {
         track("docs/proj/x.txt", "old x", "P");
         track("docs/proj/y.txt", "old y", "Q");
         track("docs/proj-new/x.txt", "new x", "N");
       },
       [&] {
         rename("docs/proj", "docs/proj-old");
         rename("docs/proj-new", "docs/proj");
       },
       {move("docs/proj-old/x.txt", "P", "docs/proj/x.txt"), move("docs/proj-old/y.txt", "Q", "docs/proj/y.txt"),
        move("docs/proj/x.txt", "N", "docs/proj-new/x.txt")},
       {{move("docs/proj-old/x.txt", "P", "docs/proj/x.txt"), move("docs/proj/x.txt", "N", "docs/proj-new/x.txt")}},
       {{"docs/proj-old/x.txt", "P"}, {"docs/proj-old/y.txt", "Q"}, {"docs/proj/x.txt", "N"}}},
      {"copies listed before and after a renamed file",
       [&] { track("docs/m.txt", "minutes", "F"); },
       [&] {
         for (const char* copy : {"docs/0-copy.txt", "docs/a-copy.txt", "docs/m-copy.txt", "docs/z-copy.txt"})
           write(copy, "minutes");
         rename("docs/m.txt", "docs/n-renamed.txt");
       },
       {move("docs/n-renamed.txt", "F", "docs/m.txt"), upload("docs/0-copy.txt"), upload("docs/a-copy.txt"),
        upload("docs/m-copy.txt"), upload("docs/z-copy.txt")},
       {},
       {{"docs/n-renamed.txt", "F"}, {"docs/0-copy.txt", ""}, {"docs/m-copy.txt", ""}, {"docs/z-copy.txt", ""}}},
      {"a swap",
       [&] {
         track("docs/a.txt", "content A", "A");
         track("docs/b.txt", "content B", "B");
       },
       [&] {
         rename("docs/a.txt", "docs/tmp");
         rename("docs/b.txt", "docs/a.txt");
         rename("docs/tmp", "docs/b.txt");
       },
       {upload("docs/a.txt"), upload("docs/b.txt")},
       {},
       {{"docs/a.txt", "A"}, {"docs/b.txt", "B"}}},
      {"an editor's save over a file",
       [&] { track("docs/a.txt", "content A", "A"); },
       [&] {
         write("docs/a.txt.swp", "content A, saved");
         rename("docs/a.txt.swp", "docs/a.txt");
       },
       {upload("docs/a.txt")},
       {},
       {{"docs/a.txt", "A"}}},
      // The original renamed to a backup name, a new file written at the name: the name's file
      // edited, not a chain (no row knows the file now at the name); the backup is a new file.
      {"a save keeping a backup (sed -i.bak)",
       [&] { track("docs/a.txt", "content A", "A"); },
       [&] {
         rename("docs/a.txt", "docs/a.txt.bak");
         write("docs/a.txt", "content A, saved", kFileTime + 30);
       },
       {upload("docs/a.txt"), upload("docs/a.txt.bak")},
       {},
       {{"docs/a.txt", "A"}, {"docs/a.txt.bak", ""}}},
      {"an editor's save keeping a backup over the last one",
       [&] {
         track("docs/a.txt", "content A, saved", "A");
         track("docs/a.txt~", "content A", "K");
       },
       [&] {
         rename("docs/a.txt", "docs/a.txt~");
         write("docs/a.txt", "content A, saved twice", kFileTime + 30);
       },
       {upload("docs/a.txt"), upload("docs/a.txt~")},
       {},
       {{"docs/a.txt", "A"}, {"docs/a.txt~", "K"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.before();
    c.change();
    scan();
    const std::vector<Op> q = queue();
    EXPECT_THAT(q, UnorderedElementsAreArray(c.expected));
    for (const auto& [first, second] : c.ordered) EXPECT_LT(position(q, first), position(q, second));
    for (const auto& [key, id] : c.ids) {
      auto r = row(key);
      ASSERT_TRUE(r) << key;
      EXPECT_EQ(r->file_id.value_or(""), id) << key;
    }
    // Settled: a second scan finds nothing more to do.
    EXPECT_EQ(scan().queued, 0u);
  }
}

// A synchronised file whose name the walk leaves out (a server file named like a temporary) moves
// with its folder: proven by its identity, it goes up as a move, never as a delete. An untracked
// file of such a name stays out, even one that got a deleted file's inode number.
TEST_F(ScannerRenamesTest, AFileOfAnIgnoredNameRenamedWithItsFolderIsAMove) {
  track("docs/a/c/x.txt.part", "a server file named like a temporary", "P");
  track("docs/a/c/y.txt", "content Y", "Y");
  write("docs/a/c/untracked.tmp", "an application's temporary");
  rename("docs/a/c", "docs/a/d");
  scan();
  EXPECT_THAT(queue(), UnorderedElementsAreArray({move("docs/a/d/x.txt.part", "P", "docs/a/c/x.txt.part"),
                                                  move("docs/a/d/y.txt", "Y", "docs/a/c/y.txt")}));
  EXPECT_EQ(row("docs/a/d/x.txt.part")->file_id, "P");
  EXPECT_FALSE(row("docs/a/d/untracked.tmp"));
  EXPECT_EQ(scan().queued, 0u);
}

// A name whose file is gone, its recorded identity held by a copy elsewhere, is never sent as a
// delete while that copy's content has not reached the server: a copy the pull kept aside as a
// conflict (the name it took was another file's on the server) leaves the row waiting for the
// server's file, which comes back at its old name; a copy whose upload waits (a file renamed over
// another one, which it replaces as that file's next version) holds the delete back until its
// content is on the server. A copy whose content went up lets the delete go.
TEST_F(ScannerRenamesTest, AGoneNameWhoseIdentityStandsElsewhereIsNoDeleteWhileItsContentIsOnlyHere) {
  struct Case {
    const char* name;
    SyncState holder_state;
    bool holder_has_id;
    std::vector<Op> expected;
    SyncState gone_row_after;
  };
  const Case cases[] = {
      {"kept aside by the pull as a conflict", SyncState::Conflict, false, {}, SyncState::PendingDownload},
      {"a conflict under its own server file", SyncState::Conflict, true, {}, SyncState::PendingDownload},
      {"waiting for its upload", SyncState::PendingUpload, true, {upload("docs/b.txt")}, SyncState::Idle},
      {"synchronised", SyncState::Idle, true, {del("docs/a.txt", "A")}, SyncState::Idle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    track("docs/a.txt", "content A", "A");
    rename("docs/a.txt", "docs/b.txt");
    LocalFile holder = with_identity(synced("docs/b.txt", "content A", "B"));
    holder.sync_state = c.holder_state;
    if (!c.holder_has_id) {
      holder.file_id.reset();
      holder.version = 0;
    }
    seed(holder);

    scan();
    EXPECT_EQ(queue(), c.expected);
    auto gone = row("docs/a.txt");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->sync_state, c.gone_row_after);
    EXPECT_EQ(row("docs/b.txt"), holder);
  }
}

// A file renamed over another (b deleted, a renamed to b) is an edit of b's file. a's server file
// goes only once that content is on the server as b's next version.
TEST_F(ScannerRenamesTest, AFileRenamedOverAnotherIsDeletedOnceItsContentWentUp) {
  track("docs/a.txt", "content A", "A");
  track("docs/b.txt", "content B", "B");
  stdfs::remove(root_ / "docs/b.txt");
  rename("docs/a.txt", "docs/b.txt");
  scan();
  EXPECT_THAT(queue(), ElementsAre(upload("docs/b.txt")));
  EXPECT_EQ(row("docs/b.txt")->file_id, "B");

  // The upload went through.
  exec(
      "DELETE FROM sync_queue; UPDATE local_files SET sync_state = 'idle', version = 4 WHERE local_path = "
      "'docs/b.txt'");
  scan();
  EXPECT_THAT(queue(), ElementsAre(del("docs/a.txt", "A")));
}

// A delete still waiting in the queue goes once a file is at its name again: a new file saved there
// is that name's file's next version; the file put back (from the trash), or the same bytes saved
// again, is the name's file as it was, and nothing is sent.
TEST_F(ScannerRenamesTest, AFileAtANameWhoseDeleteWaitsDropsTheDelete) {
  struct Case {
    const char* name;
    std::function<void()> arrive;
    std::vector<Op> expected;
    SyncState state;
  };
  const stdfs::path trash = root_.parent_path() / "trash.txt";
  const Case cases[] = {
      {"a new file saved under the same name",
       [&] { write("docs/a.txt", "a new file, saved under the same name", kFileTime + 30); },
       {upload("docs/a.txt")},
       SyncState::PendingUpload},
      {"the file put back from the trash", [&] { stdfs::rename(trash, root_ / "docs/a.txt"); }, {}, SyncState::Idle},
      {"the same bytes saved again", [&] { write("docs/a.txt", "content A", kFileTime + 30); }, {}, SyncState::Idle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    track("docs/a.txt", "content A", "A");
    stdfs::rename(root_ / "docs/a.txt", trash);
    scan();
    ASSERT_THAT(queue(), ElementsAre(del("docs/a.txt", "A")));
    c.arrive();
    scan();
    EXPECT_THAT(queue(), UnorderedElementsAreArray(c.expected));
    EXPECT_EQ(row("docs/a.txt")->file_id, "A");
    EXPECT_EQ(row("docs/a.txt")->sync_state, c.state);
    stdfs::remove(trash);
  }
}

}  // namespace
}  // namespace norvane::core::scanner_testing
