/*
 * Builds the default lookups for environment variables and the host name; each answers nullopt
 * when nothing can be found.
 */
#include "norvane/core/env.hpp"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>

namespace norvane::core {

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

HostNameLookup system_host_name() {
  return []() -> std::optional<std::string> {
    char name[HOST_NAME_MAX + 1] = {};
    // The last byte stays zero, so a truncated name is still terminated.
    if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    return std::string(name);
  };
}

}  // namespace norvane::core
