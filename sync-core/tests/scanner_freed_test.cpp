// Folder scanner: a freed file (its copy removed to free space, its row kept as a placeholder) or
// one asked back and not yet downloaded has no content on this disk. A file that comes to its name
// is never that file's next version, and the placeholder follows its folder's rename.
#include <functional>
#include <string>

#include "scanner_fixture.hpp"

namespace norvane::core::scanner_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

Op move(const std::string& key, const std::string& file_id, const std::string& from) {
  return Op{"move", key, "/" + key.substr(key.find('/') + 1),
            "{\"file_id\":\"" + file_id + "\",\"old_local_path\":\"" + from + "\",\"space_id\":\"sp\"}"};
}

class ScannerFreedTest : public ScannerTest {
 protected:
  void reset() {
    exec("DELETE FROM local_files; DELETE FROM sync_queue;");
    stdfs::remove_all(root_ / "docs");
    stdfs::create_directories(root_ / "docs");
  }
  // The row of a file whose copy is not on the disk: freed, or asked back.
  LocalFile placeholder(const std::string& key, bool freed) {
    LocalFile f = synced(key, "F's content on the server", "F");
    if (freed) {
      f.pin_state = PinState::Evicted;
    } else {
      f.sync_state = SyncState::PendingDownload;
    }
    seed(f);
    return f;
  }
};

// Whatever file comes to the name (a new save, an editor's save, a copy, another synchronised file
// renamed there) is kept and marked as a conflict: nothing goes up against F, which stays on the
// server as it is and stays freed. A synchronised file renamed there is that rename, never the
// delete of its server file: its row waits for its server file, which comes back at its old name.
TEST_F(ScannerFreedTest, AFileAtTheNameOfAFileWhoseContentIsNotHereIsAConflict) {
  struct Case {
    const char* name;
    std::function<void()> arrive;
    bool renamed;  // b.txt (synchronised, id B) is what came
  };
  const Case ways[] = {
      {"a new save", [&] { write("docs/a.txt", "a new file"); }, false},
      {"an editor's save",
       [&] {
         write("docs/.a.txt.swp", "saved by an editor");
         stdfs::rename(root_ / "docs/.a.txt.swp", root_ / "docs/a.txt");
       },
       false},
      {"a copy of another file", [&] { stdfs::copy_file(root_ / "docs/b.txt", root_ / "docs/a.txt"); }, false},
      {"another file renamed there", [&] { stdfs::rename(root_ / "docs/b.txt", root_ / "docs/a.txt"); }, true},
  };
  for (const bool freed : {true, false}) {
    for (const Case& c : ways) {
      SCOPED_TRACE(std::string(freed ? "freed, " : "asked back, ") + c.name);
      reset();
      const LocalFile before = placeholder("docs/a.txt", freed);
      write("docs/b.txt", "content B");
      const LocalFile b = with_identity(synced("docs/b.txt", "content B", "B"));
      seed(b);
      c.arrive();

      scan();
      EXPECT_THAT(queue(), IsEmpty());
      // The row records which file it keeps (its identity, with no change time that could ever
      // prove F's content there).
      LocalFile expected = with_identity(before);
      expected.ctime_ns.reset();
      expected.sync_state = SyncState::Conflict;
      auto a = row("docs/a.txt");
      ASSERT_TRUE(a);
      EXPECT_TRUE(a->last_error);
      a->last_error.reset();
      a->updated_at = expected.updated_at;
      EXPECT_EQ(*a, expected) << "F's row keeps its server file, version, digest, stamp and place";
      auto b_after = row("docs/b.txt");
      ASSERT_TRUE(b_after);
      EXPECT_EQ(b_after->sync_state, c.renamed ? SyncState::PendingDownload : SyncState::Idle);
      EXPECT_EQ(b_after->file_id, "B");

      // Settled: nothing more, and the conflict stays.
      scan();
      EXPECT_THAT(queue(), IsEmpty());
      EXPECT_EQ(row("docs/a.txt")->sync_state, SyncState::Conflict);
    }
  }
}

// The very content F had, copied back by hand, is F's copy again.
TEST_F(ScannerFreedTest, FsOwnContentCopiedBackIsNoConflict) {
  reset();
  const LocalFile before = placeholder("docs/a.txt", true);
  write("docs/a.txt", "F's content on the server");
  scan();
  EXPECT_THAT(queue(), IsEmpty());
  EXPECT_EQ(row("docs/a.txt")->sync_state, SyncState::Idle);
  EXPECT_EQ(row("docs/a.txt")->file_id, "F");
}

// A freed file follows its folder's rename as the folder's other files do, at any depth; a freed
// file of a folder the user deleted stays where it was (the user did not see it).
TEST_F(ScannerFreedTest, AFreedFileFollowsItsFoldersRename) {
  reset();
  placeholder("docs/sub/deep/a.txt", true);
  write("docs/sub/b.txt", "content B");
  seed(with_identity(synced("docs/sub/b.txt", "content B", "B")));
  stdfs::rename(root_ / "docs/sub", root_ / "docs/sub2");

  scan();
  EXPECT_THAT(queue(), UnorderedElementsAre(move("docs/sub2/b.txt", "B", "docs/sub/b.txt"),
                                            move("docs/sub2/deep/a.txt", "F", "docs/sub/deep/a.txt")));
  EXPECT_FALSE(row("docs/sub/deep/a.txt"));
  auto moved = row("docs/sub2/deep/a.txt");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->file_id, "F");
  EXPECT_EQ(moved->pin_state, PinState::Evicted);
  EXPECT_EQ(scan().queued, 0u);

  reset();
  placeholder("docs/sub/a.txt", true);
  write("docs/sub/b.txt", "content B");
  seed(with_identity(synced("docs/sub/b.txt", "content B", "B")));
  stdfs::remove_all(root_ / "docs/sub");
  scan();
  EXPECT_THAT(queue(), ElementsAre(Op{"delete", "docs/sub/b.txt", std::nullopt,
                                      "{\"file_id\":\"B\",\"space_id\":\"sp\",\"version\":\"3\"}"}));
  EXPECT_TRUE(row("docs/sub/a.txt"));
}

}  // namespace
}  // namespace norvane::core::scanner_testing
