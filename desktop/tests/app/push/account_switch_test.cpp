// Two accounts on one sync root, both with a space whose folder is `docs`: Ana synchronises hers,
// signs out, Bob signs in and selects his. Ana's folder stays hers: none of her files goes to
// Bob's space, none is replaced by Bob's, until the folder is moved away; then it is Bob's, and
// Ana's space is refused the same way in turn.
#include <gtest/gtest.h>

#include <string>

#include "norvane/core/scanner.hpp"
#include "push_fixture.hpp"

namespace norvane::push_test {
namespace {

class AccountSwitchTest : public PushTest {
 protected:
  void sign_in(const std::string& user_token, const std::string& space) {
    set_token(user_token);
    set_config([&](core::ClientConfig& c) { c.selected_space_ids = {space}; });
  }

  std::string refused_text() {
    std::string text = std::string("configuration invalide: ") + core::kFolderOfAnotherSpaceText;
    text.replace(text.find("{}"), 2, (root / "docs").string());
    return text;
  }
};

TEST_F(AccountSwitchTest, AnotherAccountsSpaceNeverTakesTheFolderOfTheFirst) {
  drive->add_space({"sp-ana", "Documents", "docs", "team", "internal", "allowed", {"ana@example.test"}});
  const std::string bob = drive->add_user({"bob@example.test", "secret", "Bob"});
  drive->add_space({"sp-bob", "Docs", "docs", "team", "internal", "allowed", {"bob@example.test"}});
  seed("sp-ana", "/plan.txt", "Ana's plan");
  seed("sp-ana", "/ana-only.txt", "Ana only");
  const std::string bob_plan = seed("sp-bob", "/plan.txt", "Bob's plan");

  sign_in(token, "sp-ana");
  pull();
  ASSERT_EQ(read_file(root / "docs/ana-only.txt"), "Ana only");

  // Ana signs out, Bob signs in and selects his space; the file Ana then edits is hers.
  sign_in(bob, "sp-bob");
  write_file(root / "docs/ana-only.txt", "Ana's edit, not for Bob");
  drive->clear_requests();
  const size_t from = log_size();

  const sync::PullProgress pulled = pull_record();
  EXPECT_EQ(pulled.phase, "error");
  EXPECT_EQ(pulled.last_error, refused_text());
  push();
  EXPECT_EQ(progress().phase, "error");
  EXPECT_EQ(progress().last_error, "[docs] scan impossible : " + refused_text());
  EXPECT_EQ(progress().uploaded_files, 0u);
  bool logged = false;
  for (const LogLine& l : log(from))
    logged = logged || l.message == "scan : [docs] scan impossible : " + refused_text();
  EXPECT_TRUE(logged) << ::testing::PrintToString(log(from));

  // Nothing asked of the server for the folder, nothing changed on either side.
  for (Route r : {Route::Tree, Route::DownloadUrl, Route::UploadIntent, Route::DeleteFile, Route::MoveFile})
    EXPECT_TRUE(drive->requests(r).empty()) << fake::route_name(r);
  ASSERT_EQ(drive->files("sp-bob").size(), 1u);
  EXPECT_EQ(drive->files("sp-bob")[0].version, 1);
  EXPECT_EQ(remote_content("sp-bob", "/plan.txt"), "Bob's plan");
  EXPECT_EQ(read_file(root / "docs/plan.txt"), "Ana's plan");
  EXPECT_EQ(read_file(root / "docs/ana-only.txt"), "Ana's edit, not for Bob");
  for (const char* key : {"docs/plan.txt", "docs/ana-only.txt"}) EXPECT_EQ(row(key)->space_id, "sp-ana") << key;

  // The user moves Ana's folder away: the folder is Bob's from then on.
  stdfs::rename(root / "docs", root / "docs-ana");
  pull();
  EXPECT_EQ(read_file(root / "docs/plan.txt"), "Bob's plan");
  EXPECT_EQ(row("docs/plan.txt")->file_id, bob_plan);
  EXPECT_FALSE(row("docs/ana-only.txt"));
  push();
  EXPECT_EQ(progress().phase, "done");
  EXPECT_EQ(drive->files("sp-bob").size(), 1u);
  EXPECT_EQ(read_file(root / "docs-ana/ana-only.txt"), "Ana's edit, not for Bob");

  // Ana signs in again: her space is refused the folder now holding Bob's files.
  sign_in(token, "sp-ana");
  EXPECT_EQ(pull_record().last_error, refused_text());
  EXPECT_EQ(read_file(root / "docs/plan.txt"), "Bob's plan");
  EXPECT_EQ(remote_content("sp-ana", "/ana-only.txt"), "Ana only");
}

}  // namespace
}  // namespace norvane::push_test
