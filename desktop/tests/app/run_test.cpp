// Start-up on the headless backend: the order of the steps, the context thread, exit statuses,
// and windows that hide on close.
#include <pthread.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "norvane/testing/files.hpp"

#include "norvane/app/run.hpp"
#include "norvane/shell/logging.hpp"
#include "support/app_fixture.hpp"

namespace norvane::app {
namespace {

using shell::headless::HeadlessShell;

// Reduces the shell's recorded calls to their operation names, in the order they were made, so a
// test can compare the steps taken against a plain list of strings.
std::vector<std::string> ops(const HeadlessShell& s) {
  std::vector<std::string> out;
  for (const auto& c : s.calls()) out.push_back(c.op);
  return out;
}

// The program's cycle bodies and command table, with setup steps that do nothing.
Wiring test_wiring() {
  // The first three setup steps share this no-op that reports success, and the fourth is an empty
  // lambda with no result, so start-up exercises only what run() and setup_app do around them.
  auto none = [](const AppHandle&) -> Result<Unit, std::string> { return Unit{}; };
  return Wiring(SetupSteps(none, none, none, [](const AppHandle&) {}), testing::program_cycles(),
                [](const AppHandle& app) {
                  // Page calls go through the real command table, so an unknown name gets the
                  // dispatcher's own not-found reply.
                  return commands::invoke_handler(commands::Dispatcher(app, commands::command_table()));
                });
}

// Each test gets a fresh folder with data and logs under it; stdout logging and background sync
// are off, so neither adds output or work while run() builds, sets up and loops.
struct RunFixture {
  RunFixture() : dir(testing::fresh_dir("run")) {
    options.data_dir = dir / "data";
    options.log_dir = dir / "logs";
    options.log_to_stdout = false;
    options.start_background_sync = false;
  }
  ~RunFixture() {
    // Logging is reinitialised with a default config before the folder is removed, so the logging
    // that run() set up no longer points into it.
    shell::init_logging(shell::LogConfig{});
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  RunOptions options;
  HeadlessShell shell;
};

TEST(RunTest, BuildsTheContextOnABigStackThenCreatesTheMainWindowBeforeSetup) {
  RunFixture f;
  size_t context_stack = 0;
  bool context_on_other_thread = false;
  std::vector<std::string> seen_by_setup;
  bool main_existed_at_setup = false;
  const auto main_thread = std::this_thread::get_id();
  RunHooks hooks;
  // Runs on the context thread: it notes whether that thread differs from the test's and reads its
  // stack size; pthread_getattr_np is a GNU extension, and if it fails the size stays 0.
  hooks.context = [&]() -> Result<AppContext, std::string> {
    context_on_other_thread = std::this_thread::get_id() != main_thread;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &context_stack);
      pthread_attr_destroy(&attr);
    }
    return generated_context();
  };
  // Setup snapshots the calls made so far, and whether the main window exists, before running the
  // real setup, which shows what start-up did first.
  hooks.setup = [&](const AppHandle& app) -> Result<Unit, std::string> {
    seen_by_setup = ops(f.shell);
    main_existed_at_setup = app.shell().windows().exists("main");
    return setup_app(app, test_wiring().setup_steps);
  };
  hooks.on_ready = [&](const AppHandle& app) {
    EXPECT_NE(app.state(), nullptr);
    // on_ready comes after a successful setup; quitting the loop with 0 here is what lets run()
    // return.
    app.shell().loop().quit(0);
  };
  EXPECT_EQ(run(f.shell, f.options, test_wiring(), hooks), 0);
  EXPECT_TRUE(context_on_other_thread);
  // 8u * 1024u * 1024u is 8,388,608 bytes; a thread whose attributes could not be read leaves 0
  // and fails here.
  EXPECT_GE(context_stack, 8u * 1024u * 1024u);
  // Exactly these three calls precede setup: the platform is built, the loop started and the main
  // window created.
  EXPECT_EQ(seen_by_setup, (std::vector<std::string>{"build", "loop.run", "windows.create"}));
  EXPECT_TRUE(main_existed_at_setup);
  auto main = f.shell.window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->spec.title, "Norvane Desktop");
  EXPECT_EQ(main->spec.width, 1080);
  EXPECT_EQ(main->spec.min_width, 860);
  // config.json exists under the data folder after start-up, although every setup step in the
  // wiring does nothing.
  EXPECT_TRUE(std::filesystem::is_regular_file(f.dir / "data" / "config.json"));
}

TEST(RunTest, TheLoopsExitCodeIsTheProcessStatus) {
  RunFixture f;
  std::thread other;
  RunHooks hooks;
  // The lambda only starts a thread; the loop must carry out its quit(7) for run() to return.
  hooks.on_ready = [&other](const AppHandle& app) {
    // A quit requested from another thread is carried out by the loop.
    other = std::thread([app] { app.shell().loop().quit(7); });
  };
  // run() returns the code given to quit as its own status.
  EXPECT_EQ(run(f.shell, f.options, test_wiring(), hooks), 7);
  // other is still joinable after run() returns and must be joined before it is destroyed, or
  // std::terminate is called.
  other.join();
}

TEST(RunTest, AContextThatCannotBeBuiltEndsWithStatus101BeforeAnyWindow) {
  RunFixture f;
  RunHooks hooks;
  // The error text does not contain "context", so that word in stderr comes from run() itself.
  hooks.context = []() -> Result<AppContext, std::string> { return err(std::string("bad pattern")); };
  ::testing::internal::CaptureStderr();
  int code = run(f.shell, f.options, test_wiring(), hooks);
  std::string err_text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  // One newline means run() writes a single line to stderr.
  EXPECT_EQ(std::count(err_text.begin(), err_text.end(), '\n'), 1) << err_text;
  EXPECT_NE(err_text.find("context"), std::string::npos);
  EXPECT_TRUE(f.shell.calls().empty()) << "nothing was built";
}

