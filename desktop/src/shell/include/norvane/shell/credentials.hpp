#pragma once
// The operating system's credential store: one secret per (service, user) entry.
#include <memory>
#include <string>

#include "norvane/core/result.hpp"

namespace norvane::shell {

struct CredentialError {
  enum class Kind {
    NoEntry,      // nothing is stored for the entry
    Unavailable,  // the store cannot be reached or refused the operation
  };
  Kind kind = Kind::Unavailable;
  std::string message;  // the store's own description; never contains the secret

  std::string text() const {
    return kind == Kind::NoEntry ? std::string("No matching entry found in secure storage") : message;
  }
  static CredentialError no_entry() { return {Kind::NoEntry, {}}; }
  static CredentialError unavailable(std::string m) { return {Kind::Unavailable, std::move(m)}; }
};

class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  virtual Result<Unit, CredentialError> set_secret(const std::string& secret) = 0;
  virtual Result<std::string, CredentialError> get_secret() = 0;
  // Deleting an entry that holds nothing fails with NoEntry.
  virtual Result<Unit, CredentialError> delete_secret() = 0;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Makes the entry handle (no I/O on its own; fails only when the store cannot make entries).
  // Callable from any thread.
  virtual Result<std::unique_ptr<CredentialEntry>, CredentialError> entry(const std::string& service,
                                                                          const std::string& user) = 0;
};

}  // namespace norvane::shell
