/*
 * DriveTest starts the fake Drive server before each test, registers Ana with her password and one
 * space, and points the application's API base at that server. Its helpers then read or change the
 * token in force, the secret in the credential store, the session file, the loaded spaces and the
 * selection, all through the application state. HeldAnswerServer stands alone. Its constructor
 * binds a loopback port and starts a worker that accepts one connection, signals once the request
 * head is read, then blocks until answer supplies the whole raw reply. A test calls
 * wait_for_request before changing anything the request must not see, then answer to let it
 * finish, and the destructor answers 500 if the test did not.
 */
#pragma once
// The application with its in-memory credential store, pointed at an in-process fake Drive
// server that knows one user (ana@example.test / "secret") and one allowed space; and a
// one-request server that holds its answer, for the cases where a session changes while a
// request is in flight.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net_fixtures.hpp"
#include "norvane/core/json.hpp"
#include "norvane/drive/session.hpp"
#include "support/app_fixture.hpp"

namespace norvane::signin_testing {

// Returns nullopt when the file cannot be opened, so callers use it both to read a file and to
// check that it is absent; binary mode keeps the bytes, line ends included, exactly as written.
inline std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps only the permission, setuid, setgid and sticky bits, so a file written 0600 compares equal
// to 0600u; a failed stat gives 0, which matches no expected mode.
inline mode_t file_mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Builds the login_real arguments through the JSON library, so quotes, backslashes and control
// characters in either field arrive escaped instead of breaking the object.
inline std::string login_args(const std::string& email, const std::string& password) {
  json::Value v = json::Value::object();
  v["email"] = email;
  v["password"] = password;
  return v.dump();
}

inline constexpr const char* kAnaEmail = "ana@example.test";
inline constexpr const char* kAnaPassword = "secret";
inline constexpr const char* kAnaSessionFile =
    "{\n  \"user_email\": \"ana@example.test\",\n  \"display_name\": \"Ana\"\n}";

class DriveTest : public ::testing::Test, public app::testing::AppFixture {
 protected:
  // A fake that fails to start ends SetUp at once. ana_token is whatever the fake issues for Ana,
  // and tests compare the token in force and the stored secret to it.
  void SetUp() override {
    auto d = norvane::testing::start_fake_drive();
    ASSERT_TRUE(d.ok()) << d.error();
    drive = std::move(d).value();
    ana_token = drive->add_user({kAnaEmail, kAnaPassword, "Ana"});
    drive->add_space({"sp1", "Documents", "docs"});
    set_api_base(drive->base_url());
  }
  // Skipped when a test has reset drive, as the unreachable-server tests do, or has set
  // expect_violations; otherwise any violation the fake recorded fails the test.
  void TearDown() override {
    if (drive && !expect_violations) {
      EXPECT_TRUE(drive->violations().empty()) << ::testing::PrintToString(drive->violations());
    }
  }

  void set_api_base(const std::string& url) {
    ASSERT_TRUE(state().config.with([&](core::ClientConfig& c) { c.api_base_url = url; }).ok());
  }
  shell::headless::InvokeOutcome sign_in(const std::string& email = kAnaEmail,
                                         const std::string& password = kAnaPassword) {
    return call("login_real", login_args(email, password));
  }

  std::filesystem::path session_file() { return state().data_dir / drive::kSessionFileName; }
  std::optional<std::string> session_text() { return read_file(session_file()); }
  std::optional<std::string> secret() { return shell.stored_secret(drive::kCredentialService, drive::kCredentialUser); }
  std::optional<std::string> token() { return state().access_token.read().value(); }
  void set_token(std::optional<std::string> t) {
    ASSERT_TRUE(state().access_token.with([&](std::optional<std::string>& v) { v = std::move(t); }).ok());
  }
  std::vector<drive::DriveSpaceResponse> spaces() { return state().spaces.read().value(); }
  void set_spaces(std::vector<drive::DriveSpaceResponse> s) {
    ASSERT_TRUE(state().spaces.with([&](auto& v) { v = std::move(s); }).ok());
  }
  std::vector<std::string> selection() { return state().config.read().value().selected_space_ids; }

  std::unique_ptr<fake::FakeDrive> drive;
  std::string ana_token;
  bool expect_violations = false;
};

// Accepts one connection on loopback, reads the request head, then waits for the test to give
// the answer. While it waits, the test knows that the request was sent with whatever the command
// had read before it.
class HeldAnswerServer {
 public:
  // Port 0 lets the system pick a free loopback port, which getsockname reads back. On any failure
  // the test is marked failed and no worker starts, so port_ stays 0.
  HeldAnswerServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 1) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    worker_ = std::thread([this] { serve(); });
  }
  // Order matters: answering first releases a worker waiting for its reply; shutdown lets a worker
  // still in accept4 return; join waits for it; only then is the listening descriptor closed, so
  // the worker never uses a closed descriptor.
  ~HeldAnswerServer() {
    answer("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (worker_.joinable()) worker_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  HeldAnswerServer(const HeldAnswerServer&) = delete;
  HeldAnswerServer& operator=(const HeldAnswerServer&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // True once a request head arrived (waits up to 10 s).
  bool wait_for_request() {
    // Takes the promise's future, so this can be called only once per server; a second call would
    // find the future already retrieved.
    return arrived_.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }
  // Sends `raw` (a whole HTTP answer) and closes; later calls do nothing.
  void answer(const std::string& raw) {
    // The flag turns later calls into no-ops, since setting a promise twice throws; ListInFlight's
    // TearDown and this class's destructor both call answer after a test may already have.
    if (answered_) return;
    answered_ = true;
    release_.set_value(raw);
  }

 private:
  void serve() {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string head;
    char buf[1024];
    // Reads until the blank line that ends the head, and never reads a body. End of stream or an
    // error also stops the loop, and arrived_ is still set, so the waiting test is not held for
    // ten seconds.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    arrived_.set_value();
    std::string raw = release_future_.get();
    size_t off = 0;
    while (off < raw.size()) {
      ssize_t n = ::write(fd, raw.data() + off, raw.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread worker_;
  std::promise<void> arrived_;
  std::promise<std::string> release_;
  // Initialised from release_, which is declared above it; members initialise in declaration
  // order, so moving release_ below this line would take a future from an unconstructed promise.
  std::future<std::string> release_future_ = release_.get_future();
  bool answered_ = false;
};

}  // namespace norvane::signin_testing
