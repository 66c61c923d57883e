/*
 * Implements the headless credential entries, which keep secrets in the recorder's shared map
 * keyed by the (service, user) pair and guarded by rec_.m. Every read, write or delete first
 * passes gate, which records the call through rec_.enter and returns any failure it must answer.
 * The store's entry records its own call and hands back a new entry bound to that pair.
 */
#include "credentials.hpp"

namespace norvane::shell::headless {

Result<Unit, CredentialError> HeadlessCredentialEntry::set_secret(const std::string& secret) {
  if (auto e = gate("credentials.set")) return err(*e);
  std::lock_guard<std::mutex> l(rec_.m);
  // Overwrites any secret already stored for the same pair.
  rec_.secrets[key()] = secret;
  return Unit{};
}

Result<std::string, CredentialError> HeadlessCredentialEntry::get_secret() {
  if (auto e = gate("credentials.get")) return err(*e);
  std::lock_guard<std::mutex> l(rec_.m);
  auto it = rec_.secrets.find(key());
  if (it == rec_.secrets.end()) return err(CredentialError::no_entry());
  return it->second;
}

Result<Unit, CredentialError> HeadlessCredentialEntry::delete_secret() {
  if (auto e = gate("credentials.delete")) return err(*e);
  std::lock_guard<std::mutex> l(rec_.m);
  // erase returns how many keys it removed, so zero means nothing was stored and answers no_entry.
  if (rec_.secrets.erase(key()) == 0) return err(CredentialError::no_entry());
  return Unit{};
}

// A failure from enter wins; only without one is the credentials_unavailable flag read, under the
// lock.
std::optional<CredentialError> HeadlessCredentialEntry::gate(const char* op) {
  if (auto f = rec_.enter(op, json::Value{{"service", service_}, {"user", user_}}))
    return CredentialError::unavailable(*f);
  std::lock_guard<std::mutex> l(rec_.m);
  if (rec_.credentials_unavailable) return CredentialError::unavailable(*rec_.credentials_unavailable);
  return std::nullopt;
}

Result<std::unique_ptr<CredentialEntry>, CredentialError> HeadlessCredentials::entry(const std::string& service,
                                                                                     const std::string& user) {
  if (auto f = rec_.enter("credentials.entry", json::Value{{"service", service}, {"user", user}}))
    return err(CredentialError::unavailable(*f));
  return std::unique_ptr<CredentialEntry>(std::make_unique<HeadlessCredentialEntry>(rec_, service, user));
}

}  // namespace norvane::shell::headless
