#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "desktop_services.hpp"

namespace norvane::shell::gtk {

std::string own_executable_path() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// ---------------------------------------------------------------- restart

ReexecProcess::ReexecProcess(GtkEventLoop& loop, std::vector<std::string> argv)
    : loop_(loop), executable_(own_executable_path()), argv_(std::move(argv)) {
  if (argv_.empty()) argv_.push_back(executable_);
}

ShellStatus ReexecProcess::restart() {
  if (executable_.empty()) return err(std::string("cannot find the program's own executable"));
  requested_ = true;
  loop_.quit(0);
  return ok_status();
}

namespace {

constexpr const char* kChildrenVariable = "NORVANE_RESTART_CHILDREN";

// The processes this process started (WebKit's web and network processes): after the exec they
// are still ours, and only we can collect them when they end.
std::string own_children() {
  std::string list;
  pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid …": the command name may hold spaces and parentheses
    std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == self) list += (list.empty() ? "" : ",") + name;
  }
  return list;
}

}  // namespace

void collect_children_of_previous_run() {
  const char* listed = std::getenv(kChildrenVariable);
  if (!listed) return;
  std::vector<pid_t> pids;
  std::istringstream in(listed);
  std::string item;
  while (std::getline(in, item, ',')) {
    char* end = nullptr;
    long pid = std::strtol(item.c_str(), &end, 10);
    if (end && *end == '\0' && pid > 1) pids.push_back(static_cast<pid_t>(pid));
  }
  ::unsetenv(kChildrenVariable);
  if (pids.empty()) return;
  // They end once they see the previous run gone; collect them then (never another child:
  // only these ids are waited for), giving up after a minute.
  std::thread([pids]() mutable {
    auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!pids.empty() && std::chrono::steady_clock::now() < end) {
      std::erase_if(pids, [](pid_t pid) {
        pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD);
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }).detach();
}

int ReexecProcess::exec_now() {
  std::vector<char*> args;
  args.reserve(argv_.size() + 1);
  for (auto& a : argv_) args.push_back(a.data());
  args.push_back(nullptr);
  // The fresh instance takes the application's name on the session bus over from this one,
  // whose connection may not be gone yet.
  setenv("NORVANE_REPLACE_INSTANCE", "1", 1);
  std::string children = own_children();
  if (!children.empty()) setenv(kChildrenVariable, children.c_str(), 1);
  execv(executable_.c_str(), args.data());
  unsetenv(kChildrenVariable);
  std::fprintf(stderr, "Norvane Desktop: restart failed: %s\n", std::strerror(errno));
  return 1;
}

}  // namespace norvane::shell::gtk
