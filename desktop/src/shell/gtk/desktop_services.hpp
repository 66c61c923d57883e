#pragma once
// The GTK backend's desktop services (internal): opener, clipboard, dialogs, restart and the
// notifier slot.
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "main_loop.hpp"
#include "norvane/shell/services.hpp"

namespace norvane::shell::gtk {

class WebWindows;

// GIO's default handlers; revealing asks the file manager over D-Bus
// (org.freedesktop.FileManager1.ShowItems) and falls back to opening the parent folder.
class GioOpener final : public Opener {
 public:
  ShellStatus open_url(const std::string& url) override;
  ShellStatus open_path(const std::string& path) override;
  ShellStatus reveal(const std::string& path) override;
};

class GtkClipboardService final : public Clipboard {
 public:
  explicit GtkClipboardService(GtkEventLoop& loop) : loop_(loop) {}
  ShellStatus write_text(const std::string& text) override;

 private:
  GtkEventLoop& loop_;
};

class GtkDialogs final : public Dialogs {
 public:
  GtkDialogs(GtkEventLoop& loop, WebWindows& windows) : loop_(loop), windows_(windows) {}
  void message(const MessageBox& box, std::function<void(bool accepted)> done) override;
  void choose_folder(const std::string& title, std::function<void(std::optional<std::string>)> done) override;

 private:
  GtkEventLoop& loop_;
  WebWindows& windows_;
};

// Restart: the loop ends, then the process replaces itself with the program's executable and
// arguments (execv; never through a shell).
class ReexecProcess final : public Process {
 public:
  ReexecProcess(GtkEventLoop& loop, std::vector<std::string> argv);
  ShellStatus restart() override;
  bool requested() const { return requested_; }
  // Returns only when the exec failed (its status: 1).
  int exec_now();

 private:
  GtkEventLoop& loop_;
  std::string executable_;
  std::vector<std::string> argv_;
  bool requested_ = false;
};

// After a restart: collects, in the background, the child processes the previous run left
// (their ids come through the environment). Call once, early, before other threads start.
void collect_children_of_previous_run();

// The desktop notifier (org.freedesktop.Notifications); see notifier.cpp.
std::unique_ptr<Notifier> make_desktop_notifier(const std::string& app_name);

// The program's executable path as the system sees it now (resolved at start, so a restart
// after an update runs the updated file).
std::string own_executable_path();

}  // namespace norvane::shell::gtk
