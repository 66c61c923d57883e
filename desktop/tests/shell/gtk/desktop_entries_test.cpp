// Texts the GTK backend hands to other programs: the accelerators given to keybinder, and the
// start-at-login entry as GLib (the desktop session's reader) loads and launches it.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "desktop_services.hpp"
#include "norvane/shell/xdg_autostart.hpp"
#include "norvane/testing/fresh_dir.hpp"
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

// The entry for a program installed under an awkward path: GLib loads it and launches that very
// program with "--minimized", each argument whole. The program here is a script that writes the
// arguments it was given.
TEST(StartAtLoginEntry, GLibLoadsItAndLaunchesTheSameArguments) {
  namespace stdfs = std::filesystem;
  const stdfs::path root = norvane::testing::fresh_dir("autostart-glib");
  const char* const folders[] = {"plain", "a b",         "cost $HOME", "back`tick`", "quote \"d\"",
                                 "it's",  "back\\slash", "tab\there",  "line\nfeed", "é ü;(x)|&<>*?#~"};
  int n = 0;
  for (const char* folder : folders) {
    const stdfs::path program = root / folder / "norvane drive";
    const stdfs::path out = root / ("argv-" + std::to_string(n++));
    stdfs::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > '" << out.string() << ".tmp' && mv '"
                           << out.string() << ".tmp' '" << out.string() << "'\n";
    ASSERT_EQ(::chmod(program.c_str(), 0700), 0);

    norvane::shell::XdgAutostartEntry entry("com.brennmoral.norvane-drive", "Norvane Drive", program.string(),
                                            {"--minimized"}, root / "autostart");
    ASSERT_TRUE(entry.enable().ok()) << folder;
    const std::string file = entry.entry_path().value().string();
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
    ASSERT_NE(info, nullptr) << "GLib refused the entry for " << folder;
    GError* error = nullptr;
    EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
    if (error) g_error_free(error);
    g_object_unref(info);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stdfs::exists(out) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(out, std::ios::binary);
    std::vector<std::string> argv;
    for (std::string arg; std::getline(in, arg, '\0');) argv.push_back(arg);
    EXPECT_EQ(argv, (std::vector<std::string>{program.string(), "--minimized"})) << folder;
  }
  stdfs::remove_all(root);
}

}  // namespace
