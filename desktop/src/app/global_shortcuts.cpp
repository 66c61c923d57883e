#include "norvane/app/global_shortcuts.hpp"

namespace norvane::app {

Result<Unit, std::string> register_global_shortcuts(const AppHandle&) { return Unit{}; }

}  // namespace norvane::app
