// get_saved_session and logout through the dispatcher, with the in-memory credential store:
// every state of the saved session, the move of a token left in the file by an earlier version,
// and sign-out that says so when it could not finish.
#include <cerrno>
#include <functional>

#include "norvane/core/fs.hpp"
#include "session_support.hpp"

namespace norvane::drive {
namespace {

using session_testing::file_mode;
using session_testing::read_file;
using session_testing::SessionFixture;
using session_testing::write_file;

// The file as the program writes it: two keys, two-space indent, no trailing newline. Successful
// migrations must produce exactly this text.
constexpr const char* kTwoKeys = "{\n  \"user_email\": \"ada@example.org\",\n  \"display_name\": \"Ada L.\"\n}";
// Compact answer for a restored session; device_registered is true in every successful case here.
constexpr const char* kAnswer = R"({"user_email":"ada@example.org","display_name":"Ada L.","device_registered":true})";
// The answer whenever no usable secret is read back, whether the entry is absent or the store
// cannot be reached.
constexpr const char* kMissing = "Session Drive absente du coffre système";

// Each row arranges the session file and stored secret, holds a token in memory and may inject
// store faults. It then checks the answer, the token left in memory, the file text and mode, and
// the stored secret.
TEST(GetSavedSession, StateTable) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file; "<dir>": a folder in its place
    std::optional<std::string> secret;
    std::function<void(SessionFixture&)> arrange;  // store faults
    bool ok;
    std::string payload;  // answer or failure text (prefix when `prefix`)
    bool prefix = false;
    std::optional<std::string> token_after;  // the token in memory afterwards ("held" = unchanged)
    std::optional<std::string> file_after;   // unset: unchanged
    std::optional<std::string> secret_after;
  };
  // Each case starts with this token in memory, and every failing case must leave it, so it is
  // also the expected token_after there.
  const std::optional<std::string> kHeld = std::string("held-before");
  // An older-format file holding the token and an extra key. A successful migration rewrites it to
  // kTwoKeys, dropping both access_token and theme.
  const std::string kLegacy =
      R"({"user_email":"ada@example.org","access_token":"legacy-tok","display_name":"Ada L.","theme":"dark"})";
  // Rows that end early keep the defaults for file_after and secret_after, meaning file and stored
  // secret must be unchanged. "Store unreachable on read" fails yet leaves tok-1 stored, so a read
  // failure deletes nothing.
  const Case cases[] = {
      {"restorable", std::string(kTwoKeys), std::string("tok-1"), nullptr, true, kAnswer, false, std::string("tok-1"),
       std::nullopt, std::string("tok-1")},
      // the token in force is the one read back from the store, after the move
      {"legacy token moved", kLegacy, std::nullopt, nullptr, true, kAnswer, false, std::string("legacy-tok"),
       std::string(kTwoKeys), std::string("legacy-tok")},
      {"legacy token replaces an older secret", kLegacy, std::string("stale"), nullptr, true, kAnswer, false,
       std::string("legacy-tok"), std::string(kTwoKeys), std::string("legacy-tok")},
      {"null legacy token", R"({"user_email":"ada@example.org","access_token":null,"display_name":"Ada L."})",
       std::string("tok-1"), nullptr, true, kAnswer, false, std::string("tok-1"), std::nullopt, std::string("tok-1")},
      // an empty token is no token: nothing is stored, the file is left alone
      {"empty legacy token", R"({"user_email":"ada@example.org","access_token":"","display_name":"Ada L."})",
       std::nullopt, nullptr, false, kMissing, false, kHeld, std::nullopt, std::nullopt},
      {"secret absent", std::string(kTwoKeys), std::nullopt, nullptr, false, kMissing, false, kHeld, std::nullopt,
       std::nullopt},
      {"store unreachable on read", std::string(kTwoKeys), std::string("tok-1"),
       [](SessionFixture& f) { f.shell.set_credentials_unavailable("bus down"); }, false, kMissing, false, kHeld,
       std::nullopt, std::string("tok-1")},
      {"entry cannot be made", std::string(kTwoKeys), std::string("tok-1"),
       [](SessionFixture& f) { f.shell.fail("credentials.entry", "no keyring"); }, false,
       "Coffre système indisponible: no keyring", false, kHeld, std::nullopt, std::string("tok-1")},
      {"legacy token, entry cannot be made", kLegacy, std::nullopt,
       [](SessionFixture& f) { f.shell.fail("credentials.entry", "no keyring"); }, false,
       "Coffre système indisponible: no keyring", false, kHeld, std::nullopt, std::nullopt},
      {"legacy token, store refuses it", kLegacy, std::nullopt,
       [](SessionFixture& f) { f.shell.fail("credentials.set", "locked"); }, false,
       "Token non enregistré dans le coffre système: locked", false, kHeld, std::nullopt, std::nullopt},
      // the move is done before the read: the file stays migrated when the read then fails
      {"legacy token moved, read fails", kLegacy, std::nullopt,
       [](SessionFixture& f) { f.shell.fail("credentials.get", "bus down"); }, false, kMissing, false, kHeld,
       std::string(kTwoKeys), std::string("legacy-tok")},
      {"missing display_name", R"({"user_email":"ada@example.org"})", std::string("tok-1"), nullptr, false,
       "Session locale invalide: missing field `display_name` at line 1 column 1", false, kHeld},
      {"display_name not a text", "{\"user_email\":\"a@b.c\",\n \"display_name\": 7}", std::string("tok-1"), nullptr,
       false, "Session locale invalide: invalid type: integer `7`, expected a string at line 2 column ", true, kHeld},
      {"byte-order mark", "\xEF\xBB\xBF" + std::string(kTwoKeys), std::string("tok-1"), nullptr, false,
       "Session locale invalide: ", true, kHeld},
      {"empty file", std::string(), std::string("tok-1"), nullptr, false,
       "Session locale invalide: EOF while parsing a value at line 1 column 0", false, kHeld},
      {"trailing data", std::string(kTwoKeys) + " {}", std::string("tok-1"), nullptr, false,
       "Session locale invalide: trailing characters at line 4 column ", true, kHeld},
      {"key given twice", R"({"user_email":"a","user_email":"b","display_name":"c"})", std::string("tok-1"), nullptr,
       false, "Session locale invalide: ", true, kHeld},
      {"folder in place of the file", std::string("<dir>"), std::string("tok-1"), nullptr, false,
       "Session illisible: Is a directory (os error 21)", false, kHeld},
      // a link (to another account's file, say) is not followed
      {"link in place of the file", std::string("<link>"), std::string("tok-1"), nullptr, false,
       "Session illisible: Too many levels of symbolic links (os error 40)", false, kHeld},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionFixture f;
    // "<dir>" and "<link>" are markers, not file text. A folder, or a symlink to another file
    // beside the data folder, is put where session.json goes.
    if (c.file == std::string("<dir>")) {
      std::filesystem::create_directory(f.session_file());
    } else if (c.file == std::string("<link>")) {
      write_file(f.data().parent_path() / "their-session.json", kTwoKeys);
      std::filesystem::create_symlink(f.data().parent_path() / "their-session.json", f.session_file());
    } else if (c.file) {
      write_file(f.session_file(), *c.file);
    }
    if (c.secret) f.put_secret(*c.secret);
    // The token is set after the secret, so every case starts from kHeld whatever the store holds.
    f.set_token(kHeld);
    // Faults are injected only after setup, so put_secret above still succeeds.
    if (c.arrange) c.arrange(f);
    // The snapshot is taken after every arrangement, so "unchanged" means identical to what the
    // command found.
    const std::optional<std::string> before = read_file(f.session_file());

    auto out = f.call("get_saved_session");
    ASSERT_TRUE(out.answered);
    EXPECT_EQ(out.ok, c.ok) << out.payload;
    if (c.prefix) {
      EXPECT_EQ(out.payload.rfind(c.payload, 0), 0u) << out.payload;
    } else {
      EXPECT_EQ(out.payload, c.payload);
    }

    // Faults are lifted before the store is read back, so secret() sees the real stored value
    // rather than another injected failure.
    f.shell.set_credentials_unavailable(std::nullopt);
    f.shell.clear_failures();
    EXPECT_EQ(f.token(), c.token_after);
    // Without file_after the file must match the snapshot byte for byte, including staying absent
    // when there was none.
    EXPECT_EQ(read_file(f.session_file()), c.file_after ? c.file_after : before);
    if (c.file_after) {
      // A rewritten session file must be readable and writable by its owner only.
      EXPECT_EQ(file_mode(f.session_file()), 0600u);
    }
    // No temporary file may survive, on success or on failure.
    EXPECT_FALSE(std::filesystem::exists(f.data() / "session.json.tmp"));
    // Without secret_after the store must still hold exactly the secret the case started with.
    EXPECT_EQ(f.secret(), c.secret_after ? c.secret_after : c.secret);
  }
}

