// A sign-in is all or nothing, and a request that was in flight while the session changed cannot
// touch the new session: a 401 it receives ends nothing, and the spaces it brings back are not
// kept for another account.
#include <cerrno>
#include <thread>

#include "norvane/core/error.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/drive/sign_in.hpp"
#include "norvane/drive/spaces.hpp"
#include "signin_fixture.hpp"

namespace norvane::drive {
namespace {

namespace fs = core::fs;
using signin_testing::DriveTest;
using signin_testing::HeldAnswerServer;
using signin_testing::kAnaSessionFile;

using SessionChange = DriveTest;

const std::string kReadOnly = core::os_error_text(EROFS);

// Fails every rename onto "session.json" as a read-only folder would, and runs `then` at that
// moment (once).
fs::ScopedFsFaults session_file_read_only(const std::filesystem::path& file, std::function<void()> then = {}) {
  return fs::ScopedFsFaults([file, then](fs::FsOp op, const std::filesystem::path& p) mutable {
    if (op != fs::FsOp::Rename || p != file) return 0;
    if (then) std::exchange(then, nullptr)();
    return EROFS;
  });
}

TEST_F(SessionChange, UnwritableSessionFileLeavesNobodySignedIn) {
  {
    auto faults = session_file_read_only(session_file());
    auto out = sign_in();
    EXPECT_EQ(out.payload, "Session non persistée: " + kReadOnly);
  }
  EXPECT_EQ(token(), std::nullopt);
  EXPECT_EQ(secret(), std::nullopt);
  EXPECT_FALSE(session_text());
  EXPECT_FALSE(std::filesystem::exists(session_file().string() + ".tmp"));

  // the page was told the sign-in failed, and the program agrees
  drive->clear_requests();
  EXPECT_EQ(call("list_spaces_real").payload, kSessionExpiredText);
  EXPECT_TRUE(drive->requests().empty());
}

TEST_F(SessionChange, FailedSignInKeepsThePreviousSession) {
  ASSERT_TRUE(sign_in().ok);
  drive->add_user({"bob@example.test", "pw", "Bob"});
  {
    auto faults = session_file_read_only(session_file());
    EXPECT_EQ(sign_in("bob@example.test", "pw").payload, "Session non persistée: " + kReadOnly);
  }
  EXPECT_EQ(token(), ana_token);
  EXPECT_EQ(secret(), ana_token);
  EXPECT_EQ(session_text(), kAnaSessionFile);
}

TEST_F(SessionChange, UnrestorableStoreLeavesNoMismatchedSessionFile) {
  ASSERT_TRUE(sign_in().ok);
  const std::string bob_token = drive->add_user({"bob@example.test", "pw", "Bob"});
  {
    // Bob's token went into the store; putting Ana's back fails as well
    auto faults = session_file_read_only(session_file(), [&] { shell.fail("credentials.set", "bus down", 1); });
    EXPECT_EQ(sign_in("bob@example.test", "pw").payload, "Session non persistée: " + kReadOnly);
  }
  EXPECT_EQ(token(), ana_token);   // this run goes on as it was
  EXPECT_EQ(secret(), bob_token);  // left behind…
  EXPECT_FALSE(session_text());    // …but the next start will not restore it under Ana's name
}

TEST_F(SessionChange, StoreFailureStoresNothing) {
  shell.fail("credentials.set", "bus down");
  EXPECT_EQ(sign_in().payload, "Token non enregistré dans le coffre système: bus down");
  shell.clear_failures();
  shell.fail("credentials.entry", "no store");
  EXPECT_EQ(sign_in().payload, "Coffre système indisponible: no store");
  EXPECT_EQ(token(), std::nullopt);
  EXPECT_FALSE(session_text());
}

TEST_F(SessionChange, PoisonedTokenLockStoresNothing) {
  state().access_token.poison();
  EXPECT_EQ(sign_in().payload, "poisoned lock: another task failed inside");
  EXPECT_EQ(secret(), std::nullopt);
  EXPECT_FALSE(session_text());
}

TEST_F(SessionChange, PoisonedConfigLockSendsNothing) {
  state().config.poison();
  EXPECT_EQ(sign_in().payload, "poisoned lock: another task failed inside");
  EXPECT_TRUE(drive->requests().empty());
}

// The spaces list of Ana is in flight when Bob signs in; then its answer arrives.
struct ListInFlight : DriveTest {
  void start_list() {
    ASSERT_TRUE(sign_in().ok);
    set_api_base(held.base_url());
    list = std::thread([this] { listed = list_spaces(state().session_context(), shell.credentials()); });
    ASSERT_TRUE(held.wait_for_request());
    set_api_base(drive->base_url());
    bob_token = drive->add_user({"bob@example.test", "pw", "Bob"});
    ASSERT_TRUE(sign_in("bob@example.test", "pw").ok);
  }
  void finish(const std::string& raw) {
    held.answer(raw);
    list.join();
  }
  void expect_bob_signed_in() {
    EXPECT_EQ(token(), bob_token);
    EXPECT_EQ(secret(), bob_token);
    EXPECT_EQ(session_text(), "{\n  \"user_email\": \"bob@example.test\",\n  \"display_name\": \"Bob\"\n}");
  }
  void TearDown() override {
    if (list.joinable()) finish("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    DriveTest::TearDown();
  }

  HeldAnswerServer held;
  std::thread list;
  std::optional<Result<std::vector<DriveSpaceResponse>, std::string>> listed;
  std::string bob_token;
};

TEST_F(ListInFlight, UnauthorizedForTheOldTokenEndsNothing) {
  start_list();
  finish("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(listed && !listed->ok());
  EXPECT_EQ(listed->error(), kSessionExpiredText);
  expect_bob_signed_in();
}

TEST_F(ListInFlight, OldAccountsSpacesAreNotKept) {
  start_list();
  const std::string body =
      R"([{"id":"ana-space","name":"A","slug":"a","type":"team","sensitivity":"internal","sync_policy":"allowed"}])";
  finish("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body);
  ASSERT_TRUE(listed && !listed->ok());
  EXPECT_EQ(listed->error(), kSessionExpiredText);
  EXPECT_TRUE(spaces().empty());
  EXPECT_EQ(call("select_spaces", R"({"spaceIds":["ana-space"]})").payload, kLoadSpacesFirstText);
  expect_bob_signed_in();
}

}  // namespace
}  // namespace norvane::drive
