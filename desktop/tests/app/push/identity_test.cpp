// Which server file a local copy is, end to end: a copy found under a new name keeps a server
// file's identity only when it is proven to be that file (its exact content, or the same device,
// inode and birth time), never by an inode number the file system handed on to an unrelated file.
#include <gtest/gtest.h>

#include <string>

#include "norvane/testing/inode_reuse.hpp"
#include "push_fixture.hpp"

namespace norvane::push_test {
namespace {

class PushIdentityTest : public PushTest {
 protected:
  // Deletes the copy of `key`; returns the inode number it had.
  uint64_t delete_copy(const std::string& key) {
    const uint64_t freed = norvane::testing::inode_of(root / key);
    EXPECT_NE(freed, 0u);
    stdfs::remove(root / key);
    return freed;
  }

  // Creates `new_key` holding `content` under the inode number `freed` that the deleted copy of
  // `old_key` had. Where the file system does not hand the number out again, the row of `old_key`
  // is made to name the new copy's number instead: the same look-alike, a copy whose device and
  // inode are the row's and whose birth is another.
  void create_on_freed_inode(const std::string& old_key, const std::string& new_key, const std::string& content,
                             uint64_t freed) {
    if (!norvane::testing::create_reusing_inode(root / new_key, content, freed)) {
      auto r = row(old_key);
      ASSERT_TRUE(r);
      r->inode = static_cast<int64_t>(norvane::testing::inode_of(root / new_key));
      put_row(*r);
    }
  }

  void replace_reusing_inode(const std::string& old_key, const std::string& new_key, const std::string& content) {
    create_on_freed_inode(old_key, new_key, content, delete_copy(old_key));
  }

  void expect_no_conflict_rows() {
    auto c = db();
    auto all = core::page_local_files(c, -1, 0);
    ASSERT_TRUE(all.ok());
    for (const auto& r : all.value()) {
      EXPECT_NE(r.sync_state, core::SyncState::Conflict) << r.local_path;
      EXPECT_NE(r.sync_state, core::SyncState::Error) << r.local_path;
    }
  }
};

// The user deletes report.txt (synchronised, id F) and saves an unrelated photo.jpg, which gets the
// freed inode number, before the next push: report.txt is deleted on the server, or, when a
// colleague edited it meanwhile, comes back with the colleague's version; the photo goes up as a
// new file. Also when the delete was already queued (the server answered 503) and the photo
// appeared before its retry. The report's id is never moved to /photo.jpg.
TEST_F(PushIdentityTest, AnUnrelatedFileReusingADeletedFilesInodeNeverTakesItsServerFile) {
  struct Case {
    const char* name;
    bool colleague_edit;
    bool delete_refused_first;
  };
  const Case cases[] = {{"deleted", false, false},
                        {"deleted while a colleague edited it", true, false},
                        {"its delete queued, refused once", false, true}};
  drive->add_space({"sp1", "Documents", "docs"});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "report" + std::to_string(n) + ".txt", photo = "photo" + std::to_string(n++) + ".jpg";
    const std::string id = seed("sp1", "/" + name, "quarterly report");
    pull();
    ASSERT_EQ(row("docs/" + name)->file_id, id);
    drive->clear_requests();

    if (c.delete_refused_first) {
      fake::Fault unavailable{Route::DeleteFile};
      unavailable.status = 503;
      drive->add_fault(unavailable);
      const uint64_t freed = delete_copy("docs/" + name);
      push();
      ASSERT_TRUE(drive->file(id)) << "the first attempt was refused";
      create_on_freed_inode("docs/" + name, "docs/" + photo, "JPEG bytes of a holiday photo", freed);
      auto retry = db();
      ASSERT_TRUE(retry.exec("UPDATE sync_queue SET next_attempt_at = 0").ok());
    } else {
      replace_reusing_inode("docs/" + name, "docs/" + photo, "JPEG bytes of a holiday photo");
    }
    if (c.colleague_edit) update(id, "the report, edited by a colleague");

    push();
    pull();
    push();

    EXPECT_TRUE(drive->requests(Route::MoveFile).empty());
    auto sent = drive->file_at("sp1", "/" + photo);
    ASSERT_TRUE(sent);
    EXPECT_NE(sent->id, id);
    EXPECT_EQ(remote_content("sp1", "/" + photo), "JPEG bytes of a holiday photo");
    EXPECT_EQ(row("docs/" + photo)->file_id, sent->id);
    if (c.colleague_edit) {
      EXPECT_EQ(remote_content("sp1", "/" + name), "the report, edited by a colleague");
      EXPECT_EQ(read_file(root / "docs" / name), "the report, edited by a colleague");
      EXPECT_EQ(row("docs/" + name)->sync_state, core::SyncState::Idle);
    } else {
      EXPECT_FALSE(drive->file(id));
      EXPECT_FALSE(row("docs/" + name));
      EXPECT_FALSE(stdfs::exists(root / "docs" / name));
    }
    expect_no_conflict_rows();
  }
}

// Control: files the pull brought down, edited in place, then moved with their folder before the
// next push are the same files (same device, inode and birth time): each goes up as a move of its
// server file and its edit as the next version, nothing is deleted.
TEST_F(PushIdentityTest, AFolderOfPulledFilesMovedWithEditsKeepsTheirIds) {
  drive->add_space({"sp1", "Documents", "docs"});
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i)
    ids.push_back(seed("sp1", "/d/f" + std::to_string(i) + ".txt", "one " + std::to_string(i)));
  pull();
  for (int i = 0; i < 3; ++i) write_file(root / ("docs/d/f" + std::to_string(i) + ".txt"), "two " + std::to_string(i));
  stdfs::rename(root / "docs/d", root / "docs/e");
  push();
  push();