// With no session file the answer is null, the token stays unset, and the store is never reached
// even though an entry exists.
TEST(GetSavedSession, NoFileAnswersNullWithoutReachingTheStore) {
  SessionFixture f;
  f.put_secret("orphan");  // an entry without a file is never read
  // The call log is reset so the put_secret above is not counted.
  f.shell.clear_calls();
  auto out = f.call("get_saved_session");
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.payload, "null");
  EXPECT_EQ(f.credential_calls(), 0u);
  EXPECT_EQ(f.token(), std::nullopt);
}

// Only the write of session.json.tmp fails, with ENOSPC, after the token has been stored. The
// command fails and the old file stays whole. No temporary file remains and no token is taken into
// memory.
TEST(GetSavedSession, FailedMigrationWriteKeepsTheOldFile) {
  SessionFixture f;
  const std::string legacy = R"({"user_email":"ada@example.org","access_token":"legacy-tok","display_name":"Ada L."})";
  write_file(f.session_file(), legacy);
  const auto tmp = f.data() / "session.json.tmp";
  core::fs::ScopedFsFaults faults([&](core::fs::FsOp op, const std::filesystem::path& p) {
    return op == core::fs::FsOp::Write && p == tmp ? ENOSPC : 0;
  });
  auto out = f.call("get_saved_session");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.payload, "Migration session impossible: No space left on device (os error 28)");
  // the whole old file, never a truncated one; the token already sits in the store
  EXPECT_EQ(read_file(f.session_file()), legacy);
  EXPECT_FALSE(std::filesystem::exists(tmp));
  EXPECT_EQ(f.secret(), "legacy-tok");
  EXPECT_EQ(f.token(), std::nullopt);
}

