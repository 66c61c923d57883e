// Restart replaces the process with the program's own executable and arguments (no shell), and
// tells the new instance to take the application's bus name over.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "desktop_services.hpp"
#include "main_loop.hpp"

namespace gtk = norvane::shell::gtk;

namespace {

TEST(Restart, ReExecutesTheSameProgram) {
  EXPECT_EXIT(
      {
        ::setenv("NV_RESTART_PROBE", "1", 1);
        ::unsetenv("NORVANE_REPLACE_INSTANCE");
        gtk::GtkEventLoop loop;
        gtk::ReexecProcess process(loop, {gtk::own_executable_path(), "--gtest_filter=RestartProbe.*"});
        if (!process.restart().ok() || !process.requested()) std::exit(3);
        std::exit(process.exec_now());
      },
      ::testing::ExitedWithCode(0), "restarted, replacing the running instance: 1");
}

// Runs only as the program a restart started (above).
TEST(RestartProbe, ReportsHowItWasStarted) {
  const char* probe = std::getenv("NV_RESTART_PROBE");
  if (!probe) GTEST_SKIP() << "only runs as the restarted process";
  const char* replace = std::getenv("NORVANE_REPLACE_INSTANCE");
  std::fprintf(stderr, "restarted, replacing the running instance: %s\n", replace ? replace : "(unset)");
}

}  // namespace
