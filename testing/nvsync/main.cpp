/*
 * Dispatches `nvsync GROUP ARGS…` to the command whose group word matches the first argument,
 * through a table ordered by group name. The helpers write JSON to stdout and messages to stderr,
 * and return exit status 1 from `fail` or 2 from `usage`.
 */
#include <cstring>
#include <iostream>
#include <map>

#include "nvsync.hpp"

namespace nvsync {
namespace {
// Every group, by name.
const std::map<std::string, const Command*>& groups() {
  // A function-local static is built on first call, during `main`, so the group strings of the
  // commands defined in other files are already initialised when they are read.
  static const std::map<std::string, const Command*> table = {
      {kConfigCommand.group, &kConfigCommand},
      {kIndexCommand.group, &kIndexCommand},
      {kPathCommand.group, &kPathCommand},
      {kHashCommand.group, &kHashCommand},
      {kPercentCommand.group, &kPercentCommand},
      {kLinkCommand.group, &kLinkCommand},
      {kProcessQueueCommand.group, &kProcessQueueCommand},
      {kScanCommand.group, &kScanCommand},
  };
  return table;
}
}  // namespace

void print_json(const norvane::json::Value& v) {
  auto text = norvane::json::dump_pretty(v);
  // If `dump_pretty` fails, "null" is printed instead.
  std::cout << (text.ok() ? text.value() : std::string("null")) << "\n";
}

int fail(const std::string& message) {
  std::cerr << "nvsync: " << message << "\n";
  return 1;
}

int usage(const char* group) {
  auto it = groups().find(group);
  // An unknown group prints nothing but still returns 2.
  if (it != groups().end()) std::cerr << "usage:\n" << it->second->usage << "\n";
  return 2;
}
}  // namespace nvsync

int main(int argc, char** argv) {
  using namespace nvsync;
  if (argc < 2 || std::strcmp(argv[1], "help") == 0 || std::strcmp(argv[1], "--help") == 0) {
    std::cerr << "usage: nvsync GROUP ARGS…\n";
    for (const auto& [name, c] : groups()) std::cerr << c->usage << "\n";
    // With no group the status is 2; an explicit help request gives 0.
    return argc < 2 ? 2 : 0;
  }
  auto it = groups().find(argv[1]);
  if (it == groups().end()) return fail(std::string("unknown group: ") + argv[1]);
  std::vector<std::string> args(argv + 2, argv + argc);
  return it->second->run(args);
}