// A poisoned access-token lock fails an otherwise restorable session with the poisoned-lock text.
TEST(GetSavedSession, PoisonedTokenLock) {
  SessionFixture f;
  write_file(f.session_file(), kTwoKeys);
  f.put_secret("tok-1");
  f.state().access_token.poison();
  auto out = f.call("get_saved_session");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.payload, "poisoned lock: another task failed inside");
}

// A signed-in state where the file, the stored secret and the in-memory token all hold tok-1, with
// one space listed.
struct SignedIn : SessionFixture {
  SignedIn() {
    write_file(session_file(), kTwoKeys);
    put_secret("tok-1");
    set_token(std::string("tok-1"));
    EXPECT_TRUE(state()
                    .spaces.with([](auto& s) {
                             s.push_back({"sp1", "Equipe", "equipe", "team", "normal", "allowed"});
                           })
                    .ok());
  }
  // value() is taken unchecked; the tests using it never poison the spaces lock.
  size_t spaces() { return state().spaces.read().value().size(); }
};

// Logout clears the token, stored secret, session file and spaces, and a second logout on the
// cleared state succeeds the same way. The config is left as it was, and a later get_saved_session
// answers null.
TEST(Logout, ClearsEverythingAndTwiceIsFine) {
  SignedIn f;
  const auto config_before = f.state().config.read().value();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto out = f.call("logout");
    EXPECT_TRUE(out.ok) << out.payload;
    EXPECT_EQ(out.payload, "null");
    EXPECT_EQ(f.token(), std::nullopt);
    EXPECT_EQ(f.secret(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(f.session_file()));
    EXPECT_EQ(f.spaces(), 0u);
  }
  EXPECT_EQ(f.state().config.read().value(), config_before);
  auto after = f.call("get_saved_session");
  EXPECT_EQ(after.payload, "null");
}

