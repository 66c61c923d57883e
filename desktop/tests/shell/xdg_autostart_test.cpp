// The start-at-login entry: its Exec line (quoted and escaped by the Desktop Entry rules, never
// a shell command) and its file in the autostart folder.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "norvane/testing/files.hpp"

#include "norvane/core/fs.hpp"
#include "norvane/shell/xdg_autostart.hpp"
#include "norvane/testing/fresh_dir.hpp"

namespace norvane::shell {
namespace {

namespace stdfs = std::filesystem;

// A bare word passes through unchanged. A space, quote, dollar, backquote, backslash, semicolon or
// empty value forces double quotes, and inside them dollar, double quote, backquote and backslash
// each get a backslash. A percent sign is doubled whether or not the argument is quoted, so
// "/opt/50% off" becomes "\"/opt/50%% off\"".
TEST(AutostartEntry, ExecArgumentsAreQuotedOnlyWhenNeeded) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/norvane-drive", "/usr/bin/norvane-drive"},
      {"--minimized", "--minimized"},
      {"/home/a b/norvane-drive", "\"/home/a b/norvane-drive\""},
      {"/opt/it's", "\"/opt/it's\""},
      {"/opt/$HOME/x", "\"/opt/\\$HOME/x\""},
      {"/opt/a\"b`c", "\"/opt/a\\\"b\\`c\""},
      {"/opt/back\\slash", "\"/opt/back\\\\slash\""},
      {"/opt/x;rm -rf ~", "\"/opt/x;rm -rf ~\""},
      {"/opt/100%", "/opt/100%%"},
      {"/opt/50% off", "\"/opt/50%% off\""},
      {"", "\"\""},
  };
  for (const auto& [arg, expected] : cases) EXPECT_EQ(desktop_exec_argument(arg), expected) << arg;
}

// The program path is escaped twice. Exec quoting turns its backslash into two, then the key
// file's value escaping doubles those into four and turns the line feed into backslash n, so the
// Exec line stays one line.
TEST(AutostartEntry, TheExecValueIsEscapedAsAStringAfterQuoting) {
  // A backslash inside quotes ends up as four in the file; a line feed cannot end the line.
  auto text = autostart_entry_text("Norvane Drive", "/opt/a\\b\nc/norvane-drive", {"--minimized"});
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_NE(text.value().find("\nExec=\"/opt/a\\\\\\\\b\\nc/norvane-drive\" --minimized\n"), std::string::npos)
      << text.value();

  // A program path that is not absolute, an empty one, and one with a byte that is not valid UTF-8
  // are each refused.
  EXPECT_FALSE(autostart_entry_text("Norvane Drive", "norvane-drive", {}).ok()) << "a relative path";
  EXPECT_FALSE(autostart_entry_text("Norvane Drive", "", {}).ok());
  EXPECT_FALSE(autostart_entry_text("Norvane Drive", "/opt/\xff/norvane-drive", {}).ok()) << "not UTF-8";
}

