// The libsecret credential store against a real Secret Service: gnome-keyring, unlocked, in a
// private session (testing/gui/run-in-session.sh gives each test a fresh one).
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "secret_store.hpp"

namespace gtk = norvane::shell::gtk;
using norvane::shell::CredentialError;

namespace {

constexpr const char* kApp = "com.brennmoral.norvane-drive";
constexpr const char* kUser = "drive-access-token";

TEST(SecretStore, SetReadReplaceDelete) {
  gtk::SecretServiceStore store(kApp);
  auto entry = store.entry(kApp, kUser);
  ASSERT_TRUE(entry.ok());

  auto missing = (*entry)->get_secret();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, CredentialError::Kind::NoEntry);

  ASSERT_TRUE((*entry)->set_secret("tok-1 é €").ok());
  auto read = (*entry)->get_secret();
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(read.value(), "tok-1 é €");

  // a second store replaces the secret, it does not add one beside it
  ASSERT_TRUE((*entry)->set_secret("tok-2").ok());
  EXPECT_EQ((*entry)->get_secret().value(), "tok-2");

  // another user of the same service is another entry
  auto other = store.entry(kApp, "someone-else");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ((*other)->get_secret().error().kind, CredentialError::Kind::NoEntry);

  ASSERT_TRUE((*entry)->delete_secret().ok());
  EXPECT_EQ((*entry)->get_secret().error().kind, CredentialError::Kind::NoEntry);
  auto again = (*entry)->delete_secret();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, CredentialError::Kind::NoEntry);
}

TEST(SecretStore, ItemIsFoundByTheApplicationSchemaAndAttributes) {
  gtk::SecretServiceStore store(kApp);
  ASSERT_TRUE((*store.entry(kApp, kUser))->set_secret("persisted").ok());
  // What another program (or the next run) finds: the schema named after the application,
  // attributes service and user, in the default collection.
  const SecretSchema schema = {kApp,
                               SECRET_SCHEMA_NONE,
                               {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                               0,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr};
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(&schema, nullptr, &error, "service", kApp, "user", kUser, nullptr);
  ASSERT_EQ(error, nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found, "persisted");
  secret_password_free(found);

  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr);
  SecretCollection* def = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                           SECRET_COLLECTION_LOAD_ITEMS, nullptr, &error);
  ASSERT_NE(def, nullptr);
  GList* items = secret_collection_get_items(def);
  EXPECT_EQ(g_list_length(items), 1u);
  g_list_free_full(items, g_object_unref);
  g_object_unref(def);
  g_object_unref(service);
  ASSERT_TRUE((*store.entry(kApp, kUser))->delete_secret().ok());
}

TEST(SecretStore, RefusesAnEntryWithoutNames) {
  gtk::SecretServiceStore store(kApp);
  EXPECT_FALSE(store.entry("", kUser).ok());
  EXPECT_FALSE(store.entry(kApp, "").ok());
}

TEST(SecretStore, UnreachableServiceIsUnavailableNotEmpty) {
  // In a child process whose session bus does not exist: the store must say it cannot be
  // reached, never "no secret" (which would end a valid session).
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/nv-bus", 1);
        gtk::SecretServiceStore store(kApp);
        auto r = (*store.entry(kApp, kUser))->get_secret();
        bool unavailable = !r.ok() && r.error().kind == CredentialError::Kind::Unavailable && !r.error().text().empty();
        std::cerr << (unavailable ? "unavailable" : "wrong") << std::endl;
        std::exit(unavailable ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "unavailable");
}

}  // namespace
