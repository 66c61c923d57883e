// Texts the GTK backend hands to other programs: the accelerators given to keybinder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop_services.hpp"
#include "shortcuts.hpp"

namespace gtk = norvane::shell::gtk;

namespace {

TEST(GlobalShortcut, AcceleratorsForKeybinder) {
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
