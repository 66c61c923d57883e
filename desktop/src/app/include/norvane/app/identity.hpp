#pragma once
// The program's identity: one place for the names other modules join into paths and entries.
namespace norvane::app {

inline constexpr const char* kAppIdentifier = "com.brennmoral.norvane-drive";
inline constexpr const char* kProductName = "Norvane Drive";

// The program's version, from the build.
const char* app_version();

}  // namespace norvane::app
