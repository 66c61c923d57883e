// The session file's exact text, and the session end that the spaces list runs on HTTP 401: it
// ends only the session whose token got the 401.
#include "session_support.hpp"

namespace norvane::drive {
namespace {

using session_testing::read_file;
using session_testing::SessionFixture;
using session_testing::write_file;

// The written text holds only user_email and display_name, never the token, with quotes escaped
// and no trailing newline. A display name holding the byte 0xFF, which is not valid UTF-8, makes
// it fail.
TEST(SessionFile, TwoKeysPrettyWithoutTokenOrFinalNewline) {
  auto text = session_file_json({"ada@example.org", std::string("secret-token"), "Ada \"L\" é"});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), "{\n  \"user_email\": \"ada@example.org\",\n  \"display_name\": \"Ada \\\"L\\\" é\"\n}");

  auto bad = session_file_json({"ada@example.org", std::nullopt, "\xff"});
  EXPECT_FALSE(bad.ok());
}

// A session without a token survives a write and a parse back unchanged.
TEST(SessionFile, ReadsBackWhatItWrites) {
  const PersistedSession s{"ada@example.org", std::nullopt, "Ada"};
  auto back = parse_session_file(session_file_json(s).value());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), s);
}

// A live session whose file, stored secret and token all match tok-now, with one space listed.
struct WithSession : SessionFixture {
  WithSession() {
    write_file(session_file(), "{\n  \"user_email\": \"a@b.c\",\n  \"display_name\": \"A\"\n}");
    put_secret("tok-now");
    set_token(std::string("tok-now"));
    EXPECT_TRUE(state().spaces.with([](auto& s) { s.push_back({"sp1", "E", "e", "team", "n", "allowed"}); }).ok());
  }
  // A failed result is recorded and mapped to Superseded, so the caller still has a value to
  // compare.
  SessionEnd end(std::string_view token) {
    auto r = end_session_on_unauthorized(state().session_context(), shell.credentials(), token);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : SessionEnd::Superseded;
  }
};

// The refused token is the one in force, so memory, the store, the file and the spaces are all
// cleared and Ended is returned.
TEST(SessionEnd, EndsTheSessionWhoseTokenGotTheRefusal) {
  WithSession f;
  EXPECT_EQ(f.end("tok-now"), SessionEnd::Ended);
  EXPECT_EQ(f.token(), std::nullopt);
  EXPECT_EQ(f.secret(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(f.session_file()));
  EXPECT_TRUE(f.state().spaces.read().value().empty());
}

TEST(SessionEnd, LeavesANewerSessionAlone) {
  // a list started with the old token answers 401 after the user signed in again
  for (std::optional<std::string> now : {std::optional<std::string>("tok-new"), std::optional<std::string>()}) {
    WithSession f;
    f.set_token(now);
    EXPECT_EQ(f.end("tok-now"), SessionEnd::Superseded);
    EXPECT_EQ(f.token(), now);
    EXPECT_EQ(f.secret(), "tok-now");
    EXPECT_TRUE(std::filesystem::exists(f.session_file()));
    EXPECT_EQ(f.state().spaces.read().value().size(), 1u);
  }
}

// A failed delete in the store still ends the session: token and file are gone and Ended is
// returned.
TEST(SessionEnd, StoreFailureDoesNotKeepTheSessionInForce) {
  WithSession f;
  f.shell.fail("credentials.delete", "bus down");
  EXPECT_EQ(f.end("tok-now"), SessionEnd::Ended);
  EXPECT_EQ(f.token(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(f.session_file()));
}

TEST(SessionEnd, PoisonedTokenLockClearsNothing) {
  WithSession f;
  f.state().access_token.poison();
  // A poisoned token lock returns an error before anything is compared or cleared.
  auto r = end_session_on_unauthorized(f.state().session_context(), f.shell.credentials(), "tok-now");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(f.secret(), "tok-now");
  EXPECT_TRUE(std::filesystem::exists(f.session_file()));
}

}  // namespace
}  // namespace norvane::drive
