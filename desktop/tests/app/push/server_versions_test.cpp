// A version the server holds and this client never had survives both ways it was found lost: a
// local delete over a newer remote version, and a new local file meeting a new remote file at
// the same path followed by a move and a new file there. End to end against the fake server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "push_fixture.hpp"

namespace norvane::push_test {
namespace {

using app::SyncLogLevel;

bool has_line(const std::vector<LogLine>& lines, const LogLine& want) {
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}

// remote /doc.txt v1 → pull → the local copy is deleted → a colleague saves v2 → push: the delete
// is not sent, the push says so, and the next pull brings v2 down.
TEST_F(PushTest, LocalDeleteOverANewerRemoteVersionIsCancelled) {
  drive->add_space({"sp1", "Documents", "docs"});
  const std::string id = seed("sp1", "/doc.txt", "v1");
  pull();
  stdfs::remove(root / "docs/doc.txt");
  auto f = drive->file(id);
  ASSERT_TRUE(drive->put_file({"sp1", "/doc.txt", "v2 by a colleague", id, f->folder_id, 2}).ok());

  push();
  EXPECT_TRUE(drive->requests(Route::DeleteFile).empty());
  EXPECT_EQ(remote_content("sp1", "/doc.txt"), "v2 by a colleague");
  EXPECT_TRUE(has_line(log(), LogLine{SyncLogLevel::Error, "push",
                                      "[suppression annulée] docs/doc.txt : le serveur a une version plus récente "
                                      "(version 2) ; elle sera téléchargée"}))
      << ::testing::PrintToString(log());
  EXPECT_EQ(row("docs/doc.txt")->sync_state, core::SyncState::PendingDownload);

  pull();
  EXPECT_EQ(read_file(root / "docs/doc.txt"), "v2 by a colleague");
  auto r = row("docs/doc.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sync_state, core::SyncState::Idle);
  EXPECT_EQ(r->version, 2);
}

// x.txt = U1 written here, not yet pushed; remote /x.txt = S1 → pull → mv x.txt y.txt, write
// x.txt = U2 → push: the upload of U2 is answered as a conflict (it names no base), so S1 stays on
// the server, U1 goes up as /y.txt and U2 stays on the disk.
TEST_F(PushTest, ConflictOnANewPathNeverUploadsOverTheRemoteVersion) {
  drive->add_space({"sp1", "Documents", "docs"});
  write_file(root / "docs/x.txt", "U1 written here");
  seed("sp1", "/x.txt", "S1 from a colleague");
  ASSERT_TRUE(fx.state()
                  .pull_progress
                  .with([](sync::PullProgress& p) {
                    p = sync::PullProgress{};
                    p.running = true;
                  })
                  .ok());
  app::CycleEnd end(fx.app, app::CycleDirection::Pull);
  app::run_pull_cycle_with(fx.app, end, pull_settings);
  EXPECT_EQ(row("docs/x.txt")->sync_state, core::SyncState::Conflict);

  stdfs::rename(root / "docs/x.txt", root / "docs/y.txt");
  write_file(root / "docs/x.txt", "U2 written after");
  push();

  EXPECT_EQ(remote_content("sp1", "/x.txt"), "S1 from a colleague");
  EXPECT_EQ(remote_content("sp1", "/y.txt"), "U1 written here");
  EXPECT_EQ(read_file(root / "docs/x.txt"), "U2 written after");
  EXPECT_EQ(row("docs/x.txt")->sync_state, core::SyncState::Conflict);
  EXPECT_EQ(progress().conflict_files, 1u);
}

}  // namespace
}  // namespace norvane::push_test