TEST(AutostartEntry, WhatGLibCannotReadBackIsRefusedWithItsReason) {
  // GLib looks for the program under the unexpanded first word ("…%%…") and drops the entry; a
  // control character other than the escaped three has no place in a desktop entry at all.
  const std::string control =
      "Démarrage à l'ouverture de session impossible : un caractère de contrôle ne peut pas figurer dans l'entrée "
      "de démarrage";
  // For each refused program, autostart_entry_text and enable return the same text. After the
  // failed enable, is_enabled still reports false, so no file was left behind.
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/100%/norvane-drive",
       "Démarrage à l'ouverture de session impossible : le chemin du programme contient « % », qu'une entrée de "
       "démarrage ne peut pas lancer : /opt/100%/norvane-drive"},
      {"/opt/a\x01b/norvane-drive", control},
      {"/opt/a\x7f/norvane-drive", control},
  };
  const stdfs::path dir = testing::fresh_dir("autostart") / "autostart";
  for (const auto& [program, text] : cases) {
    auto r = autostart_entry_text("Norvane Drive", program, {"--minimized"});
    ASSERT_FALSE(r.ok()) << program;
    EXPECT_EQ(r.error(), text);
    XdgAutostartEntry entry("com.brennmoral.norvane-drive", "Norvane Drive", program, {"--minimized"}, dir);
    auto enabled = entry.enable();
    ASSERT_FALSE(enabled.ok());
    EXPECT_EQ(enabled.error(), text);
    EXPECT_FALSE(entry.is_enabled().value()) << "no entry is written";
  }
  // Control characters are refused in later arguments too, here an escape byte. A percent sign in
  // a later argument is accepted because it is doubled and expanded back on reading.
  EXPECT_FALSE(autostart_entry_text("Norvane Drive", "/opt/norvane-drive", {"--x\x1b"}).ok());
  EXPECT_TRUE(autostart_entry_text("Norvane Drive", "/opt/norvane-drive", {"100%"}).ok())
      << "later arguments are expanded before use: \"%%\" reads back";
  stdfs::remove_all(dir.parent_path());
}

TEST(AutostartEntry, EnableWritesThePrivateEntryAndDisableRemovesIt) {
  // The folder lies two levels below a fresh folder and does not exist yet. The file name is the
  // application id plus ".desktop".
  const stdfs::path dir = testing::fresh_dir("autostart") / "config" / "autostart";
  XdgAutostartEntry entry("com.brennmoral.norvane-drive", "Norvane Drive", "/opt/Norvane Drive/bin/norvane drive",
                          {"--minimized"}, dir);
  const stdfs::path file = dir / "com.brennmoral.norvane-drive.desktop";
  EXPECT_EQ(entry.entry_path().value(), file);
  EXPECT_FALSE(entry.is_enabled().value());
  // Disabling when no file exists counts as success.
  EXPECT_TRUE(entry.disable().ok()) << "no entry to remove is not a failure";

  ASSERT_TRUE(entry.enable().ok());
  EXPECT_TRUE(entry.is_enabled().value());
  EXPECT_EQ(norvane::testing::read_file(file),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Norvane Drive\n"
            "Exec=\"/opt/Norvane Drive/bin/norvane drive\" --minimized\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The entry file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(entry.enable().ok()) << "enabling again replaces the entry";
  // A second enable overwrites the file and leaves no ".tmp" file beside it.
  EXPECT_FALSE(stdfs::exists(dir / "com.brennmoral.norvane-drive.desktop.tmp"));

  {
    // While the fault scope lives, every unlink fails with EPERM, and disable reports the system
    // message followed by "(os error 1)". Once the scope ends, the same call succeeds.
    core::fs::ScopedFsFaults faults(
        [](core::fs::FsOp op, const stdfs::path&) { return op == core::fs::FsOp::Unlink ? EPERM : 0; });
    auto r = entry.disable();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Operation not permitted (os error 1)");
  }
  ASSERT_TRUE(entry.disable().ok());
  EXPECT_FALSE(entry.is_enabled().value());
  EXPECT_FALSE(stdfs::exists(file));
  // Removing two levels up deletes the whole fresh folder, including the config parent.
  stdfs::remove_all(dir.parent_path().parent_path());
}

// The default folder is XDG_CONFIG_HOME plus "autostart", and an entry built without a folder
// argument uses it. The variable is saved and restored because it is process-wide.
TEST(AutostartEntry, TheFolderFollowsXdgConfigHome) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", "/nv/config", 1);
  EXPECT_EQ(default_autostart_dir().value(), stdfs::path("/nv/config/autostart"));
  XdgAutostartEntry entry("com.brennmoral.norvane-drive", "Norvane Drive", "/usr/bin/norvane-drive");
  EXPECT_EQ(entry.entry_path().value(), stdfs::path("/nv/config/autostart/com.brennmoral.norvane-drive.desktop"));
  if (old)
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace norvane::shell
