// The program's log: line format and the size cap of its file.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "norvane/testing/files.hpp"

#include "norvane/core/clock.hpp"
#include "norvane/shell/logging.hpp"
#include "norvane/testing/fresh_dir.hpp"

namespace norvane::shell {
namespace {

// Each test owns a fresh folder. The destructor first sends logging back to a default LogConfig
// and drops the test clock, so no later test writes into this folder or takes its timestamps. Only
// then does it delete the folder.
struct LogDir {
  LogDir() : dir(testing::fresh_dir("log")) {}
  ~LogDir() {
    init_logging(LogConfig{});  // back to the default sink
    core::set_clock_for_tests(nullptr);
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
};

// The timestamp is seconds since the Unix epoch, so 5 renders as "00:00:05". The date bracket
// takes 12 characters and the time bracket 10, so the level bracket always starts at offset 22,
// whatever the level's length. An empty message still keeps the space after the target.
TEST(LoggingTest, LineFormatPadsFieldsAndNamesLevelAndTarget) {
  EXPECT_EQ(format_log_line(0, LogLevel::Info, "norvane_drive_desktop_lib", "hello"),
            "[1970-01-01][00:00:00][INFO][norvane_drive_desktop_lib] hello\n");
  EXPECT_EQ(format_log_line(1714555805, LogLevel::Error, "t", "x y"), "[2024-05-01][09:30:05][ERROR][t] x y\n");
  EXPECT_EQ(format_log_line(5, LogLevel::Trace, "t", ""), "[1970-01-01][00:00:05][TRACE][t] \n");
  EXPECT_EQ(format_log_line(5, LogLevel::Debug, "t", "m").substr(22, 7), "[DEBUG]");
  EXPECT_EQ(format_log_line(5, LogLevel::Warn, "t", "m").substr(22, 6), "[WARN]");
}

TEST(LoggingTest, EveryLevelReachesTheFileWithTheProgramsTarget) {
  LogDir d;
  // A fixed clock gives every record the same timestamp, so the whole file can be compared as one
  // string.
  core::set_clock_for_tests([] { return int64_t{1714555805}; });
  LogConfig c;
  c.dir = d.dir;
  c.stream = LogConfig::Stream::None;
  init_logging(c);
  log_trace("t");
  log_debug("d");
  log_info("i");
  log_warn("w");
  log_error("e");
  EXPECT_EQ(log_file_path(), d.dir / "norvane-drive.log");
  // All five levels land in the file, trace included. Each carries the same fixed target rather
  // than a per-call one.
  EXPECT_EQ(norvane::testing::read_file(log_file_path()),
            "[2024-05-01][09:30:05][TRACE][norvane_drive_desktop_lib] t\n"
            "[2024-05-01][09:30:05][DEBUG][norvane_drive_desktop_lib] d\n"
            "[2024-05-01][09:30:05][INFO][norvane_drive_desktop_lib] i\n"
            "[2024-05-01][09:30:05][WARN][norvane_drive_desktop_lib] w\n"
            "[2024-05-01][09:30:05][ERROR][norvane_drive_desktop_lib] e\n");
}

TEST(LoggingTest, TheFileNeverPassesTheCapAndRestartsWithTheNewestLines) {
  LogDir d;
  LogConfig c;
  c.dir = d.dir;
  c.stream = LogConfig::Stream::None;
  init_logging(c);
  const std::string filler(200, 'x');
  std::string last;
  // Each record is about 266 bytes: a 56-byte prefix, "line N " with the 200-character filler, and
  // the newline. 400 records come to roughly 106 KB, so the 40000-byte cap is reached more than
  // twice. The size is checked after every write.
  for (int i = 0; i < 400; ++i) {  // about 100 KB in all
    last = "line " + std::to_string(i) + " " + filler;
    log_info(last);
    ASSERT_LE(std::filesystem::file_size(log_file_path()), 40000u) << "after line " << i;
  }
  std::string text = norvane::testing::read_file(log_file_path());
  EXPECT_NE(text.find(last), std::string::npos);
  // When the file restarts, older content is dropped entirely rather than kept in a second file.
  EXPECT_EQ(text.find("line 0 "), std::string::npos) << "only the current file is kept";
  // The restart happened at a line boundary: the file starts with a whole line.
  EXPECT_EQ(text.rfind("[", 0), 0u);
  // A single record longer than the cap is cut to fit instead of passing it.
  log_info(std::string(50000, 'y'));
  EXPECT_LE(std::filesystem::file_size(log_file_path()), 40000u);
  // Files left from an earlier run count towards the cap.
  init_logging(c);
  log_info("after reopening");
  EXPECT_LE(std::filesystem::file_size(log_file_path()), 40000u);
}

TEST(LoggingTest, FoldersMadeForTheFileAreTheUsersAlone) {
  LogDir d;
  LogConfig c;
  c.dir = d.dir / "state" / "logs";
  c.stream = LogConfig::Stream::None;
  init_logging(c);
  log_info("x");
  // init_logging creates both the intermediate and the final folder. Masking with 07777 keeps the
  // setuid, setgid and sticky bits in the comparison, so 0700 means nothing beyond owner access is
  // set.
  for (const auto& folder : {d.dir / "state", d.dir / "state" / "logs"}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
  EXPECT_EQ(norvane::testing::read_file(c.dir / "norvane-drive.log").find("] x\n") != std::string::npos, true);
}

// Environment variables are process-wide, so the test saves HOME and XDG_STATE_HOME and afterwards
// restores or unsets each one.
TEST(LoggingTest, TheDefaultFolderIsTheApplicationsStateFolderNotTheDataFolder) {
  const char* old_state = std::getenv("XDG_STATE_HOME");
  const char* old_home = std::getenv("HOME");
  const std::string saved_state = old_state ? old_state : "";
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("XDG_STATE_HOME", "/var/tmp/xdg-state", 1);
  EXPECT_EQ(default_log_dir("com.brennmoral.norvane-drive").value(),
            std::filesystem::path("/var/tmp/xdg-state/com.brennmoral.norvane-drive/logs"));
  ::setenv("XDG_STATE_HOME", "relative/ignored", 1);
  ::setenv("HOME", "/home/ana", 1);
  // A relative XDG_STATE_HOME is ignored. The folder then falls back to HOME/.local/state, with
  // the same application and logs suffix.
  EXPECT_EQ(default_log_dir("com.brennmoral.norvane-drive").value(),
            std::filesystem::path("/home/ana/.local/state/com.brennmoral.norvane-drive/logs"));
  // No per-user folder: no log file, never one in a shared folder.
  ::unsetenv("HOME");
  EXPECT_FALSE(default_log_dir("com.brennmoral.norvane-drive").ok());
  if (old_state)
    ::setenv("XDG_STATE_HOME", saved_state.c_str(), 1);
  else
    ::unsetenv("XDG_STATE_HOME");
  if (old_home)
    ::setenv("HOME", saved_home.c_str(), 1);
  else
    ::unsetenv("HOME");
}

}  // namespace
}  // namespace norvane::shell
