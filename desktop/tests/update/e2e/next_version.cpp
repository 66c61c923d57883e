// The version of the program the end-to-end update test installs: the same program, one patch
// release later. Linked ahead of the application library, whose version function it replaces.
#include "norvane/app/identity.hpp"

namespace norvane::app {
const char* app_version() { return "0.1.10"; }
}  // namespace norvane::app
