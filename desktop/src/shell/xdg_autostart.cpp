/*
 * Turns a program, its arguments and a display name into an XDG autostart desktop entry, and
 * writes, removes or detects that entry. autostart_entry_text checks its inputs and quotes each
 * Exec word with desktop_exec_argument. It then escapes the name and the whole Exec line with
 * desktop_string_value. XdgAutostartEntry keeps its file as app_id + ".desktop" in the folder it
 * was given, or else in the user's config autostart folder. enable writes that file atomically
 * with private mode.
 */
#include "norvane/shell/xdg_autostart.hpp"

#include <unistd.h>

#include <cerrno>

#include "norvane/core/fs.hpp"
#include "norvane/core/user_dirs.hpp"
#include "norvane/core/utf8.hpp"

namespace norvane::shell {

namespace {

namespace cfs = core::fs;

// Characters that make an Exec argument need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

constexpr const char* kPercentText =
    "Démarrage à l'ouverture de session impossible : le chemin du programme contient « % », qu'une entrée de "
    "démarrage ne peut pas lancer : ";
constexpr const char* kControlText =
    "Démarrage à l'ouverture de session impossible : un caractère de contrôle ne peut pas figurer dans l'entrée de "
    "démarrage";

// A string value may hold no control character but line feed, tab and carriage return, which
// have escapes of their own.
bool has_bare_control(std::string_view text) {
  // Works byte by byte: every byte of a multi-byte UTF-8 sequence is 0x80 or above, so only ASCII
  // controls below 0x20 and DEL (0x7f) can match.
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n' && c != '\t' && c != '\r') || u == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string desktop_exec_argument(std::string_view arg) {
  // An empty argument is quoted so it still counts as one word; "/opt/my app" is quoted for its
  // space, while "--hidden" stays bare.
  const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    // Doubled whether quoted or not, so a literal % is never read as a field code.
    if (c == '%') {
      out += "%%";
      continue;
    }
    // Inside quotes only these four take a backslash: a"b becomes "a\"b", and a single quote needs
    // none there.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

std::string desktop_string_value(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    switch (c) {
      // Backslashes are doubled after Exec quoting has added its own, so "a\"b" is written as
      // "a\\"b". A reader that unescapes the string first then gets the quoted form back.
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      // Only a leading space becomes \s, so a value that starts with a space keeps it where
      // leading blanks after '=' would be dropped.
      case ' ': out += i == 0 ? "\\s" : " "; break;
      default: out += c;
    }
  }
  return out;
}

Result<std::string, std::string> autostart_entry_text(std::string_view name, const std::string& executable,
                                                      const std::vector<std::string>& args) {
  if (executable.empty() || !std::filesystem::path(executable).is_absolute())
    return err("the program's path is not absolute: " + executable);
  if (!core::is_valid_utf8(executable) || !core::is_valid_utf8(name))
    return err(std::string("a desktop entry holds UTF-8 text only"));
  if (has_bare_control(executable) || has_bare_control(name)) return err(std::string(kControlText));
  // The format writes '%' as "%%", but GLib looks for the program under the Exec value's first
  // word before it expands "%%", finds no "…%%…" file and drops the entry: the session would
  // silently never start the program.
  if (executable.find('%') != std::string::npos) return err(kPercentText + executable);
  std::string exec = desktop_exec_argument(executable);
  for (const std::string& a : args) {
    if (!core::is_valid_utf8(a)) return err(std::string("a desktop entry holds UTF-8 text only"));
    if (has_bare_control(a)) return err(std::string(kControlText));
    exec += ' ';
    exec += desktop_exec_argument(a);
  }
  // For executable /opt/app and the argument --hidden the line is Exec=/opt/app --hidden; the
  // remaining keys are fixed.
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + desktop_string_value(name) +
         "\nExec=" + desktop_string_value(exec) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

Result<std::filesystem::path, std::string> default_autostart_dir() {
  NV_TRY(std::filesystem::path config, core::user_dir(core::UserDir::Config));
  return config / "autostart";
}

XdgAutostartEntry::XdgAutostartEntry(std::string app_id, std::string name, std::string executable,
                                     std::vector<std::string> args, std::optional<std::filesystem::path> autostart_dir)
    : app_id_(std::move(app_id)),
      name_(std::move(name)),
      executable_(std::move(executable)),
      args_(std::move(args)),
      dir_(std::move(autostart_dir)) {}

shell::ShellResult<std::filesystem::path> XdgAutostartEntry::entry_path() const {
  if (dir_) return *dir_ / (app_id_ + ".desktop");
  NV_TRY(std::filesystem::path dir, default_autostart_dir());
  return dir / (app_id_ + ".desktop");
}

// The text is built and checked before the folder is made, so a rejected program leaves no folder
// behind.
shell::ShellStatus XdgAutostartEntry::enable() {
  auto path = entry_path();
  if (!path.ok()) return err(std::move(path).error());
  auto text = autostart_entry_text(name_, executable_, args_);
  if (!text.ok()) return err(std::move(text).error());
  auto made = cfs::create_dir_private(path.value().parent_path());
  if (!made.ok()) return err(made.error().detail);
  auto written = cfs::write_file_atomic(path.value(), text.value(), cfs::kPrivateFileMode);
  if (!written.ok()) return err(written.error().detail);
  return shell::ok_status();
}

shell::ShellStatus XdgAutostartEntry::disable() {
  auto path = entry_path();
  if (!path.ok()) return err(std::move(path).error());
  int e = cfs::injected_fault(cfs::FsOp::Unlink, path.value());
  if (e == 0 && ::unlink(path.value().c_str()) != 0) e = errno;
  // A missing entry counts as already disabled, so calling disable twice succeeds.
  if (e != 0 && !cfs::is_not_found_errno(e)) return err(core::os_error_text(e));
  return shell::ok_status();
}

shell::ShellResult<bool> XdgAutostartEntry::is_enabled() {
  auto path = entry_path();
  if (!path.ok()) return err(std::move(path).error());
  // An empty result reads as false and any entry present, even a link, as true; other failures are
  // returned as errors.
  auto meta = cfs::lstat_meta(path.value());
  if (!meta.ok()) return err(meta.error().detail);
  return meta.value().has_value();
}

}  // namespace norvane::shell
