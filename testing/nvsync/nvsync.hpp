#pragma once
// nvsync: a developer tool that runs sync-core operations from a shell and prints JSON.
// Each file defines one group of subcommands (`nvsync GROUP ARGS…`); main.cpp lists them.
#include <string>
#include <vector>

#include "norvane/core/json.hpp"

namespace nvsync {

// Returns the process exit status. `args` are the words after the group word.
using Handler = int (*)(const std::vector<std::string>& args);

struct Command {
  const char* group;  // e.g. "index"
  const char* usage;  // one or more lines shown by `nvsync help`
  Handler run;
};

// The groups, defined in the cmd_*.cpp files.
extern const Command kConfigCommand;
extern const Command kIndexCommand;
extern const Command kPathCommand;
extern const Command kHashCommand;
extern const Command kPercentCommand;
extern const Command kLinkCommand;
extern const Command kProcessQueueCommand;
extern const Command kScanCommand;

// Prints a JSON value pretty on stdout followed by a line break.
void print_json(const norvane::json::Value& v);
// Prints "nvsync: {message}" on stderr and returns 1.
int fail(const std::string& message);
// Prints the group's usage on stderr and returns 2.
int usage(const char* group);

}  // namespace nvsync
