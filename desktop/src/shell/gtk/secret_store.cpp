/*
 * Keeps credentials in the desktop secret service through libsecret. Each entry is keyed by two
 * string attributes, "service" and "user", under a schema whose name the store is given.
 * SecretServiceStore owns that schema, and each entry it hands out keeps a raw pointer to it, so
 * an entry must not outlive its store. Entries store, look up and clear one password
 * synchronously. libsecret failures become "unavailable" errors, and an absent item becomes
 * no_entry.
 */
#include "secret_store.hpp"

#include <libsecret/secret.h>

namespace norvane::shell::gtk {

// The name is kept beside the schema because SecretSchema.name points into it; being on the heap,
// both keep one address for the store's life.
struct SecretServiceStore::Schema {
  std::string name;
  SecretSchema schema{};
};

namespace {

// Uses the error's message, else `fallback`, and frees the error.
CredentialError unavailable(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return CredentialError::unavailable(std::move(text));
}

class SecretServiceEntry final : public CredentialEntry {
 public:
  SecretServiceEntry(const SecretSchema* schema, std::string service, std::string user)
      : schema_(schema), service_(std::move(service)), user_(std::move(user)) {}

  Result<Unit, CredentialError> set_secret(const std::string& secret) override {
    GError* error = nullptr;
    // The label is what the secret service shows for the item, e.g. "svc (u)".
    std::string label = service_ + " (" + user_ + ")";
    // A secret holding a NUL cannot be stored as a password text; refuse it rather than cut it.
    if (secret.find('\0') != std::string::npos) {
      return err(CredentialError::unavailable("the secret contains a NUL character"));
    }
    gboolean ok = secret_password_store_sync(schema_, SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                             &error, "service", service_.c_str(), "user", user_.c_str(), nullptr);
    if (!ok) return err(unavailable(error, "the secret service refused to store the secret"));
    return Unit{};
  }

  Result<std::string, CredentialError> get_secret() override {
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(schema_, nullptr, &error, "service", service_.c_str(), "user",
                                               user_.c_str(), nullptr);
    // An error wins even if a value came back; that value is freed first.
    if (error) {
      if (found) secret_password_free(found);
      return err(unavailable(error, "the secret service cannot be read"));
    }
    if (!found) return err(CredentialError::no_entry());
    std::string secret = found;
    secret_password_free(found);  // wipes the copy libsecret held
    return secret;
  }

  Result<Unit, CredentialError> delete_secret() override {
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(schema_, nullptr, &error, "service", service_.c_str(), "user",
                                                  user_.c_str(), nullptr);
    if (error) return err(unavailable(error, "the secret service cannot delete the secret"));
    // Clearing when nothing matches returns FALSE without an error, which is reported as no_entry.
    if (!removed) return err(CredentialError::no_entry());
    return Unit{};
  }

 private:
  const SecretSchema* schema_;
  std::string service_;
  std::string user_;
};

}  // namespace

SecretServiceStore::SecretServiceStore(std::string schema_name) : schema_(std::make_unique<Schema>()) {
  schema_->name = std::move(schema_name);
  schema_->schema.name = schema_->name.c_str();
  schema_->schema.flags = SECRET_SCHEMA_NONE;
  schema_->schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema_->schema.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
  // libsecret reads attributes up to the first one with a null name, so this ends the list after
  // two.
  schema_->schema.attributes[2] = {nullptr, static_cast<SecretSchemaAttributeType>(0)};
}

SecretServiceStore::~SecretServiceStore() = default;

Result<std::unique_ptr<CredentialEntry>, CredentialError> SecretServiceStore::entry(const std::string& service,
                                                                                    const std::string& user) {
  // Both attributes must be non-empty, since an entry is looked up by the two together.
  if (service.empty() || user.empty()) {
    return err(CredentialError::unavailable("a credential entry needs a service and a user"));
  }
  return std::unique_ptr<CredentialEntry>(std::make_unique<SecretServiceEntry>(&schema_->schema, service, user));
}

}  // namespace norvane::shell::gtk
