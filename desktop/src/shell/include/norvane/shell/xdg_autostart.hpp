#pragma once
// Start at login: the per-user XDG autostart entry "<app id>.desktop" in
// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart). Its Exec line runs the program's
// absolute path directly with the launch arguments ("--minimized"), quoted and escaped by the
// Desktop Entry rules: no shell ever reads it. Disabling removes the entry.
//
// `XdgAutostartEntry` is the platform's start-at-login service; it needs no toolkit, so every
// backend that writes a real entry uses it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvane/shell/services.hpp"

namespace norvane::shell {

// The one launch argument of the entry.
inline constexpr const char* kAutostartArgument = "--minimized";

// One argument of an Exec value: quoted when it holds a reserved character (or is empty), with
// '"', '`', '$' and '\' escaped inside the quotes, and '%' doubled. Not yet escaped as a string
// value (see `desktop_string_value`).
std::string desktop_exec_argument(std::string_view arg);

// A string value of a desktop entry: '\' written "\\", line feed "\n", tab "\t", carriage
// return "\r", and a leading blank "\s".
std::string desktop_string_value(std::string_view value);

// The entry's text. Fails when the executable is not an absolute path, a text is not UTF-8 (a
// desktop entry is UTF-8) or holds a control character other than line feed, tab or carriage
// return ("Démarrage à l'ouverture de session impossible : un caractère de contrôle ne peut pas
// figurer dans l'entrée de démarrage"), and when the executable holds '%', which GLib's loader cannot read
// back ("… contient « % », qu'une entrée de démarrage ne peut pas lancer : {path}").
Result<std::string, std::string> autostart_entry_text(std::string_view name, const std::string& executable,
                                                      const std::vector<std::string>& args);

// $XDG_CONFIG_HOME/autostart when XDG_CONFIG_HOME is an absolute path, else $HOME/.config/autostart;
// fails when neither can be formed.
Result<std::filesystem::path, std::string> default_autostart_dir();

class XdgAutostartEntry final : public shell::Autostart {
 public:
  // `autostart_dir`: none means `default_autostart_dir()`, looked up at each call.
  XdgAutostartEntry(std::string app_id, std::string name, std::string executable,
                    std::vector<std::string> args = {kAutostartArgument},
                    std::optional<std::filesystem::path> autostart_dir = std::nullopt);

  // Writes the entry (folder created when missing; file replaced atomically, mode 0600).
  shell::ShellStatus enable() override;
  // Removes the entry; no entry is not a failure.
  shell::ShellStatus disable() override;
  shell::ShellResult<bool> is_enabled() override;

  shell::ShellResult<std::filesystem::path> entry_path() const;

 private:
  std::string app_id_;
  std::string name_;
  std::string executable_;
  std::vector<std::string> args_;
  std::optional<std::filesystem::path> dir_;
};

}  // namespace norvane::shell
