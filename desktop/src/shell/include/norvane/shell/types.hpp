#pragma once
// Small shared vocabulary of the platform interfaces.
#include <string>

#include "norvane/core/result.hpp"

namespace norvane::shell {

// A platform failure carries the platform's own text, passed on unchanged by the callers.
using ShellError = std::string;
using ShellStatus = Result<Unit, ShellError>;

template <typename T>
using ShellResult = Result<T, ShellError>;

inline ShellStatus ok_status() { return Unit{}; }

}  // namespace norvane::shell
