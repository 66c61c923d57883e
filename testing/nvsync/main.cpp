#include <cstring>
#include <iostream>
#include <map>

#include "nvsync.hpp"

namespace nvsync {
namespace {
std::map<std::string, Command>& registry() {
  static std::map<std::string, Command> r;
  return r;
}
}  // namespace

void register_command(Command c) { registry()[c.group] = c; }

void print_json(const norvane::json::Value& v) {
  auto text = norvane::json::dump_pretty(v);
  std::cout << (text.ok() ? text.value() : std::string("null")) << "\n";
}

int fail(const std::string& message) {
  std::cerr << "nvsync: " << message << "\n";
  return 1;
}

int usage(const char* group) {
  auto it = registry().find(group);
  if (it != registry().end()) std::cerr << "usage:\n" << it->second.usage << "\n";
  return 2;
}
}  // namespace nvsync

int main(int argc, char** argv) {
  using namespace nvsync;
  if (argc < 2 || std::strcmp(argv[1], "help") == 0 || std::strcmp(argv[1], "--help") == 0) {
    std::cerr << "usage: nvsync GROUP ARGS…\n";
    for (const auto& [name, c] : registry()) std::cerr << c.usage << "\n";
    return argc < 2 ? 2 : 0;
  }
  auto it = registry().find(argv[1]);
  if (it == registry().end()) return fail(std::string("unknown group: ") + argv[1]);
  std::vector<std::string> args(argv + 2, argv + argc);
  return it->second.run(args);
}
