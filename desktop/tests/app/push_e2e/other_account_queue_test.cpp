// Two accounts on one sync root. Ana's edit, rename and delete wait in the queue after the server
// answered 503; she signs out and Bob signs in with two spaces: `docs`, refused since Ana's folder
// is there, and `other`. Bob's push carries out his own operations only: Ana's are never sent with
// his token, and stay queued exactly as they were until her own push sends them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "norvane/core/index.hpp"
#include "support/sync_fixture.hpp"

namespace norvane::sync_test {
namespace {

using fake::Route;
using norvane::testing::write_file;

class OtherAccountQueueTest : public SyncCycleTest {
 protected:
  void sign_in(const std::string& user_token, const std::vector<std::string>& spaces) {
    set_token(user_token);
    set_config([&](core::ClientConfig& c) { c.selected_space_ids = spaces; });
  }

  std::vector<core::QueuedOp> queued() {
    auto c = db();
    auto s = c.prepare(
        "SELECT id, op_type, local_path, remote_path, payload, retry_count, next_attempt_at, created_at "
        "FROM sync_queue ORDER BY id");
    EXPECT_TRUE(s.ok());
    std::vector<core::QueuedOp> out;
    while (s.ok() && s.value().step().value_or(false)) {
      const core::Statement& r = s.value();
      out.push_back({r.get_int64(0).value(), r.get_text(1).value(), r.get_opt_text(2).value(),
                     r.get_opt_text(3).value(), r.get_opt_text(4).value(), r.get_int64(5).value(),
                     r.get_int64(6).value(), r.get_int64(7).value()});
    }
    return out;
  }

  std::vector<core::LocalFile> rows() {
    auto c = db();
    auto r = core::page_local_files(c, -1, 0);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : std::vector<core::LocalFile>{};
  }

  std::vector<std::string> requested_spaces(Route route) {
    std::vector<std::string> out;
    for (const auto& r : drive->requests(route)) out.push_back(r.path + " " + r.body);
    return out;
  }
};

TEST_F(OtherAccountQueueTest, AnAccountsQueuedOperationsWaitForItsOwnPush) {
  drive->add_space({"sp-ana", "Documents", "docs", "team", "internal", "allowed", {"ana@example.test"}});
  const std::string bob = drive->add_user({"bob@example.test", "secret", "Bob"});
  drive->add_space({"sp-bob", "Docs", "docs", "team", "internal", "allowed", {"bob@example.test"}});
  drive->add_space({"sp-bob-other", "Autres", "other", "team", "internal", "allowed", {"bob@example.test"}});
  const std::string edited = seed("sp-ana", "/a.txt", "v1");
  const std::string renamed = seed("sp-ana", "/b.txt", "bee");
  const std::string deleted = seed("sp-ana", "/c.txt", "sea");

  sign_in(token, {"sp-ana"});
  ASSERT_EQ(pull_record().phase, "done");
  write_file(root / "docs/a.txt", "v2");
  stdfs::rename(root / "docs/b.txt", root / "docs/b-renamed.txt");
  stdfs::remove(root / "docs/c.txt");
  // The upload intent, the move and the listing a delete is checked against each meet a 503 once.
  for (Route r : {Route::UploadIntent, Route::MoveFile, Route::Tree}) {
    fake::Fault f;
    f.route = r;
    f.status = 503;
    drive->add_fault(f);
  }
  EXPECT_EQ(push_record().rescheduled_files, 3u);
  // Their waits are over by the time Bob signs in.
  {
    auto c = db();
    ASSERT_TRUE(c.exec("UPDATE sync_queue SET next_attempt_at = 0").ok());
  }
  const std::vector<core::QueuedOp> ana_ops = queued();
  ASSERT_EQ(ana_ops.size(), 3u);
  for (const auto& op : ana_ops) EXPECT_EQ(op.retry_count, 1) << op.op_type;
  const std::vector<core::LocalFile> ana_rows = rows();

  // Ana signs out; Bob signs in with his two spaces and saves a file in his own folder.
  sign_in(bob, {"sp-bob", "sp-bob-other"});
  write_file(root / "other/bob.txt", "Bob's file");
  drive->clear_requests();
  const sync::PushProgress bobs = push_record();
  EXPECT_EQ(bobs.uploaded_files, 1u);
  EXPECT_EQ(bobs.conflict_files, 0u);
  EXPECT_EQ(bobs.failed_files, 0u);
  EXPECT_EQ(bobs.rescheduled_files, 0u);
  // Ana's operations wait for her, untouched: none of them is Bob's to wait for.
  EXPECT_EQ(bobs.pending_ops, 0);
  EXPECT_EQ(remote_content("sp-bob-other", "/bob.txt"), "Bob's file");
  // Only Bob's own upload went out: nothing of Ana's space was asked with his token.
  ASSERT_EQ(drive->requests(Route::UploadIntent).size(), 1u);
  EXPECT_NE(drive->requests(Route::UploadIntent)[0].body.find("sp-bob-other"), std::string::npos);
  for (Route r : {Route::MoveFile, Route::DeleteFile, Route::Tree})
    EXPECT_TRUE(drive->requests(r).empty()) << fake::route_name(r) << ::testing::PrintToString(requested_spaces(r));
  EXPECT_EQ(queued(), ana_ops);
  std::vector<core::LocalFile> still_anas;
  for (auto& r : rows())
    if (r.space_id == "sp-ana") still_anas.push_back(std::move(r));
  EXPECT_EQ(still_anas, ana_rows);

  // Ana signs in again: her next push sends all three with her token.
  sign_in(token, {"sp-ana"});
  const sync::PushProgress anas = push_record();
  EXPECT_EQ(anas.phase, "done") << anas.last_error.value_or("");
  EXPECT_EQ(anas.uploaded_files, 1u);
  EXPECT_EQ(anas.pending_ops, 0);
  EXPECT_EQ(drive->file(edited)->version, 2);
  EXPECT_EQ(remote_content("sp-ana", "/a.txt"), "v2");
  EXPECT_EQ(drive->file(renamed)->path, "/b-renamed.txt");
  EXPECT_EQ(remote_content("sp-ana", "/b-renamed.txt"), "bee");
  EXPECT_FALSE(drive->file(deleted));
  for (const char* key : {"docs/a.txt", "docs/b-renamed.txt"}) {
    ASSERT_TRUE(row(key)) << key;
    EXPECT_EQ(row(key)->sync_state, core::SyncState::Idle) << key;
  }
  EXPECT_FALSE(row("docs/c.txt"));
}

}  // namespace
}  // namespace norvane::sync_test
