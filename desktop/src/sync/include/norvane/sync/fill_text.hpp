#pragma once
// The texts of the engines and the cycles are patterns with "{}" holes, filled in order.
#include <initializer_list>
#include <string>
#include <string_view>

namespace norvane::sync {

// `pattern` with each "{}" replaced, in order, by the next argument (a missing argument leaves
// "{}" as it is).
std::string fill_text(std::string_view pattern, std::initializer_list<std::string_view> args);

}  // namespace norvane::sync
