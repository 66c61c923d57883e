/*
 * Gives each WireTest a freshly started fake Drive holding one user and one space, plus an
 * ApiTarget carrying that user's token. It also provides an API client and a blob client, both
 * with 5-second timeouts. After each test, TearDown fails the test if the fake recorded any
 * contract violations, unless the test set expect_violations first.
 */
#pragma once
// A fake Drive server with one user and one space, and the clients the tests send through.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "net_fixtures.hpp"
#include "norvane/drive/drive_api.hpp"

namespace norvane::drive::test {

inline HttpClient make_client(HttpClientOptions o) {
  auto c = HttpClient::create(o);
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

class WireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = norvane::testing::start_fake_drive();
    ASSERT_TRUE(d.ok()) << d.error();
    drive = std::move(d).value();
    token = drive->add_user({"ana@example.test", "secret", "Ana"});
    drive->add_space({"sp1", "Documents", "docs"});
    target = ApiTarget{drive->base_url(), token};
  }
  void TearDown() override {
    // drive stays null if SetUp's ASSERT returned before it was set, and the violations check is
    // skipped then.
    if (drive && !expect_violations) {
      EXPECT_TRUE(drive->violations().empty()) << ::testing::PrintToString(drive->violations());
    }
  }

  std::unique_ptr<fake::FakeDrive> drive;
  std::string token;
  ApiTarget target;
  HttpClient api = make_client(HttpClientOptions::api(std::chrono::seconds(5)));
  HttpClient blob = make_client(HttpClientOptions::blob(std::chrono::seconds(5), std::chrono::seconds(5)));
  bool expect_violations = false;
};

}  // namespace norvane::drive::test
