#pragma once
// The environment seams: code that reads environment variables takes an EnvLookup, and code that
// asks the system for its host name takes a HostNameLookup, so tests pass their own answers
// instead of changing the process or the machine.
#include <functional>
#include <optional>
#include <string>

namespace norvane::core {

// The value of a variable; unset is nullopt (an empty value is set).
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// Reads the process environment.
EnvLookup process_env();

// The system's host name; nullopt when it cannot be read.
using HostNameLookup = std::function<std::optional<std::string>()>;
// Asks the system (gethostname, the kernel's node name).
HostNameLookup system_host_name();

}  // namespace norvane::core
