// norvane-harness: the application on the headless backend, driven from a shell.
//
//   norvane-harness --data-dir DIR [--log-dir DIR] [--background] [--timeout-ms N] [--wait-idle]
//                   [--trace] call NAME [JSON]
//   norvane-harness --data-dir DIR [...] [--trace] repl
//
// `call` prints the answer (a JSON text) and exits 0, prints the failure text and exits 1, or
// prints "Command NAME not found" and exits 2. `repl` reads one JSON object per line and writes
// one per line:
//   {"cmd":"get_config","args":{}}      -> {"ok":true,"value":…} | {"ok":false,"error":"…"}
//                                          (not found: {"ok":false,"not_found":true,"error":"…"})
//   {"directive":"wait_idle"}            waits until no task of the runtime runs
//   {"directive":"calls"}                the recorded platform calls so far
//   {"directive":"close","label":"main"} | {"directive":"menu","id":…} | {"directive":"tray","id":…}
//   {"directive":"shortcut","accelerator":"Ctrl+Shift+J"}
// and in test builds only:
//   {"directive":"poison","field":"pull_progress"}
//   {"directive":"secret","service":…,"user":…}   -> the secret held by the in-memory store
//   {"directive":"fail","op":"notifier.notify","text":"…","times":1}
//   {"directive":"clock","unix":1700000000}      (null: the system clock again)
// With --trace every recorded platform call is written as {"trace":{…}} (stderr for `call`).
// Logs go to stderr, and to a file only with --log-dir. The background task runs only with
// --background.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "norvane/app/background_sync.hpp"
#include "norvane/app/global_shortcuts.hpp"
#include "norvane/app/pull_cycle.hpp"
#include "norvane/app/push_cycle.hpp"
#include "norvane/app/run.hpp"
#include "norvane/app/setup.hpp"
#include "norvane/app/tray_menu.hpp"
#include "norvane/app/window_menu.hpp"
#include "norvane/commands/command_table.hpp"
#include "norvane/commands/dispatcher.hpp"
#include "norvane/core/clock.hpp"
#include "norvane/core/json.hpp"
#include "norvane/shell/headless/headless_shell.hpp"

