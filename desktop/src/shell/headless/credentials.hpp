#pragma once
// The headless credential store: secrets in memory per (service, user); the secret itself is
// never recorded. Internal.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "norvane/shell/credentials.hpp"
#include "recorder.hpp"

namespace norvane::shell::headless {

class HeadlessCredentialEntry final : public CredentialEntry {
 public:
  HeadlessCredentialEntry(Recorder& rec, std::string service, std::string user)
      : rec_(rec), service_(std::move(service)), user_(std::move(user)) {}
  Result<Unit, CredentialError> set_secret(const std::string& secret) override;
  Result<std::string, CredentialError> get_secret() override;
  Result<Unit, CredentialError> delete_secret() override;

 private:
  std::pair<std::string, std::string> key() const { return {service_, user_}; }
  // Records the operation; the failure it must answer, if any.
  std::optional<CredentialError> gate(const char* op);

  Recorder& rec_;
  std::string service_, user_;
};

class HeadlessCredentials final : public CredentialStore {
 public:
  explicit HeadlessCredentials(Recorder& rec) : rec_(rec) {}
  Result<std::unique_ptr<CredentialEntry>, CredentialError> entry(const std::string& service,
                                                                  const std::string& user) override;

 private:
  Recorder& rec_;
};

}  // namespace norvane::shell::headless
