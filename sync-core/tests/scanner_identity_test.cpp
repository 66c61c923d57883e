// Folder scanner: which new name is the file of a row whose name is gone. It is when the copy is
// proven that file (the same device, inode and birth time, or else its exact content, never an
// empty file's), never by an inode number alone, which the file system hands to the next file
// created.
#include <functional>
#include <string>

#include "norvane/testing/inode_reuse.hpp"
#include "scanner_fixture.hpp"

namespace norvane::core::scanner_testing {
namespace {

using ::testing::ElementsAre;

std::string upload_payload() { return "{\"space_id\":\"sp\"}"; }
Op upload(const std::string& key, const std::string& remote) { return Op{"upload", key, remote, upload_payload()}; }
Op del(const std::string& key, const std::string& file_id) {
  return Op{"delete", key, std::nullopt, "{\"file_id\":\"" + file_id + "\",\"space_id\":\"sp\",\"version\":\"3\"}"};
}
Op move(const std::string& key, const std::string& remote, const std::string& file_id, const std::string& from) {
  return Op{"move", key, remote,
            "{\"file_id\":\"" + file_id + "\",\"old_local_path\":\"" + from + "\",\"space_id\":\"sp\"}"};
}

class ScannerIdentityTest : public ScannerTest {
 protected:
  // Deletes the file of `old_key` and creates `new_key` with `content` under the inode number the
  // deleted file had. Where the file system does not hand the number out again at once, the row
  // of `old_key` is made to name the new file's number instead: the same look-alike, a copy whose
  // device and inode are the row's and whose birth is another.
  void replace_reusing_inode(const std::string& old_key, const std::string& new_key, const std::string& content) {
    const uint64_t freed = norvane::testing::inode_of(root_ / old_key);
    ASSERT_NE(freed, 0u);
    stdfs::remove(root_ / old_key);
    const bool reused = norvane::testing::create_reusing_inode(root_ / new_key, content, freed);
    set_mtime(root_ / new_key, kFileTime + 30);
    if (!reused) {
      exec("UPDATE local_files SET inode = " + std::to_string(norvane::testing::inode_of(root_ / new_key)) +
           " WHERE local_path = '" + old_key + "'");
    }
  }
};

// The user deletes report.txt (synchronised, id F) and saves an unrelated photo.jpg, which gets
// the freed inode number, before the next scan. The photo is a new file and report.txt a delete,
// whatever was waiting for report.txt: its delete, queued earlier and not yet carried out, stays
// queued; its waiting upload stays for the queue to find the file gone.
TEST_F(ScannerIdentityTest, AnUnrelatedFileReusingADeletedFilesInodeIsANewFile) {
  struct Case {
    const char* name;
    SyncState state;
    const char* queued;  // an operation already queued for report.txt, or null
    std::vector<Op> expected;
  };
  const Op photo = upload("docs/photo.jpg", "/photo.jpg");
  const Case cases[] = {
      {"synchronised", SyncState::Idle, nullptr, {photo, del("docs/report.txt", "F")}},
      {"its delete already queued", SyncState::Idle, "delete", {del("docs/report.txt", "F"), photo}},
      {"its edit waiting for the upload",
       SyncState::PendingUpload,
       "upload",
       {upload("docs/report.txt", "/report.txt"), photo}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM local_files; DELETE FROM sync_queue;");
    stdfs::remove_all(root_ / "docs");
    write("docs/report.txt", "quarterly report");
    LocalFile report = with_identity(synced("docs/report.txt", "quarterly report", "F"));
    report.sync_state = c.state;
    seed(report);
    if (c.queued) {
      const Op op =
          std::string(c.queued) == "delete" ? del("docs/report.txt", "F") : upload("docs/report.txt", "/report.txt");
      ASSERT_TRUE(enqueue_op(conn(), op.op_type, op.local_path, op.remote_path, op.payload).ok());
    }

    replace_reusing_inode("docs/report.txt", "docs/photo.jpg", "JPEG bytes of a holiday photo");
    const std::optional<LocalFile> before = row("docs/report.txt");
    const ScanReport r = scan();
    EXPECT_EQ(r.new_files, 1u);
    EXPECT_EQ(r.modified_files, 0u);
    EXPECT_EQ(queue(), c.expected);
    auto photo_row = row("docs/photo.jpg");
    ASSERT_TRUE(photo_row);
    EXPECT_FALSE(photo_row->file_id) << "the photo took the report's server identity";
    EXPECT_EQ(photo_row->version, 0);
    EXPECT_EQ(row("docs/report.txt"), before) << "the report's row stays for its delete";
  }
}

// Inside a dot-folder the index follows (the server sent a file there), a tracked file renamed is
// sent as a move when the copy is proven to be that file, and is tracked under its new name from
// then on. An untracked file there that is no such rename stays out, even one that got the inode
// number of the tracked file just deleted.
TEST_F(ScannerIdentityTest, ARenameInsideAFollowedDotFolderIsAMoveWhenProven) {
  const std::string from = "docs/.config/app.json", to = "docs/.config/app-renamed.json";
  const Op moved = move(to, "/.config/app-renamed.json", "F", from);
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<Op> expected;
    bool tracked_after;
  };
  const Case cases[] = {
      {"renamed", [&] { stdfs::rename(root_ / from, root_ / to); }, {moved}, true},
      {"renamed and edited",
       [&] {
         stdfs::rename(root_ / from, root_ / to);
         write(to, R"({"theme":"dark"})", kFileTime + 30);
       },
       {moved, upload(to, "/.config/app-renamed.json")},
       true},
      {"deleted, an unrelated file given its inode",
       [&] { replace_reusing_inode(from, to, "unrelated local settings"); },
       {del(from, "F")},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM local_files; DELETE FROM sync_queue;");
    stdfs::remove_all(root_ / "docs");
    write(from, R"({"theme":"light"})");
    seed(with_identity(synced(from, R"({"theme":"light"})", "F")));
    write("docs/.config/untracked.json", "stays out");
    c.change();

    const ScanReport r = scan();
    EXPECT_EQ(queue(), c.expected);
    EXPECT_EQ(r.ignored, c.tracked_after ? 1u : 2u);
    EXPECT_FALSE(row("docs/.config/untracked.json"));
    auto renamed = row(to);
    EXPECT_EQ(renamed.has_value(), c.tracked_after);
    if (renamed) {
      EXPECT_EQ(renamed->file_id, "F");
      EXPECT_FALSE(row(from));
    }
    // Followed from then on: a second scan finds nothing more to do.
    EXPECT_EQ(scan().queued, 0u);
  }
}

// The same file moved with its folder and edited before the scan: its device, inode and birth
// time prove it, and it goes up as a move of its server file, then its content as the next
// version. A row recorded before the birth time was kept (or on a file system that keeps none)
// proves nothing by its inode: the copy is a new file and the old name a delete (its content, had
// it not changed, would still prove the move).
TEST_F(ScannerIdentityTest, AFileMovedAndEditedIsTheSameFileOnlyWhenItsBirthIsKnown) {
  const std::string to = "docs/archive/report.txt";
  for (const bool birth_recorded : {true, false}) {
    SCOPED_TRACE(birth_recorded ? "birth time recorded" : "no birth time");
    exec("DELETE FROM local_files; DELETE FROM sync_queue;");
    stdfs::remove_all(root_ / "docs");
    write("docs/report.txt", "quarterly report");
    LocalFile report = with_identity(synced("docs/report.txt", "quarterly report", "F"));
    if (!birth_recorded) report.birth_ns.reset();
    seed(report);

    stdfs::create_directories(root_ / "docs/archive");
    stdfs::rename(root_ / "docs/report.txt", root_ / to);
    write(to, "quarterly report, revised", kFileTime + 30);
    scan();
    if (report.birth_ns) {
      EXPECT_EQ(queue(), (std::vector<Op>{move(to, "/archive/report.txt", "F", "docs/report.txt"),
                                          upload(to, "/archive/report.txt")}));
      EXPECT_EQ(row(to)->file_id, "F");
    } else {
      EXPECT_EQ(queue(), (std::vector<Op>{upload(to, "/archive/report.txt"), del("docs/report.txt", "F")}));
      EXPECT_FALSE(row(to)->file_id);
    }
  }
}

// Which row a new name is, the stronger proof first: a recorded identity (device, inode and birth
// time) that names a row whose name is gone decides, whatever the content; the content decides
// only where the identity names no row, never for an empty file (every empty file has the same
// digest), and in a followed dot-folder only for a row that never recorded its identity.
TEST_F(ScannerIdentityTest, TheIdentityGoesBeforeTheContentAndAnEmptyFileProvesNothing) {
  enum class Recorded { Identity, NoBirth, Nothing };
  // Writes `key` and seeds its synchronised row, which recorded what `recorded` says of the copy.
  auto track = [&](const std::string& key, const std::string& content, const std::string& id, Recorded recorded) {
    write(key, content);
    LocalFile f = synced(key, content, id);
    if (recorded != Recorded::Nothing) f = with_identity(f);
    if (recorded == Recorded::NoBirth) f.birth_ns.reset();
    seed(f);
  };
  auto rename = [&](const std::string& from, const std::string& to) {
    stdfs::create_directories((root_ / to).parent_path());
    stdfs::rename(root_ / from, root_ / to);
  };
  auto remove = [&](const std::string& key) { stdfs::remove(root_ / key); };
  auto follow_config = [&] { track("docs/.config/settings.ini", "[ui]", "S", Recorded::Identity); };

  struct Case {
    const char* name;
    std::function<void()> before;
    std::function<void()> change;
    std::vector<Op> expected;
    const char* untracked;  // a new name left without a row, or null
  };
  const Case cases[] = {
      {"renamed and emptied, an empty file deleted",
       [&] {
         track("docs/report.txt", "quarterly report", "R", Recorded::Identity);
         track("docs/blank.txt", "", "B", Recorded::Identity);
       },
       [&] {
         rename("docs/report.txt", "docs/report2.txt");
         write("docs/report2.txt", "", kFileTime + 30);
         remove("docs/blank.txt");
       },
       {move("docs/report2.txt", "/report2.txt", "R", "docs/report.txt"), upload("docs/report2.txt", "/report2.txt"),
        del("docs/blank.txt", "B")},
       nullptr},
      {"renamed and given the content of a file deleted",
       [&] {
         track("docs/report.txt", "quarterly report", "R", Recorded::Identity);
         track("docs/agenda.txt", "agenda", "A", Recorded::Identity);
       },
       [&] {
         rename("docs/report.txt", "docs/report2.txt");
         write("docs/report2.txt", "agenda", kFileTime + 30);
         remove("docs/agenda.txt");
       },
       {move("docs/report2.txt", "/report2.txt", "R", "docs/report.txt"), upload("docs/report2.txt", "/report2.txt"),
        del("docs/agenda.txt", "A")},
       nullptr},
      {"a file never sent, renamed and given the content of a file deleted",
       [&] {
         track("docs/agenda.txt", "agenda", "A", Recorded::Identity);
         write("docs/draft.txt", "agenda");
         LocalFile draft = with_identity(synced("docs/draft.txt", "agenda"));
         draft.file_id.reset();
         draft.sync_state = SyncState::PendingUpload;
         seed(draft);
       },
       [&] {
         rename("docs/draft.txt", "docs/final.txt");
         remove("docs/agenda.txt");
       },
       {upload("docs/final.txt", "/final.txt"), del("docs/agenda.txt", "A")},
       nullptr},
      {"an empty file renamed",
       [&] { track("docs/blank.txt", "", "B", Recorded::Identity); },
       [&] { rename("docs/blank.txt", "docs/blank2.txt"); },
       {move("docs/blank2.txt", "/blank2.txt", "B", "docs/blank.txt")},
       nullptr},
      {"an empty file renamed, its birth time not recorded",
       [&] { track("docs/blank.txt", "", "B", Recorded::NoBirth); },
       [&] { rename("docs/blank.txt", "docs/blank2.txt"); },
       {upload("docs/blank2.txt", "/blank2.txt"), del("docs/blank.txt", "B")},
       nullptr},
      {"a new empty file, an empty file deleted",
       [&] { track("docs/blank.txt", "", "B", Recorded::Identity); },
       [&] {
         remove("docs/blank.txt");
         write("docs/new.txt", "");
       },
       {upload("docs/new.txt", "/new.txt"), del("docs/blank.txt", "B")},
       nullptr},
      {"copied, then the original deleted",
       [&] { track("docs/report.txt", "quarterly report", "R", Recorded::Identity); },
       [&] {
         write("docs/report-copy.txt", "quarterly report");
         remove("docs/report.txt");
       },
       {move("docs/report-copy.txt", "/report-copy.txt", "R", "docs/report.txt")},
       nullptr},
      {"a copy listed before the renamed file",
       [&] { track("docs/m.txt", "minutes", "M", Recorded::Identity); },
       [&] {
         write("docs/a-copy.txt", "minutes");
         rename("docs/m.txt", "docs/n-renamed.txt");
       },
       {move("docs/n-renamed.txt", "/n-renamed.txt", "M", "docs/m.txt"), upload("docs/a-copy.txt", "/a-copy.txt")},
       nullptr},
      {"an untracked empty file in a followed dot-folder, an empty file deleted",
       [&] {
         follow_config();
         track("docs/empty.txt", "", "E", Recorded::Identity);
         write("docs/.config/LOCK", "");
       },
       [&] { remove("docs/empty.txt"); },
       {del("docs/empty.txt", "E")},
       "docs/.config/LOCK"},
      {"the same, the empty file recorded without its identity",
       [&] {
         follow_config();
         track("docs/empty.txt", "", "E", Recorded::Nothing);
         write("docs/.config/LOCK", "");
       },
       [&] { remove("docs/empty.txt"); },
       {del("docs/empty.txt", "E")},
       "docs/.config/LOCK"},
      {"a copy in a followed dot-folder of a file deleted that recorded its identity",
       [&] {
         follow_config();
         track("docs/report.txt", "quarterly report", "R", Recorded::Identity);
       },
       [&] {
         write("docs/.config/report.txt", "quarterly report");
         remove("docs/report.txt");
       },
       {del("docs/report.txt", "R")},
       "docs/.config/report.txt"},
      {"a copy in a followed dot-folder of a file deleted recorded without its identity",
       [&] {
         follow_config();
         track("docs/report.txt", "quarterly report", "R", Recorded::Nothing);
       },
       [&] {
         write("docs/.config/report.txt", "quarterly report");
         remove("docs/report.txt");
       },
       {move("docs/.config/report.txt", "/.config/report.txt", "R", "docs/report.txt")},
       nullptr},
      {"moved into a followed dot-folder and edited",
       [&] {
         follow_config();
         track("docs/report.txt", "quarterly report", "R", Recorded::Identity);
       },
       [&] {
         rename("docs/report.txt", "docs/.config/report.txt");
         write("docs/.config/report.txt", "revised", kFileTime + 30);
       },
       {move("docs/.config/report.txt", "/.config/report.txt", "R", "docs/report.txt"),
        upload("docs/.config/report.txt", "/.config/report.txt")},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM local_files; DELETE FROM sync_queue;");
    stdfs::remove_all(root_ / "docs");
    c.before();
    c.change();

    scan();
    EXPECT_EQ(queue(), c.expected);
    if (c.untracked) {
      EXPECT_FALSE(row(c.untracked));
    }
    // Settled: a second scan finds nothing more to do.
    EXPECT_EQ(scan().queued, 0u);
  }
}

}  // namespace
}  // namespace norvane::core::scanner_testing
