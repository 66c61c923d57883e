#pragma once
// The sync core's error values: CoreError (four kinds with fixed French prefixes) and
// RehydrateError (the re-download request).
#include <optional>
#include <string>

#include "norvane/core/result.hpp"

namespace norvane::core {

enum class CoreErrorKind { Db, Io, Json, InvalidConfig };

struct CoreError {
  CoreErrorKind kind;
  std::string detail;  // the carried error's own text (or the sentence for InvalidConfig)
  // For Db: SQLite's extended result code when the failure came from SQLite, else 0.
  int sqlite_code = 0;
  // For Io: the errno value when known, else 0.
  int os_errno = 0;

  static CoreError db(std::string detail, int sqlite_extended_code = 0);
  static CoreError io(std::string detail, int err_no = 0);
  static CoreError io_errno(int err_no, const std::string& context = {});
  static CoreError json(std::string detail);
  static CoreError invalid_config(std::string sentence);

  // SQLite's primary result code (extended & 0xff); 0 when not from SQLite.
  int sqlite_primary() const { return sqlite_code & 0xff; }
  // "erreur SQLite: …", "erreur E/S: …", "erreur JSON: …", "configuration invalide: …"
  std::string text() const;
  // "Db(…)", "Io(…)", …
  std::string debug() const;
  bool operator==(const CoreError&) const = default;
};

template <typename T>
using CoreResult = Result<T, CoreError>;
using CoreStatus = Result<Unit, CoreError>;

enum class RehydrateErrorKind { UnknownFile, NotEvicted, Engine };

struct RehydrateError {
  RehydrateErrorKind kind;
  std::string local_path;           // UnknownFile
  std::optional<CoreError> engine;  // Engine
  std::string text() const;
};

// The operating system's message for an errno value, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err_no);

}  // namespace norvane::core
