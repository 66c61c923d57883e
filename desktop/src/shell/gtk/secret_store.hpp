#pragma once
// The credential store on the Secret Service (libsecret): one secret per (service, user),
// kept in the user's default collection so it survives a restart. Needs a session bus, not a
// display; callable from any thread.
#include <memory>
#include <string>

#include "norvane/shell/credentials.hpp"

namespace norvane::shell::gtk {

class SecretServiceStore final : public CredentialStore {
 public:
  // `schema_name` names the items' schema (the application id); the items carry the attributes
  // "service" and "user".
  explicit SecretServiceStore(std::string schema_name);
  ~SecretServiceStore() override;

  Result<std::unique_ptr<CredentialEntry>, CredentialError> entry(const std::string& service,
                                                                  const std::string& user) override;

  struct Schema;

 private:
  std::unique_ptr<Schema> schema_;
};

}  // namespace norvane::shell::gtk