namespace {

using norvane::json::Value;
namespace app = norvane::app;
namespace headless = norvane::shell::headless;

std::mutex g_out;

void print_line(FILE* f, const std::string& line) {
  std::lock_guard<std::mutex> l(g_out);
  std::fwrite(line.data(), 1, line.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

std::string dump(const Value& v) {
  auto r = norvane::json::dump_compact(v);
  return r.ok() ? r.value() : std::string("null");
}

// The program's parts, as its composition root puts them together, on the headless shell.
app::Wiring program_wiring() {
  namespace commands = norvane::commands;
  return app::Wiring(app::SetupSteps(&app::build_window_menu, &app::build_tray, &app::register_global_shortcuts,
                                     &app::spawn_background_sync),
                     app::CycleBodies(&app::run_pull_cycle, &app::run_push_cycle), [](const app::AppHandle& handle) {
                       return commands::invoke_handler(commands::Dispatcher(handle, commands::command_table()));
                     });
}

int usage() {
  std::fprintf(stderr,
               "usage: norvane-harness --data-dir DIR [--log-dir DIR] [--background] [--timeout-ms N]\n"
               "                       [--wait-idle] [--trace] (call NAME [JSON] | repl)\n");
  return 64;
}

struct Options {
  app::RunOptions run;
  bool trace = false;
  bool wait_idle = false;
  std::chrono::milliseconds timeout{120000};
  std::string mode;
  std::string name;
  std::string args = "{}";
};

#ifdef NORVANE_TEST_BUILD
std::optional<std::string> poison(app::AppState& s, const std::string& field) {
  if (field == "config")
    s.config.poison();
  else if (field == "access_token")
    s.access_token.poison();
  else if (field == "spaces")
    s.spaces.poison();
  else if (field == "pull_progress")
    s.pull_progress.poison();
  else if (field == "push_progress")
    s.push_progress.poison();
  else if (field == "preferences")
    s.preferences.poison();
  else if (field == "notifications")
    s.notifications.poison();
  else if (field == "sync_logs")
    s.sync_logs.poison();
  else if (field == "last_sync_at")
    s.last_sync_at.poison();
  else if (field == "sync_paused")
    s.sync_paused.poison();
  else if (field == "offline")
    s.offline.poison();
  else
    return "unknown field " + field;
  return std::nullopt;
}
#endif

// A text member of a JSON object, or none.
std::optional<std::string> text_of(const Value& v, const char* key) {
  if (!v.is_object() || !v.contains(key) || !v[key].is_string()) return std::nullopt;
  return v[key].get<std::string>();
}

Value failed(const std::string& text) { return Value{{"ok", false}, {"error", "harness: " + text}}; }

// {"cmd": NAME, "args": {…}}: one page call.
std::string serve_call(headless::HeadlessShell& shell, const Options& opts, const std::string& cmd, const Value& v) {
  std::string args = "{}";
  if (v.contains("args")) args = dump(v["args"]);
  auto out = shell.invoke(cmd, norvane::shell::InvokeArgs::json(args), "main", opts.timeout);
  if (!out.handled) return dump(Value{{"ok", false}, {"not_found", true}, {"error", out.payload}});
  if (!out.answered) return dump(failed("no answer within the time-out"));
  if (out.ok) return "{\"ok\":true,\"value\":" + out.payload + "}";
  return dump(Value{{"ok", false}, {"error", out.payload}});
}

// A simulated user action ("close", "menu", "tray", "shortcut"), carried out by the main thread
// before the answer.
std::string serve_action(headless::HeadlessShell& shell, const Options& opts, const std::string& d, const Value& v) {
  const char* key = d == "close" ? "label" : d == "shortcut" ? "accelerator" : "id";
  auto arg = text_of(v, key);
  if (!arg) return dump(failed(std::string("missing ") + key));
  if (d == "close") shell.request_close(*arg);
  if (d == "menu") shell.click_menu(*arg);
  if (d == "tray") shell.click_tray(*arg);
  if (d == "shortcut") shell.press_shortcut(*arg);
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  shell.loop().post([done] { done->set_value(); });
  f.wait_for(opts.timeout);
  return dump(Value{{"ok", true}});
}

#ifdef NORVANE_TEST_BUILD
// The test-build directives; none when `d` is not one of them.
std::optional<std::string> serve_test_directive(headless::HeadlessShell& shell, const app::AppHandle& handle,
                                                const std::string& d, const Value& v) {
  const Value ok = Value{{"ok", true}};
  if (d == "poison") {
    auto field = text_of(v, "field");
    app::AppState* s = handle.state();
    if (!field || !s) return dump(failed("poison needs a field and a state"));
    if (auto e = poison(*s, *field)) return dump(failed(*e));
    return dump(ok);
  }
  if (d == "secret") {
    auto service = text_of(v, "service");
    auto user = text_of(v, "user");
    if (!service || !user) return dump(failed("secret needs service and user"));
    auto secret = shell.stored_secret(*service, *user);
    return dump(Value{{"ok", true}, {"value", secret ? Value(*secret) : Value(nullptr)}});
  }
  if (d == "fail") {
    auto op = text_of(v, "op");
    if (!op) return dump(failed("fail needs op"));
    std::string text = text_of(v, "text").value_or("injected failure");
    int times = v.contains("times") && v["times"].is_number_integer() ? v["times"].get<int>() : -1;
    shell.fail(*op, text, times);
    return dump(ok);
  }
  if (d == "clock") {
    if (!v.contains("unix") || v["unix"].is_null()) {
      norvane::core::set_clock_for_tests(nullptr);
    } else if (v["unix"].is_number_integer()) {
      int64_t t = v["unix"].get<int64_t>();
      norvane::core::set_clock_for_tests([t] { return t; });
    } else {
      return dump(failed("clock needs unix (integer or null)"));
    }
    return dump(ok);
  }
  return std::nullopt;
}
#endif

// Answers one repl line.
std::string serve_line(headless::HeadlessShell& shell, const app::AppHandle& handle, const Options& opts,
                       const std::string& line, bool& quit) {
  auto doc = norvane::json::parse(line);
  if (!doc.ok()) return dump(failed(doc.error().text()));
  const Value& v = doc.value().root();
  if (auto cmd = text_of(v, "cmd")) return serve_call(shell, opts, *cmd, v);
  auto directive = text_of(v, "directive");
  if (!directive) return dump(failed("expected \"cmd\" or \"directive\""));
  const std::string& d = *directive;
  if (d == "quit") {
    quit = true;
    return dump(Value{{"ok", true}});
  }
  if (d == "wait_idle") {
    bool idle = handle.runtime().wait_idle(opts.timeout);
    return dump(idle ? Value{{"ok", true}} : failed("tasks still running"));
  }
  if (d == "calls") {
    Value a = Value::array();
    for (const auto& c : shell.calls()) a.push_back(Value{{"op", c.op}, {"args", c.args}, {"failed", c.failed}});
    return dump(Value{{"ok", true}, {"value", a}});
  }
  if (d == "close" || d == "menu" || d == "tray" || d == "shortcut") return serve_action(shell, opts, d, v);
#ifdef NORVANE_TEST_BUILD
  if (auto answer = serve_test_directive(shell, handle, d, v)) return *answer;
#endif
  return dump(failed("unknown directive " + d));
}

// Reads the command line into `opts`; false when it does not fit the usage.
bool parse_args(int argc, char** argv, Options& opts) {
  opts.run.start_background_sync = false;
  opts.run.log_to_stdout = false;
  opts.run.log_to_file = false;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (!rest.empty()) {
      rest.push_back(a);
    } else if (a == "--data-dir") {
      auto v = next();
      if (!v) return false;
      opts.run.data_dir = *v;
    } else if (a == "--log-dir") {
      auto v = next();
      if (!v) return false;
      opts.run.log_dir = *v;
      opts.run.log_to_file = true;
    } else if (a == "--background") {
      opts.run.start_background_sync = true;
    } else if (a == "--trace") {
      opts.trace = true;
    } else if (a == "--wait-idle") {
      opts.wait_idle = true;
    } else if (a == "--timeout-ms") {
      auto v = next();
      if (!v) return false;
      opts.timeout = std::chrono::milliseconds(std::strtoll(v->c_str(), nullptr, 10));
    } else if (a.rfind("--", 0) == 0) {
      return false;
    } else {
      rest.push_back(a);
    }
  }
  if (!opts.run.data_dir || rest.empty()) return false;
  opts.mode = rest[0];
  if (opts.mode == "call") {
    if (rest.size() < 2 || rest.size() > 3) return false;
    opts.name = rest[1];
    if (rest.size() == 3) opts.args = rest[2];
    return true;
  }
  return opts.mode == "repl" && rest.size() == 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (!parse_args(argc, argv, opts)) return usage();

  headless::HeadlessShell shell;
  if (opts.trace) {
    FILE* trace_out = opts.mode == "repl" ? stdout : stderr;
    shell.set_trace([trace_out](const headless::RecordedCall& c) {
      print_line(trace_out, dump(Value{{"trace", Value{{"op", c.op}, {"args", c.args}, {"failed", c.failed}}}}));
    });
  }

  int status = 0;
  std::thread driver;
  app::RunHooks hooks;
  hooks.on_ready = [&](const app::AppHandle& handle) {
    // The driver plays the page: its calls are served on the main thread like a page's.
    driver = std::thread([&shell, &opts, &status, handle] {
      if (opts.mode == "call") {
        auto out = shell.invoke(opts.name, norvane::shell::InvokeArgs::json(opts.args), "main", opts.timeout);
        if (opts.wait_idle) handle.runtime().wait_idle(opts.timeout);
        if (!out.handled) {
          print_line(stdout, out.payload);
          status = 2;
        } else if (!out.answered) {
          print_line(stderr, "norvane-harness: no answer within the time-out");
          status = 3;
        } else {
          print_line(stdout, out.payload);
          status = out.ok ? 0 : 1;
        }
      } else {
        std::string line;
        bool quit = false;
        while (!quit && std::getline(std::cin, line)) {
          if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
          print_line(stdout, serve_line(shell, handle, opts, line, quit));
        }
      }
      shell.loop().quit(status);
    });
  };
  int code = app::run(shell, opts.run, program_wiring(), std::move(hooks));
  if (driver.joinable()) driver.join();
  std::fflush(stdout);
  std::fflush(stderr);
  // Tasks of the runtime may still run (a cycle started by the last call): end the process
  // without tearing down what they use.
  std::_Exit(code);
}
