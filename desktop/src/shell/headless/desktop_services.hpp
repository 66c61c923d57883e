/*
 * Declares thin adapters that implement the shell's service interfaces on top of one Recorder.
 * Each holds the Recorder by reference and does not own it, so all of them share the recorded
 * calls, injected failures and in-memory state. The dialogs and process services also hold the
 * HeadlessLoop: dialogs post their answers through it and process control ends it. The Recorder
 * and loop must outlive these objects.
 */
#pragma once
// The headless desktop services: opener, clipboard, notifier, start at login, dialogs and process
// control, each recording its calls. Internal.
#include <functional>
#include <optional>
#include <string>

#include "loop.hpp"
#include "norvane/shell/services.hpp"
#include "recorder.hpp"

namespace norvane::shell::headless {

class HeadlessOpener final : public Opener {
 public:
  explicit HeadlessOpener(Recorder& rec) : rec_(rec) {}
  ShellStatus open_url(const std::string& url) override;
  ShellStatus open_path(const std::string& path) override;
  ShellStatus reveal(const std::string& path) override;

 private:
  // Records op with a single named string argument; the three opener operations differ only in op
  // and key.
  ShellStatus simple(const char* op, const char* key, const std::string& v);
  Recorder& rec_;
};

class HeadlessClipboard final : public Clipboard {
 public:
  explicit HeadlessClipboard(Recorder& rec) : rec_(rec) {}
  ShellStatus write_text(const std::string& text) override;

 private:
  Recorder& rec_;
};

class HeadlessNotifier final : public Notifier {
 public:
  explicit HeadlessNotifier(Recorder& rec) : rec_(rec) {}
  ShellStatus notify(const std::string& title, const std::string& body) override;

 private:
  Recorder& rec_;
};

class HeadlessAutostart final : public Autostart {
 public:
  explicit HeadlessAutostart(Recorder& rec) : rec_(rec) {}
  ShellStatus enable() override;
  ShellStatus disable() override;
  ShellResult<bool> is_enabled() override;

 private:
  // op is the recorded name; on is the value stored in the shared autostart flag when the call
  // succeeds.
  ShellStatus set(const char* op, bool on);
  Recorder& rec_;
};

// Dialogs answer later, from the loop, with the answers the test set.
class HeadlessDialogs final : public Dialogs {
 public:
  HeadlessDialogs(Recorder& rec, HeadlessLoop& loop) : rec_(rec), loop_(loop) {}
  void message(const MessageBox& box, std::function<void(bool)> done) override;
  void choose_folder(const std::string& title, std::function<void(std::optional<std::string>)> done) override;

 private:
  Recorder& rec_;
  // Answers are delivered through this loop, so a test that does not run it must drain it before
  // callbacks fire.
  HeadlessLoop& loop_;
};

// A restart ends the loop.
class HeadlessProcess final : public Process {
 public:
  HeadlessProcess(Recorder& rec, HeadlessLoop& loop) : rec_(rec), loop_(loop) {}
  ShellStatus restart() override;

 private:
  Recorder& rec_;
  HeadlessLoop& loop_;
};

}  // namespace norvane::shell::headless
