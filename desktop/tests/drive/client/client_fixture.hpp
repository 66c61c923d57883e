/*
 * Sets up each DriveClient test: it starts a fake Drive server that uses its built-in blob
 * endpoint, adds one user whose token the clients use and the space "sp1", and creates a scratch
 * folder named after the process and the test. Clients are built against that server with short
 * time-outs, one new client for each call to client(). Tests put local files into the folder with
 * write() and get a signed upload URL from a real intent with upload_url(). TearDown fails the
 * test on any violation the fake recorded, unless the test set expect_violations, and then deletes
 * the folder. PrintTo makes gtest print a RemoteError as its message and retry flag.
 */
#pragma once
// A fake Drive server with its built-in blob endpoint (which takes faults), one user, one space,
// a scratch folder for local files, and DriveClients with short time-outs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>

#include "net_fixtures.hpp"
#include "norvane/drive/drive_client.hpp"
#include "signing.hpp"

namespace norvane::core {
// Readable failures in test output.
inline void PrintTo(const RemoteError& e, std::ostream* os) {
  *os << "{\"" << e.message << "\", retryable " << (e.retryable ? "true" : "false") << "}";
}
}  // namespace norvane::core

namespace norvane::drive::test {

using namespace std::chrono_literals;

// Short limits on both the API and the blob client keep stalls and unreachable servers from
// slowing the tests down.
inline DriveClientOptions quick_options() {
  DriveClientOptions o;
  o.api = HttpClientOptions::api(5s);
  o.blob = HttpClientOptions::blob(2s, 2s);
  return o;
}

inline DriveClient make_drive_client(const std::string& base, const std::string& token,
                                     DriveClientOptions o = quick_options()) {
  // Failing to build the client fails the current test but does not stop it.
  auto c = DriveClient::create(base, token, o);
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

// Only space, path, size and hash are set. Content type and base fields keep their defaults, so
// this describes a new file `content` at `path`.
inline core::UploadIntentRequest intent_for(const std::string& path, const std::string& content) {
  core::UploadIntentRequest r;
  r.space_id = "sp1";
  r.path = path;
  r.size_bytes = static_cast<int64_t>(content.size());
  r.sha256 = fake::sha256_hex(content);
  return r;
}

class DriveClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = norvane::testing::start_fake_drive();
    ASSERT_TRUE(d.ok()) << d.error();
    drive = std::move(d).value();
    token = drive->add_user({"ana@example.test", "secret", "Ana"});
    drive->add_space({"sp1", "Documents", "docs"});
    // The test name keeps the tests of one process apart. The folder is emptied first in case an
    // earlier run with the same pid left files behind.
    dir = std::filesystem::temp_directory_path() / ("nv-drive-client-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    if (drive && !expect_violations) {
      EXPECT_TRUE(drive->violations().empty()) << ::testing::PrintToString(drive->violations());
    }
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  DriveClient client(DriveClientOptions o = quick_options()) { return make_drive_client(drive->base_url(), token, o); }

  std::filesystem::path write(const std::string& name, const std::string& content) {
    auto p = dir / name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p;
  }

  // A signed upload URL of the built-in blob endpoint, from a real intent.
  std::string upload_url(const std::string& path = "/target.bin") {
    // The intent is always for the 7-byte "content", whatever a test later sends to the URL. The
    // result is "" when the intent fails or has no URL.
    auto c = client();
    auto intent = c.request_upload_intent(intent_for(path, "content"));
    EXPECT_TRUE(intent.ok()) << intent.error().message;
    return intent.ok() ? intent.value().upload_url.value_or("") : "";
  }

  std::unique_ptr<fake::FakeDrive> drive;
  std::string token;
  std::filesystem::path dir;
  // Set by tests that make the fake record violations on purpose, so TearDown does not fail them.
  bool expect_violations = false;
};

}  // namespace norvane::drive::test
