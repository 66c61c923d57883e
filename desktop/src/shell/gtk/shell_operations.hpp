#pragma once
// The shell operations a page may call ("plugin:NAME|OP"), once the call has been judged
// allowed. Events (listen, unlisten) are served by the windows themselves; the rest by this.
#include <string>

#include "norvane/core/json.hpp"
#include "norvane/shell/invoke.hpp"

namespace norvane::shell::gtk {

class ShellOperations {
 public:
  virtual ~ShellOperations() = default;
  // Runs on the main thread; answers through `reply`, now or later. `args` is a JSON object.
  virtual void call(const std::string& window_label, const std::string& operation, const json::Value& args,
                    ReplyChannel reply) = 0;
};

}  // namespace norvane::shell::gtk
