// Sign-in, restart and session end on the real credential store: the token that a sign-in stores
// is in the keyring for the next start of the program, the restored session lists the spaces,
// and the 401 that ends it erases the keyring entry.
#include <gtest/gtest.h>

#include <unistd.h>
#include "norvane/testing/files.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "net_fixtures.hpp"
#include "norvane/app/state.hpp"
#include "norvane/core/client_config.hpp"
#include "norvane/drive/session.hpp"
#include "norvane/drive/sign_in.hpp"
#include "norvane/drive/spaces.hpp"
#include "secret_store.hpp"

namespace norvane::drive {
namespace {

TEST(SignInOnTheKeyring, SignInRestartAndSessionEnd) {
  auto started = norvane::testing::start_fake_drive();
  ASSERT_TRUE(started.ok()) << started.error();
  auto& drive = *started.value();
  const std::string token = drive.add_user({"ana@example.test", "secret", "Ana"});
  drive.add_space({"sp1", "Documents", "docs"});

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("nv-signin-dbus-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  core::ClientConfig config = core::client_config_default();
  config.api_base_url = drive.base_url() + "/";
  auto state = std::make_unique<app::AppState>(dir, config, app::AppPreferences{});
  shell::gtk::SecretServiceStore store(kCredentialService);
  ASSERT_TRUE(erase_access_token(store).ok()) << "the test keyring is not reachable";

  auto info = sign_in(state->session_context(), store, " ana@example.test ", "secret");
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info.value(), (SessionInfo{"ana@example.test", "Ana", true}));
  EXPECT_EQ(norvane::testing::read_file(dir / "session.json"),
            "{\n  \"user_email\": \"ana@example.test\",\n  \"display_name\": \"Ana\"\n}");

  // The next start: a new state and a new store object, nothing carried over in memory.
  state = std::make_unique<app::AppState>(dir, config, app::AppPreferences{});
  shell::gtk::SecretServiceStore next_store(kCredentialService);
  auto restored = restore_saved_session(state->session_context(), next_store);
  ASSERT_TRUE(restored.ok()) << restored.error();
  ASSERT_TRUE(restored.value().has_value());
  EXPECT_EQ(state->access_token.read().value(), token);

  auto listed = list_spaces(state->session_context(), next_store);
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed.value().size(), 1u);
  EXPECT_EQ(listed.value()[0].id, "sp1");

  drive.revoke_token(token);
  auto ended = list_spaces(state->session_context(), next_store);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error(), kSessionExpiredText);
  EXPECT_EQ(state->access_token.read().value(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir / "session.json"));
  auto entry = access_token_entry(next_store);
  ASSERT_TRUE(entry.ok());
  auto left = entry.value()->get_secret();
  ASSERT_FALSE(left.ok());
  EXPECT_EQ(left.error().kind, shell::CredentialError::Kind::NoEntry);

  EXPECT_TRUE(drive.violations().empty()) << ::testing::PrintToString(drive.violations());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace norvane::drive
