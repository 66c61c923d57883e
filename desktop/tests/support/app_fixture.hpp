#pragma once
// A running-application stand-in for tests of the app and of command bodies: the headless
// backend, an application handle with the program's cycle bodies (or the test's), a registered
// shared state in a fresh data folder, and the dispatcher over the program's command table, so
//
//   AppFixture f;
//   auto out = f.call("get_sync_paused", R"({})");   // waits for asynchronous commands too
//   EXPECT_TRUE(out.ok); EXPECT_EQ(out.payload, R"({"paused":false})");
//
// (Include it as "support/app_fixture.hpp" from any desktop test folder.)
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "norvane/app/app.hpp"
#include "norvane/app/context.hpp"
#include "norvane/app/pull_cycle.hpp"
#include "norvane/app/push_cycle.hpp"
#include "norvane/app/state.hpp"
#include "norvane/commands/command_table.hpp"
#include "norvane/commands/dispatcher.hpp"
#include "norvane/shell/headless/headless_shell.hpp"
#include "norvane/testing/fresh_dir.hpp"

namespace norvane::app::testing {

using norvane::testing::fresh_dir;

// The program's cycle bodies.
inline CycleBodies program_cycles() { return CycleBodies(&run_pull_cycle, &run_push_cycle); }

struct AppFixture {
  explicit AppFixture(bool with_state = true, CycleBodies cycles = program_cycles())
      : dir(fresh_dir("state")), app(shell, AppContext{}, RunOptions{}, std::move(cycles)) {
    if (with_state) {
      std::filesystem::create_directories(dir / "data");
      app.manage(std::make_unique<AppState>(dir / "data", core::client_config_default(), AppPreferences{}));
    }
    shell.set_invoke_handler(commands::invoke_handler(commands::Dispatcher(app, commands::command_table())));
  }
  // One page call through the command table, as the main window would make it.
  shell::headless::InvokeOutcome call(const std::string& name, const std::string& args = "{}") {
    return shell.invoke(name, shell::InvokeArgs::json(args));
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
