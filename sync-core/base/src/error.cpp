/*
 * Builds CoreError values of four kinds and renders them. text() puts a French label before the
 * detail for people to read, and debug() wraps the detail in the kind's name. RehydrateError::text
 * explains why a file cannot be fetched again.
 */
#include "norvane/core/error.hpp"

#include <cstring>

namespace norvane::core {

CoreError CoreError::db(std::string detail, int sqlite_extended_code) {
  return CoreError{CoreErrorKind::Db, std::move(detail), sqlite_extended_code, 0};
}
CoreError CoreError::io(std::string detail, int err_no) {
  return CoreError{CoreErrorKind::Io, std::move(detail), 0, err_no};
}
// For io_errno(2, "open x") the detail is "open x: ", then the system's text for errno 2, then "
// (os error 2)".
CoreError CoreError::io_errno(int err_no, const std::string& context) {
  std::string text = os_error_text(err_no);
  if (!context.empty()) text = context + ": " + text;
  return CoreError{CoreErrorKind::Io, std::move(text), 0, err_no};
}
CoreError CoreError::json(std::string detail) { return CoreError{CoreErrorKind::Json, std::move(detail), 0, 0}; }
CoreError CoreError::invalid_config(std::string sentence) {
  return CoreError{CoreErrorKind::InvalidConfig, std::move(sentence), 0, 0};
}

std::string CoreError::text() const {
  switch (kind) {
    case CoreErrorKind::Db: return "erreur SQLite: " + detail;
    case CoreErrorKind::Io: return "erreur E/S: " + detail;
    case CoreErrorKind::Json: return "erreur JSON: " + detail;
    case CoreErrorKind::InvalidConfig: return "configuration invalide: " + detail;
  }
  // Reached only for a kind value outside the enumerators.
  return detail;
}

std::string CoreError::debug() const {
  switch (kind) {
    case CoreErrorKind::Db: return "Db(" + detail + ")";
    case CoreErrorKind::Io: return "Io(" + detail + ")";
    case CoreErrorKind::Json: return "Json(" + detail + ")";
    case CoreErrorKind::InvalidConfig: return "InvalidConfig(" + detail + ")";
  }
  return detail;
}

std::string RehydrateError::text() const {
  switch (kind) {
    case RehydrateErrorKind::UnknownFile: return "fichier inconnu de l'index : " + local_path;
    case RehydrateErrorKind::NotEvicted: return "le fichier n'est pas « libéré » : rien à re-télécharger";
    // An Engine error without an engine error shows the prefix alone.
    case RehydrateErrorKind::Engine: return "erreur moteur : " + (engine ? engine->text() : std::string());
  }
  return {};
}

std::string os_error_text(int err_no) {
  char buf[256];
  // The GNU strerror_r may return a static string rather than fill `buf`, so its return value is
  // what gets used.
  const char* msg = strerror_r(err_no, buf, sizeof buf);  // GNU variant returns the text
  return std::string(msg) + " (os error " + std::to_string(err_no) + ")";
}

}  // namespace norvane::core
