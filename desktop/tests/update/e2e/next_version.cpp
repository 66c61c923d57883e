// The version of the program the end-to-end update test installs: the same program, one patch
// release later (the build derives it from the project's version). Linked ahead of the
// application library, whose version function it replaces.
#include "norvane/app/identity.hpp"

#ifndef NORVANE_NEXT_VERSION
#error "NORVANE_NEXT_VERSION must be given by the build"
#endif

namespace norvane::app {
const char* app_version() { return NORVANE_NEXT_VERSION; }
}  // namespace norvane::app