  EXPECT_TRUE(drive->requests(Route::DeleteFile).empty());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto f = drive->file(ids[i]);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->path, "/e/f" + std::to_string(i) + ".txt");
    EXPECT_EQ(f->version, 2);
    EXPECT_EQ(remote_content("sp1", f->path), "two " + std::to_string(i));
  }
  EXPECT_EQ(drive->files("sp1").size(), 3u);
}

// A file the server sent into a dot-folder, renamed there by the user: a move of the same server
// file (the rename proven by the content, or by the identity when edited too), tracked under its
// new name from then on. An unrelated file given the deleted file's inode number there stays out,
// and the deleted file is deleted.
TEST_F(PushIdentityTest, ARenameInsideAFollowedDotFolderIsSentAsAMove) {
  struct Case {
    const char* name;
    bool edited;
    bool unrelated;
  };
  const Case cases[] = {{"renamed", false, false},
                        {"renamed and edited", true, false},
                        {"deleted, an unrelated file given its inode", false, true}};
  drive->add_space({"sp1", "Documents", "docs"});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "/.config" + std::to_string(n++);
    const std::string id = seed("sp1", dir + "/app.json", R"({"theme":"light"})");
    pull();
    const std::string from = "docs" + dir + "/app.json", to = "docs" + dir + "/app-renamed.json";
    ASSERT_EQ(read_file(root / from), R"({"theme":"light"})");
    drive->clear_requests();

    if (c.unrelated) {
      replace_reusing_inode(from, to, "local only");
    } else {
      stdfs::rename(root / from, root / to);
      if (c.edited) write_file(root / to, R"({"theme":"dark"})");
    }
    push();

    if (c.unrelated) {
      EXPECT_FALSE(drive->file(id));
      EXPECT_FALSE(drive->file_at("sp1", dir + "/app-renamed.json"));
      EXPECT_FALSE(row(to));
      EXPECT_EQ(read_file(root / to), "local only");
      continue;
    }
    EXPECT_TRUE(drive->requests(Route::DeleteFile).empty());
    auto f = drive->file(id);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->status, "active");
    EXPECT_EQ(f->path, dir + "/app-renamed.json");
    EXPECT_EQ(remote_content("sp1", dir + "/app-renamed.json"),
              c.edited ? R"({"theme":"dark"})" : R"({"theme":"light"})");
    EXPECT_EQ(row(to)->file_id, id);
    EXPECT_EQ(row(to)->sync_state, core::SyncState::Idle);

    // Tracked under its new name: the next edit goes up as the next version.
    write_file(root / to, R"({"theme":"blue"})");
    push();
    EXPECT_EQ(remote_content("sp1", dir + "/app-renamed.json"), R"({"theme":"blue"})");
    EXPECT_EQ(drive->file(id)->version, c.edited ? 3 : 2);
  }
}

