// Texts the GTK backend hands to other programs: the Exec line of the start-at-login entry and
// the accelerators given to keybinder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/gtk/desktop_services.hpp"
#include "shell/gtk/menus_gtk.hpp"

namespace gtk = norvane::shell::gtk;

namespace {

TEST(DesktopEntry, ExecArgumentsAreQuotedByTheDesktopEntryRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/norvane-drive", "/usr/bin/norvane-drive"},
      {"--minimized", "--minimized"},
      {"/home/a b/norvane-drive", "\"/home/a b/norvane-drive\""},
      {"/opt/it's/x", "\"/opt/it's/x\""},
      {"/opt/$HOME/x", "\"/opt/\\\\$HOME/x\""},
      {"/opt/a\"b", "\"/opt/a\\\\\"b\""},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
      {"/opt/100%/x", "/opt/100%%/x"},
      {"", "\"\""},
  };
  for (const auto& [arg, expected] : cases) EXPECT_EQ(gtk::desktop_exec_argument(arg), expected) << arg;
}

TEST(DesktopEntry, AutostartEntryIsWrittenAndRemoved) {
  // The pid in the name keeps concurrent test processes apart, and remove_all clears whatever an
  // earlier run left.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("nv-autostart-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  gtk::XdgAutostart autostart("com.brennmoral.norvane-drive", "Norvane Drive", "/opt/Norvane Drive/norvane-drive",
                              {"--minimized"});
  EXPECT_EQ(autostart.entry_path(), dir / "autostart" / "com.brennmoral.norvane-drive.desktop");
  ASSERT_TRUE(autostart.is_enabled().ok());
  EXPECT_FALSE(autostart.is_enabled().value());
  ASSERT_TRUE(autostart.enable().ok());
  EXPECT_TRUE(autostart.is_enabled().value());
  std::ifstream in(autostart.entry_path());
  std::stringstream text;
  text << in.rdbuf();
  // The path with a space is quoted, --minimized stays bare, and the Exec line stands on a line of
  // its own.
  EXPECT_NE(text.str().find("\nExec=\"/opt/Norvane Drive/norvane-drive\" --minimized\n"), std::string::npos)
      << text.str();
  // Masked with perms::all, the mode must be exactly 0600: owner read and write, nothing else.
  EXPECT_EQ(std::filesystem::status(autostart.entry_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(autostart.enable().ok());  // again: replaced, not refused
  ASSERT_TRUE(autostart.disable().ok());
  EXPECT_FALSE(autostart.is_enabled().value());
  EXPECT_TRUE(autostart.disable().ok());  // nothing to remove is not a failure
  std::filesystem::remove_all(dir);
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(GlobalShortcut, AcceleratorsForKeybinder) {
  // Modifiers become <Name>, with Control read as Ctrl; a single letter key is lower-cased and F5
  // stays as it is. A missing key, an unknown modifier or key, or empty input gives an empty
  // string.
  const std::pair<const char*, const char*> cases[] = {
      {"Ctrl+Shift+J", "<Ctrl><Shift>j"},
      {"Ctrl+Shift+M", "<Ctrl><Shift>m"},
      {"Control+Alt+F5", "<Ctrl><Alt>F5"},
      {"Super+D", "<Super>d"},
      {"Ctrl+Shift+", ""},
      {"Hyper+J", ""},
      {"Ctrl+NoSuchKey", ""},
      {"", ""},
  };
  for (const auto& [accel, expected] : cases) {
    EXPECT_EQ(gtk::KeybinderShortcuts::keybinder_string(accel), expected) << accel;
  }
}

}  // namespace
