/*
 * Gives the program's version, taken from the deployment constants.
 */
#include "norvane/app/identity.hpp"

#include "norvane/deployment.hpp"

namespace norvane::app {
const char* app_version() { return deployment::kVersion; }
}  // namespace norvane::app