TEST(RunTest, APlatformThatCannotBeBuiltLogsOneErrorAndFails) {
  RunFixture f;
  // Makes the shell's build operation fail with this message, so start-up stops before setup.
  f.shell.fail("build", "cannot open display");
  bool setup_ran = false;
  RunHooks hooks;
  hooks.setup = [&](const AppHandle&) -> Result<Unit, std::string> {
    setup_ran = true;
    return Unit{};
  };
  EXPECT_NE(run(f.shell, f.options, test_wiring(), hooks), 0);
  EXPECT_FALSE(setup_ran);
  std::string log = norvane::testing::read_file(f.dir / "logs" / "norvane-drive.log");
  const std::string line = "[ERROR][norvane_drive_desktop_lib] Norvane Desktop runtime stopped: cannot open display\n";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  // The assertion above proves at least one ERROR; find and rfind landing on the same position
  // proves there is no second one.
  EXPECT_EQ(log.find("ERROR"), log.rfind("ERROR")) << "exactly one error record";
}

TEST(RunTest, AFailedSetupEndsTheLoopWithAFailureStatus) {
  RunFixture f;
  bool ready = false;
  RunHooks hooks;
  // Setup fails, so on_ready must never run and the loop ends with a non-zero status; the step's
  // text reaches stderr.
  hooks.setup = [](const AppHandle&) -> Result<Unit, std::string> { return err(std::string("tray: no icon")); };
  hooks.on_ready = [&](const AppHandle&) { ready = true; };
  ::testing::internal::CaptureStderr();
  int code = run(f.shell, f.options, test_wiring(), hooks);
  std::string err_text = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(code, 0);
  EXPECT_FALSE(ready);
  EXPECT_NE(err_text.find("tray: no icon"), std::string::npos);
}

TEST(RunTest, PageCallsReachTheDispatcherOnlyOnceTheLoopRuns) {
  RunFixture f;
  shell::headless::InvokeOutcome out;
  std::thread page;
  RunHooks hooks;
  hooks.on_ready = [&](const AppHandle& app) {
    // The invoke is made from its own thread after on_ready, as a page would; out is written on
    // that thread, so it is read only after the join below.
    page = std::thread([&f, &out, app] {
      out = f.shell.invoke("Command_that_does_not_exist", shell::InvokeArgs::json("{}"));
      app.shell().loop().quit(0);
    });
  };
  EXPECT_EQ(run(f.shell, f.options, test_wiring(), hooks), 0);
  page.join();
  EXPECT_FALSE(out.handled);
  // The unknown name reaches the command table's dispatcher, which answers with this exact text
  // and marks the call unhandled.
  EXPECT_EQ(out.payload, "Command Command_that_does_not_exist not found");
}

TEST(HideOnCloseTest, ClosingAnyWindowHidesItAndKeepsIt) {
  RunFixture f;
  RunHooks hooks;
  hooks.on_ready = [&](const AppHandle& app) {
    // A window opened after start-up, so the hide-on-close rule is checked on one that run() did
    // not create.
    ASSERT_TRUE(app.shell()
                    .windows()
                    .create({"norvane-mail", shell::WindowUrl::local("index.html?pwaPath=/emails&desktopWindow=1"),
                             "Mail — Norvane"})
                    .ok());
    // Both close requests are made from inside on_ready while the loop runs.
    f.shell.request_close("main");
    f.shell.request_close("norvane-mail");
    // A window that cannot be hidden stays visible, and is still not destroyed.
    app.shell().loop().post([&f] {
      ASSERT_TRUE(f.shell.windows().create({"norvane-todo", shell::WindowUrl::local("index.html"), "Todo"}).ok());
      f.shell.fail("windows.hide", "refused", 1);
      f.shell.request_close("norvane-todo");
      // Quitting is itself posted, so the loop reaches it only after the tasks queued ahead of it.
      f.shell.loop().post([&f] { f.shell.loop().quit(0); });
    });
  };
  EXPECT_EQ(run(f.shell, f.options, test_wiring(), hooks), 0);
  // Both closed windows still exist but are hidden.
  for (const char* label : {"main", "norvane-mail"}) {
    auto w = f.shell.window(label);
    ASSERT_TRUE(w) << label << " was destroyed";
    EXPECT_FALSE(w->visible) << label;
  }
  auto todo = f.shell.window("norvane-todo");
  ASSERT_TRUE(todo);
  // The window whose hide failed is still present and still visible.
  EXPECT_TRUE(todo->visible);
}

TEST(HideOnCloseTest, OnlyCloseRequestsAreTouched) {
  HeadlessShell s;
  ASSERT_TRUE(s.windows().create({"main", shell::WindowUrl::local("index.html"), "x"}).ok());
  shell::WindowEvent focus("main", shell::WindowEventKind::Focused);
  // Called directly on the windows, without run(): a focus event is neither prevented nor hides
  // the window.
  hide_window_on_close(s.windows(), focus);
  EXPECT_FALSE(focus.close_prevented());
  EXPECT_TRUE(s.window("main")->visible);
  shell::WindowEvent close("main", shell::WindowEventKind::CloseRequested);
  hide_window_on_close(s.windows(), close);
  EXPECT_TRUE(close.close_prevented());
  EXPECT_FALSE(s.window("main")->visible);
}

}  // namespace
}  // namespace norvane::app
