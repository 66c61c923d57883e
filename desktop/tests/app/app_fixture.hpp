#pragma once
// A running-application stand-in for the app tests: the headless backend, an application handle
// and a registered shared state in a fresh data folder.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/context.hpp"
#include "app/state.hpp"
#include "shell/headless/headless_shell.hpp"

namespace norvane::app::testing {

inline std::filesystem::path fresh_dir(const std::string& tag) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("nv-app-" + tag + "-" + info->test_suite_name() + "-" + info->name() + "-" +
                               std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

struct AppFixture {
  explicit AppFixture(bool with_state = true)
      : dir(fresh_dir("state")), app(shell, AppContext{}, RunOptions{}) {
    if (with_state)
      app.manage(std::make_unique<AppState>(dir / "data", core::client_config_default(), AppPreferences{}));
  }
  ~AppFixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  AppState& state() { return *app.state(); }

  std::filesystem::path dir;
  shell::headless::HeadlessShell shell;
  AppHandle app;
};

}  // namespace norvane::app::testing
