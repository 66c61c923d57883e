// A file the server holds inside a folder whose name begins with "." comes down with the pull, and
// the user's edit of it goes up as its next version; a dot-folder the server never sent stays out.
#include <gtest/gtest.h>

#include <string>

#include "push_fixture.hpp"

namespace norvane::push_test {
namespace {

TEST_F(PushTest, AnEditOfAFileTheServerSentInADotFolderGoesUp) {
  drive->add_space({"sp1", "Documents", "docs"});
  const std::string id = seed("sp1", "/.config/app.json", R"({"theme":"light"})");
  pull();
  ASSERT_EQ(read_file(root / "docs/.config/app.json"), R"({"theme":"light"})");

  write_file(root / "docs/.config/app.json", R"({"theme":"dark"})");
  write_file(root / "docs/.config/local-only.json", "never sent");
  write_file(root / "docs/.git/HEAD", "ref: refs/heads/main");
  push();

  EXPECT_EQ(progress().phase, "done");
  EXPECT_EQ(progress().uploaded_files, 1u);
  auto f = drive->file(id);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->version, 2);
  EXPECT_EQ(remote_content("sp1", "/.config/app.json"), R"({"theme":"dark"})");
  EXPECT_EQ(drive->files("sp1").size(), 1u);

  // A later remote edit comes down over the synchronised copy, with no conflict.
  ASSERT_TRUE(drive->put_file({"sp1", "/.config/app.json", R"({"theme":"blue"})", id, f->folder_id, 3}).ok());
  pull();
  EXPECT_EQ(read_file(root / "docs/.config/app.json"), R"({"theme":"blue"})");
  EXPECT_EQ(row("docs/.config/app.json")->sync_state, core::SyncState::Idle);
}

}  // namespace
}  // namespace norvane::push_test
