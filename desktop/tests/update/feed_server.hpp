#pragma once
// feed_server.py beside this file, run for one test: a loopback https server under a test
// certificate authority, stopped when the fixture goes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace norvane::testing {

class FeedServer {
 public:
  explicit FeedServer(const std::filesystem::path& root) : root_(root) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    std::string script = std::string(NV_UPDATE_TESTS_DIR) + "/feed_server.py";
    std::string root_text = root.string();
    char* argv[] = {const_cast<char*>("python3"), script.data(), root_text.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    stdin_ = to_child[1];
    if (rc != 0) {
      pid_ = -1;
      ::close(from_child[0]);
      return;
    }
    std::string line;
    char c;
    while (::read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(from_child[0]);
    auto port_at = line.find("PORT="), ca_at = line.find(" CA=");
    if (port_at == 0 && ca_at != std::string::npos) {
      port_ = line.substr(5, ca_at - 5);
      ca_ = line.substr(ca_at + 4);
    }
  }
  ~FeedServer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;

  bool ok() const { return !port_.empty(); }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + port_ + path; }
  const std::string& ca_file() const { return ca_; }
  // Paths requested so far, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream in(root_ / "requests.log");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  std::filesystem::path root_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string port_, ca_;
};

}  // namespace norvane::testing
