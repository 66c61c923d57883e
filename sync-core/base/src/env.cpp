#include "norvane/core/env.hpp"

#include <cstdlib>

namespace norvane::core {

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

}  // namespace norvane::core
