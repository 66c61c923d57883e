#pragma once
// What the updater is built with: the feed address, the public key every package must be signed
// with, the running version and the program file it replaces.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "norvane/core/result.hpp"

namespace norvane::update {

struct UpdaterSettings {
  // The one feed address, requested unchanged (https).
  std::string feed_url;
  // The minisign public key file, as standard Base64 text.
  std::string public_key_base64;
  // The running version (a semantic version).
  std::string current_version;
  // The installed program this process runs, which an update replaces.
  std::filesystem::path program;
  // Test builds only: a certificate authority file trusted for the feed and the packages
  // instead of the system's (a loopback test server). Empty: the system's store.
  std::string ca_file;
  // Largest package downloaded, and largest program unpacked from it.
  uint64_t max_package_bytes = 512ull << 20;
  // The whole feed request.
  std::chrono::milliseconds feed_timeout{30000};
  // Package downloads: no whole-request limit (a slow link must be able to finish) but a
  // connect limit and stall detection, as blob transfers have.
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::seconds stall_time{60};
  long stall_min_bytes_per_sec = 1024;
};

// The program's built-in settings: the hosted web application's host with
// "/desktop-downloads/latest.json", the release public key, `current_version` and the running
// program's file. A test build (and only a test build) takes a loopback https feed, its test
// certificate authority and a test public key from NORVANE_TEST_UPDATE_FEED,
// NORVANE_TEST_UPDATE_CA and NORVANE_TEST_UPDATE_PUBKEY when they are set.
Result<UpdaterSettings, std::string> built_in_settings(std::string current_version);

}  // namespace norvane::update
