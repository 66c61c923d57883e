#pragma once
// Windows of the program and the events sent to their pages.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "norvane/core/json.hpp"
#include "norvane/shell/types.hpp"

namespace norvane::shell {

// Where a window's page comes from.
struct WindowUrl {
  enum class Kind {
    Local,     // a page of the program's own content, e.g. "index.html?pwaPath=/emails&desktopWindow=1"
    External,  // an absolute https address
  };
  Kind kind = Kind::Local;
  std::string text;

  static WindowUrl local(std::string path) { return {Kind::Local, std::move(path)}; }
  static WindowUrl external(std::string url) { return {Kind::External, std::move(url)}; }
  bool operator==(const WindowUrl&) const = default;
};

struct WindowSpec {
  std::string label;  // unique among the program's windows
  WindowUrl url;
  std::string title;
  int width = 800;  // inner size, logical pixels
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool center = false;
  bool visible = true;
};

// Why a download that a click of the user asked for was not saved.
enum class DownloadFailure {
  FolderOthersMayWrite,  // another account may rename what is in the download folder
  FolderUnusable,        // the download folder is missing, not the user's, or cannot be read
  PrivateFolder,         // the download's private folder could not be made, or proven the one made
  Transfer,              // the transfer failed
  Placement,             // the finished file could not be put in the download folder
};

// A download the user's click asked for that was not saved: the name it was to be saved under,
// and why.
struct DownloadNotSaved {
  std::string file_name;
  DownloadFailure why = DownloadFailure::Transfer;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, Moved, Resized, DownloadNotSaved };

// One event of one window, handed to the window-event handler on the main thread.
class WindowEvent {
 public:
  WindowEvent(std::string label, WindowEventKind kind) : label_(std::move(label)), kind_(kind) {}
  WindowEvent(std::string label, DownloadNotSaved download)
      : label_(std::move(label)), kind_(WindowEventKind::DownloadNotSaved), download_(std::move(download)) {}
  const std::string& label() const { return label_; }
  WindowEventKind kind() const { return kind_; }
  // For DownloadNotSaved: what was not saved, and why.
  const std::optional<DownloadNotSaved>& download() const { return download_; }
  // For CloseRequested: keep the window (it is not destroyed).
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  std::string label_;
  WindowEventKind kind_;
  std::optional<DownloadNotSaved> download_;
  bool close_prevented_ = false;
};

using WindowEventHandler = std::function<void(WindowEvent&)>;

// Operations on windows by label. Callable from any thread; a backend carries them out on the
// main thread (a call from another thread waits for the result). Never call while holding a
// lock of the shared state.
class Windows {
 public:
  virtual ~Windows() = default;

  // Creates the window and starts loading its page. Fails when the label is taken.
  virtual ShellStatus create(const WindowSpec& spec) = 0;
  virtual bool exists(const std::string& label) = 0;
  // Labels of every window (hidden ones too), in creation order.
  virtual std::vector<std::string> labels() = 0;

  virtual ShellStatus show(const std::string& label) = 0;
  virtual ShellStatus hide(const std::string& label) = 0;
  virtual ShellStatus focus(const std::string& label) = 0;
  virtual ShellStatus unminimize(const std::string& label) = 0;

  // Runs `script` in the window's top page; the script's result is not awaited.
  virtual ShellStatus eval(const std::string& label, const std::string& script) = 0;

  // Clears every kind of browsing data of the window's web view (cookies, storage, cache).
  // The platform answers later: `done` runs once, on the main thread.
  virtual void clear_browsing_data(const std::string& label, std::function<void(ShellStatus)> done) = 0;

  // The handler called for every event of every window (one handler; a later call replaces it).
  virtual void set_event_handler(WindowEventHandler handler) = 0;
};

// Named events to the pages ("norvane://navigate", …).
class Events {
 public:
  virtual ~Events() = default;
  // Sends `event` to every window and every listener. `payload` null means no payload.
  // Callable from any thread.
  virtual ShellStatus emit_all(const std::string& event, const json::Value& payload) = 0;
};

}  // namespace norvane::shell
