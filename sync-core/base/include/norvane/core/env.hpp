#pragma once
// The environment seam: code that reads environment variables takes an EnvLookup, so tests pass
// their own table instead of changing the process environment.
#include <functional>
#include <optional>
#include <string>

namespace norvane::core {

// The value of a variable; unset is nullopt (an empty value is set).
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// Reads the process environment.
EnvLookup process_env();

}  // namespace norvane::core
