#pragma once
// Desktop services: opener, clipboard, notifier, start at login, global shortcuts, dialogs,
// process control. Each is callable from any thread unless it says otherwise.
#include <functional>
#include <optional>
#include <string>

#include "norvane/shell/types.hpp"

namespace norvane::shell {

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens an http(s)/mailto/tel address with the default application.
  virtual ShellStatus open_url(const std::string& url) = 0;
  // Opens a path (a folder: the file manager) with the default application.
  virtual ShellStatus open_path(const std::string& path) = 0;
  // Shows the file selected in its folder.
  virtual ShellStatus reveal(const std::string& path) = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual ShellStatus write_text(const std::string& text) = 0;
};

// Desktop notifications (shown by the session's notification service).
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual ShellStatus notify(const std::string& title, const std::string& body) = 0;
};

// The per-user start-at-login entry; it launches the program with the arguments the backend was
// given ("--minimized").
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual ShellStatus enable() = 0;
  virtual ShellStatus disable() = 0;
  virtual ShellResult<bool> is_enabled() = 0;
};

enum class ShortcutState { Pressed, Released };

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // `accelerator` is "Ctrl+Shift+J" style: modifiers Ctrl, Shift, Alt, Super joined by '+',
  // then one key name. The handler runs on the main thread. Fails when the combination is
  // taken or cannot be grabbed; the text is the platform's.
  virtual ShellStatus register_shortcut(const std::string& accelerator, std::function<void(ShortcutState)> handler) = 0;
};

enum class MessageKind { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel, YesNo };

struct MessageBox {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  MessageButtons buttons = MessageButtons::Ok;
};

// Native dialogs. They answer later, on the main thread.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // `done(true)` when the user accepted (Ok / Yes), false otherwise.
  virtual void message(const MessageBox& box, std::function<void(bool accepted)> done) = 0;
  // `done` gets the chosen folder, or none when the user cancelled.
  virtual void choose_folder(const std::string& title, std::function<void(std::optional<std::string>)> done) = 0;
};

// Process control asked for by the page (restart after an update).
class Process {
 public:
  virtual ~Process() = default;
  // Starts a fresh instance of the program and ends this one through the event loop.
  virtual ShellStatus restart() = 0;
};

}  // namespace norvane::shell
