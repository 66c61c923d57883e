#include "norvane/app/identity.hpp"

#ifndef NORVANE_VERSION
#define NORVANE_VERSION "0.1.9"
#endif

namespace norvane::app {
const char* app_version() { return NORVANE_VERSION; }
}  // namespace norvane::app
