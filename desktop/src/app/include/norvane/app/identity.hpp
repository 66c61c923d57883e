#pragma once
// The program's identity, as the build sets it (norvane/deployment.hpp): the names other modules
// join into paths and entries.
#include "norvane/deployment.hpp"

namespace norvane::app {

inline constexpr const char* kAppIdentifier = deployment::kAppId;
inline constexpr const char* kProductName = deployment::kProductName;

// The program's version, from the build.
const char* app_version();

}  // namespace norvane::app