// Every empty file has the same digest, so an empty file's content proves nothing. The server sent
// docs/.config/settings.ini, so the index follows .config; an application keeps its own untracked
// empty LOCK file there. The user deletes the synchronised empty.txt: its delete reaches the server,
// and LOCK stays out, also once the application writes into it.
TEST_F(PushIdentityTest, AnEmptyFileInAFollowedDotFolderNeverTakesADeletedEmptyFilesServerFile) {
  drive->add_space({"sp1", "Documents", "docs"});
  seed("sp1", "/.config/settings.ini", "[ui]\ntheme=light\n");
  const std::string empty_id = seed("sp1", "/empty.txt", "");
  pull();
  ASSERT_EQ(row("docs/empty.txt")->file_id, empty_id);
  write_file(root / "docs/.config/LOCK", "");
  drive->clear_requests();

  stdfs::remove(root / "docs/empty.txt");
  push();
  write_file(root / "docs/.config/LOCK", "pid=4242 token=s3cr3t");
  push();

  EXPECT_TRUE(drive->requests(Route::MoveFile).empty());
  EXPECT_FALSE(drive->file(empty_id)) << "the delete of empty.txt never reached the server";
  EXPECT_FALSE(drive->file_at("sp1", "/.config/LOCK")) << "the application's private file was published";
  EXPECT_FALSE(row("docs/.config/LOCK"));
  EXPECT_FALSE(row("docs/empty.txt"));
  EXPECT_EQ(drive->files("sp1").size(), 1u);
  expect_no_conflict_rows();
}

// report.txt and the empty blank.txt are synchronised. The user renames report.txt to
// report2.txt, empties it, and deletes blank.txt: the recorded device, inode and birth time prove
// that report2.txt is the report, so the report's server file is moved and gets the empty content
// as its next version, and blank.txt is deleted. The equal (empty) content of blank.txt does not
// override that.
TEST_F(PushIdentityTest, AFileRenamedAndEmptiedKeepsItsIdAgainstADeletedEmptyFile) {
  drive->add_space({"sp1", "Documents", "docs"});
  const std::string report_id = seed("sp1", "/report.txt", "quarterly report");
  const std::string blank_id = seed("sp1", "/blank.txt", "");
  pull();
  ASSERT_EQ(row("docs/report.txt")->file_id, report_id);
  ASSERT_EQ(row("docs/blank.txt")->file_id, blank_id);
  drive->clear_requests();

  stdfs::rename(root / "docs/report.txt", root / "docs/report2.txt");
  write_file(root / "docs/report2.txt", "");
  stdfs::remove(root / "docs/blank.txt");
  push();
  push();

  auto report = drive->file(report_id);
  ASSERT_TRUE(report) << "the report's server file (its history, links and rights) was deleted";
  EXPECT_EQ(report->path, "/report2.txt");
  EXPECT_EQ(report->version, 2);
  EXPECT_EQ(remote_content("sp1", "/report2.txt"), "");
  EXPECT_FALSE(drive->file(blank_id));
  EXPECT_EQ(drive->files("sp1").size(), 1u);
  EXPECT_EQ(row("docs/report2.txt")->file_id, report_id);
  EXPECT_EQ(row("docs/report2.txt")->sync_state, core::SyncState::Idle);
  EXPECT_FALSE(row("docs/blank.txt"));
  expect_no_conflict_rows();
}

}  // namespace
}  // namespace norvane::push_test
