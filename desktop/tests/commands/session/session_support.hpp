/*
 * Helpers shared by the session tests: raw file readers and writers, a permission-bit probe, and a
 * fixture built on the application fixture that reaches the data folder, the in-memory credential
 * store and the access-token lock. Tests arrange a session with put_secret, set_token and
 * write_file, run a command through call, then check the outcome with secret, token, read_file and
 * credential_calls.
 */
#pragma once
// Shared pieces of the session tests: the application fixture with the in-memory credential
// store, and small readers of the data folder.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "norvane/core/json.hpp"
#include "norvane/drive/session.hpp"
#include "support/app_fixture.hpp"

namespace norvane::session_testing {

// Reads the whole file as raw bytes. It returns nullopt when the file cannot be opened, and the
// tests take that to mean there is no file.
inline std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The file is truncated first, so it holds exactly these bytes afterwards. Write failures are not
// checked.
inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline mode_t file_mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  // The 07777 mask keeps only the permission bits and drops the file type. For example, a regular
  // file created 0600 yields 0600u. A failed stat yields 0, and stat follows symlinks.
  return st.st_mode & 07777;
}

struct SessionFixture : app::testing::AppFixture {
  std::filesystem::path data() { return state().data_dir; }
  std::filesystem::path session_file() { return data() / "session.json"; }

  std::optional<std::string> secret() { return shell.stored_secret(drive::kCredentialService, drive::kCredentialUser); }
  // The ASSERTs here only return from this helper on failure, not from the calling test.
  void put_secret(const std::string& s) {
    auto entry = shell.credentials().entry(drive::kCredentialService, drive::kCredentialUser);
    ASSERT_TRUE(entry.ok());
    ASSERT_TRUE(entry.value()->set_secret(s).ok());
  }
  std::optional<std::string> token() { return state().access_token.read().value(); }
  void set_token(std::optional<std::string> t) {
    ASSERT_TRUE(state().access_token.with([&](std::optional<std::string>& v) { v = std::move(t); }).ok());
  }
  // How many times the credential store was reached since the last clear_calls().
  size_t credential_calls() {
    // Counts only operations whose name starts with "credentials.", such as credentials.entry or
    // credentials.get. Other shell calls are ignored.
    size_t n = 0;
    for (const auto& c : shell.calls())
      if (c.op.rfind("credentials.", 0) == 0) ++n;
    return n;
  }
};

}  // namespace norvane::session_testing
