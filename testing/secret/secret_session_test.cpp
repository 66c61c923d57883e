// The saved session on the real credential store: libsecret talking to an unlocked
// gnome-keyring on a private session bus (run through testing/gui/run-in-session.sh). What the
// in-memory store cannot show: the token survives into a new store object (the next start), the
// legacy token lands in the keyring, sign-out really erases it, and an unreachable Secret
// Service is never taken for a completed sign-out.
#include <gtest/gtest.h>

#include <unistd.h>
#include "norvane/testing/files.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "norvane/app/state.hpp"
#include "norvane/core/client_config.hpp"
#include "norvane/drive/session.hpp"
#include "secret_store.hpp"

namespace norvane::drive {
namespace {

using shell::CredentialError;

constexpr const char* kTwoKeys = "{\n  \"user_email\": \"ada@example.org\",\n  \"display_name\": \"Ada L.\"\n}";

void write_all(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A fresh data folder and AppState per test, and the program's own store; the keyring entry is
// erased before and after so the cases do not see each other's secret.
class RealStore : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("nv-secret-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    state_ = std::make_unique<app::AppState>(dir_, core::client_config_default(), app::AppPreferences{});
    ASSERT_TRUE(erase_access_token(store_).ok()) << "the test keyring is not reachable";
  }
  void TearDown() override {
    (void)erase_access_token(store_);
    std::filesystem::remove_all(dir_);
  }

  // What the next start of the program finds: a new store object, nothing cached.
  Result<std::string, CredentialError> secret_as_next_start_sees_it() {
    shell::gtk::SecretServiceStore next(kCredentialService);
    auto entry = access_token_entry(next);
    if (!entry.ok()) return err(entry.error());
    return entry.value()->get_secret();
  }
  std::optional<std::string> token() { return state_->access_token.read().value(); }

  std::filesystem::path dir_;
  shell::gtk::SecretServiceStore store_{kCredentialService};
  std::unique_ptr<app::AppState> state_;
};

TEST_F(RealStore, StoredTokenRestoresAndSignOutErasesIt) {
  ASSERT_TRUE(store_access_token(store_, "tok-é-1").ok());
  write_all(dir_ / "session.json", kTwoKeys);
  ASSERT_EQ(secret_as_next_start_sees_it().value(), "tok-é-1");

  auto restored = restore_saved_session(state_->session_context(), store_);
  ASSERT_TRUE(restored.ok()) << restored.error();
  ASSERT_TRUE(restored.value().has_value());
  EXPECT_EQ(*restored.value(), (SessionInfo{"ada@example.org", "Ada L.", true}));
  EXPECT_EQ(token(), "tok-é-1");

  // a later sign-in replaces the secret rather than adding a second item
  ASSERT_TRUE(store_access_token(store_, "tok-2").ok());
  EXPECT_EQ(secret_as_next_start_sees_it().value(), "tok-2");

  ASSERT_TRUE(sign_out(state_->session_context(), store_).ok());
  EXPECT_EQ(token(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "session.json"));
  auto gone = secret_as_next_start_sees_it();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().kind, CredentialError::Kind::NoEntry);

  // nothing left to erase is still a complete sign-out
  auto again = sign_out(state_->session_context(), store_);
  EXPECT_TRUE(again.ok()) << again.error();
  auto none = restore_saved_session(state_->session_context(), store_);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().has_value());
}

TEST_F(RealStore, LegacyTokenMovesIntoTheKeyring) {
  write_all(dir_ / "session.json",
            R"({"user_email":"ada@example.org","access_token":"legacy-tok","display_name":"Ada L."})");
  auto restored = restore_saved_session(state_->session_context(), store_);
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_EQ(secret_as_next_start_sees_it().value(), "legacy-tok");
  EXPECT_EQ(norvane::testing::read_file(dir_ / "session.json"), kTwoKeys);
  EXPECT_EQ(token(), "legacy-tok");
}

TEST_F(RealStore, EntryLostFromTheKeyring) {
  write_all(dir_ / "session.json", kTwoKeys);
  auto restored = restore_saved_session(state_->session_context(), store_);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error(), "Session Drive absente du coffre système");
  EXPECT_EQ(token(), std::nullopt);
  EXPECT_EQ(norvane::testing::read_file(dir_ / "session.json"), kTwoKeys);
}

TEST_F(RealStore, SessionEndErasesTheKeyringEntry) {
  ASSERT_TRUE(store_access_token(store_, "tok-1").ok());
  write_all(dir_ / "session.json", kTwoKeys);
  ASSERT_TRUE(restore_saved_session(state_->session_context(), store_).ok());
  auto ended = end_session_on_unauthorized(state_->session_context(), store_, "tok-1");
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended.value(), SessionEnd::Ended);
  EXPECT_EQ(secret_as_next_start_sees_it().error().kind, CredentialError::Kind::NoEntry);
}

TEST(UnreachableStore, NeverPassesForASignedOutOrSavedSession) {
  // Re-executed child: a forked copy of a process that already spoke D-Bus is not usable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/nv-bus", 1);
        auto dir = std::filesystem::temp_directory_path() / ("nv-secret-unreachable-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        write_all(dir / "session.json", kTwoKeys);
        app::AppState state(dir, core::client_config_default(), app::AppPreferences{});
        (void)state.access_token.with([](std::optional<std::string>& t) { t = "tok-1"; });
        shell::gtk::SecretServiceStore store(kCredentialService);

        auto stored = store_access_token(store, "tok-2");
        auto restored = restore_saved_session(state.session_context(), store);
        auto out = sign_out(state.session_context(), store);
        std::filesystem::remove_all(dir);

        bool good =
            !stored.ok() && stored.error().rfind("Token non enregistré dans le coffre système: ", 0) == 0 &&
            !restored.ok() && restored.error() == "Session Drive absente du coffre système" && !out.ok() &&
            out.error().rfind("Déconnexion incomplète : le jeton n'a pas pu être effacé du coffre système (", 0) == 0 &&
            !state.access_token.read().value().has_value();
        std::cerr << (good ? "as expected" : "wrong") << "\n"
                  << (stored.ok() ? "" : stored.error()) << "\n"
                  << (out.ok() ? "" : out.error()) << std::endl;
        std::exit(good ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "as expected");
}

}  // namespace
}  // namespace norvane::drive
