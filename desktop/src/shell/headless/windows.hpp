/*
 * Headless windows and page events that keep no display: each class writes what is asked of it
 * into a shared Recorder, and the window class also holds the headless loop. A private helper
 * takes an operation name, a label and a function that alters one window's WindowState.
 */
#pragma once
// Headless windows (kept in memory, every operation recorded) and the events sent to their
// pages (recorded). Internal.
#include <functional>
#include <string>
#include <vector>

#include "loop.hpp"
#include "norvane/shell/windows.hpp"
#include "recorder.hpp"

namespace norvane::shell::headless {

class HeadlessWindows final : public Windows {
 public:
  // Both are held by reference, not owned: the recorder and loop must outlive this object.
  HeadlessWindows(Recorder& rec, HeadlessLoop& loop) : rec_(rec), loop_(loop) {}

  ShellStatus create(const WindowSpec& spec) override;
  bool exists(const std::string& label) override;
  std::vector<std::string> labels() override;
  ShellStatus show(const std::string& label) override;
  ShellStatus hide(const std::string& label) override;
  ShellStatus focus(const std::string& label) override;
  ShellStatus unminimize(const std::string& label) override;
  ShellStatus eval(const std::string& label, const std::string& script) override;
  void clear_browsing_data(const std::string& label, std::function<void(ShellStatus)> done) override;
  void set_event_handler(WindowEventHandler handler) override;

 private:
  ShellStatus change(const char* op, const std::string& label, const std::function<void(WindowState&)>& fn);

  Recorder& rec_;
  HeadlessLoop& loop_;
};

class HeadlessEvents final : public Events {
 public:
  // Same lifetime rule as HeadlessWindows: the recorder must outlive this object.
  explicit HeadlessEvents(Recorder& rec) : rec_(rec) {}
  ShellStatus emit_all(const std::string& event, const json::Value& payload) override;

 private:
  Recorder& rec_;
};

}  // namespace norvane::shell::headless