// Logout removes a session file even when no token is held and no secret is stored.
TEST(Logout, WhileSignedOutStillRemovesTheFile) {
  SessionFixture f;
  write_file(f.session_file(), kTwoKeys);
  auto out = f.call("logout");
  EXPECT_TRUE(out.ok) << out.payload;
  EXPECT_FALSE(std::filesystem::exists(f.session_file()));
}

// When the store delete or the file removal fails, logout fails with a message naming what is
// left. Memory is still cleared, and only the failing part remains.
TEST(Logout, SaysSoWhenTheSessionWouldComeBack) {
  struct Case {
    const char* name;
    std::function<void(SignedIn&)> arrange;
    std::string text;
    bool secret_left;
    bool file_left;
  };
  const Case cases[] = {
      {"store unreachable", [](SignedIn& f) { f.shell.fail("credentials.delete", "bus down"); },
       "Déconnexion incomplète : le jeton n'a pas pu être effacé du coffre système (bus down)", true, false},
      {"entry cannot be made", [](SignedIn& f) { f.shell.fail("credentials.entry", "no keyring"); },
       "Déconnexion incomplète : le jeton n'a pas pu être effacé du coffre système (no keyring)", true, false},
      {"folder in place of the file",
       [](SignedIn& f) {
         // A folder is put in the file's place, so removing session.json fails with "Is a
         // directory".
         std::filesystem::remove(f.session_file());
         std::filesystem::create_directory(f.session_file());
       },
       "Déconnexion incomplète : le fichier session.json n'a pas pu être supprimé (Is a directory (os error 21))",
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignedIn f;
    c.arrange(f);
    auto out = f.call("logout");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.payload, c.text);
    // memory is cleared first, whatever is left behind
    EXPECT_EQ(f.token(), std::nullopt);
    EXPECT_EQ(f.spaces(), 0u);
    EXPECT_EQ(f.secret().has_value(), c.secret_left);
    EXPECT_EQ(std::filesystem::exists(f.session_file()), c.file_left);
  }
}

TEST(Logout, FileThatCannotBeRemovedOrLookedAt) {
  // A failed unlink and a failed stat of the file give the same removal message. The stored secret
  // and the token are cleared either way.
  for (auto fault : {core::fs::FsOp::Unlink, core::fs::FsOp::Stat}) {
    SignedIn f;
    const auto file = f.session_file();
    core::fs::ScopedFsFaults faults(
        [&](core::fs::FsOp op, const std::filesystem::path& p) { return op == fault && p == file ? EACCES : 0; });
    auto out = f.call("logout");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(
        out.payload,
        "Déconnexion incomplète : le fichier session.json n'a pas pu être supprimé (Permission denied (os error 13))");
    EXPECT_EQ(f.secret(), std::nullopt);
    EXPECT_EQ(f.token(), std::nullopt);
  }
}

// When both steps fail, one message names both, joined by " ; ", the store first.
TEST(Logout, BothLeftBehindAreNamed) {
  SignedIn f;
  f.shell.fail("credentials.delete", "bus down");
  const auto file = f.session_file();
  core::fs::ScopedFsFaults faults([&](core::fs::FsOp op, const std::filesystem::path& p) {
    return op == core::fs::FsOp::Unlink && p == file ? EBUSY : 0;
  });
  auto out = f.call("logout");
  EXPECT_EQ(out.payload,
            "Déconnexion incomplète : le jeton n'a pas pu être effacé du coffre système (bus down) ; le fichier "
            "session.json n'a pas pu être supprimé (Device or resource busy (os error 16))");
}

// A poisoned token lock stops logout before any step, so the secret, the file and the space all
// stay.
TEST(Logout, PoisonedTokenLockChangesNothing) {
  SignedIn f;
  f.state().access_token.poison();
  auto out = f.call("logout");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.payload, "poisoned lock: another task failed inside");
  EXPECT_EQ(f.secret(), "tok-1");
  EXPECT_TRUE(std::filesystem::exists(f.session_file()));
  EXPECT_EQ(f.spaces(), 1u);
}

}  // namespace
}  // namespace norvane::drive
