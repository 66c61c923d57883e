// nv-model-engine: one step of the synchronisation engine in a process of its own, for the model
// test, which kills it (SIGKILL) and starts it again as a user's machine would.
//
//   nv-model-engine --data DIR --root DIR --api URL --token T --spaces ID,ID [--kill-after N]
//                   [--kill-after-rename N] pull | push | call NAME JSON
//
// The application is the program's own (headless shell, shared state, cycle bodies and command
// table) with short client time-outs, so a stalled server costs a second, not thirty. `pull` and
// `push` run one cycle to its end; `call` serves one command of the table (evict_file, pin_file…).
// The last line of standard output is one JSON object: the command's answer or the cycle's
// progress record, and the cycle's log lines.
//
// --kill-after N: the process kills itself with SIGKILL at the N-th file-system change it makes
// (a write, flush, rename, folder creation or removal through the engine's file-system seam), so a
// seed replays the very same crash point. Only changes count: the scanner's worker threads only
// read, so the count follows one thread and is the same at every run.
//
// --kill-after-rename N: the process kills itself at the first file-system access that follows
// its N-th rename (a download put in place, a pulled move applied): the rename is done, the row
// that records it is not written yet.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "norvane/app/app.hpp"
#include "norvane/app/context.hpp"
#include "norvane/app/cycles.hpp"
#include "norvane/app/pull_cycle.hpp"
#include "norvane/app/push_cycle.hpp"
#include "norvane/app/records.hpp"
#include "norvane/app/state.hpp"
#include "norvane/commands/command_table.hpp"
#include "norvane/commands/dispatcher.hpp"
#include "norvane/core/client_config.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/core/json.hpp"
#include "norvane/shell/headless/headless_shell.hpp"
#include "norvane/sync/progress.hpp"

namespace {

namespace app = norvane::app;
namespace core = norvane::core;
namespace json = norvane::json;
using namespace std::chrono_literals;

struct Args {
  std::string data;
  std::string root;
  std::string api;
  std::string token;
  std::vector<std::string> spaces;
  long kill_after = 0;
  long kill_after_rename = 0;
  std::vector<std::string> action;
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "nv-model-engine: " << why
            << "\nusage: nv-model-engine --data DIR --root DIR --api URL --token T --spaces ID,ID [--kill-after N] "
               "[--kill-after-rename N] pull | push | call NAME JSON\n";
  std::exit(2);
}

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value after " + k);
      return argv[++i];
    };
    if (k == "--data") {
      a.data = value();
    } else if (k == "--root") {
      a.root = value();
    } else if (k == "--api") {
      a.api = value();
    } else if (k == "--token") {
      a.token = value();
    } else if (k == "--spaces") {
      std::string list = value();
      for (size_t start = 0; start <= list.size();) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        if (comma > start) a.spaces.push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
    } else if (k == "--kill-after") {
      a.kill_after = std::stol(value());
    } else if (k == "--kill-after-rename") {
      a.kill_after_rename = std::stol(value());
    } else if (!k.empty() && k[0] == '-') {
      usage("unknown option " + k);
    } else {
      for (; i < argc; ++i) a.action.push_back(argv[i]);
    }
  }
  if (a.data.empty() || a.root.empty() || a.api.empty() || a.action.empty()) usage("missing arguments");
  return a;
}

std::atomic<long> g_changes{0};
long g_kill_after = 0;
std::atomic<long> g_renames{0};
long g_kill_after_rename = 0;

bool is_change(core::fs::FsOp op) {
  using core::fs::FsOp;
  return op == FsOp::Write || op == FsOp::Fsync || op == FsOp::Rename || op == FsOp::Mkdir || op == FsOp::Unlink;
}

json::Value progress_json(app::AppState& state, bool pull) {
  json::Value out = json::Value::object();
  if (pull) {
    auto p = state.pull_progress.read();
    if (p.ok()) out["progress"] = norvane::sync::to_json(p.value());
  } else {
    auto p = state.push_progress.read();
    if (p.ok()) out["progress"] = norvane::sync::to_json(p.value());
  }
  json::Value lines = json::Value::array();
  auto logs = state.sync_logs.read();
  if (logs.ok())
    for (const auto& e : logs.value()) lines.push_back(e.message);
  out["log"] = std::move(lines);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse(argc, argv);

  if (args.kill_after > 0 || args.kill_after_rename > 0) {
    g_kill_after = args.kill_after;
    g_kill_after_rename = args.kill_after_rename;
    core::fs::set_fs_faults_for_tests([](core::fs::FsOp op, const std::filesystem::path&) {
      if (g_kill_after > 0 && is_change(op) && g_changes.fetch_add(1) + 1 == g_kill_after) ::kill(::getpid(), SIGKILL);
      if (g_kill_after_rename > 0) {
        if (g_renames.load() >= g_kill_after_rename) ::kill(::getpid(), SIGKILL);
        if (op == core::fs::FsOp::Rename) g_renames.fetch_add(1);
      }
      return 0;
    });
  }

  norvane::shell::headless::HeadlessShell shell;
  app::AppHandle handle(shell, app::AppContext{}, app::RunOptions{},
                        app::CycleBodies(&app::run_pull_cycle, &app::run_push_cycle));
  core::ClientConfig config = core::client_config_default();
  config.api_base_url = args.api;
  config.sync_root = std::filesystem::path(args.root);
  config.selected_space_ids = args.spaces;
  handle.manage(std::make_unique<app::AppState>(args.data, config, app::AppPreferences{}));
  app::AppState& state = *handle.state();
  (void)state.access_token.with([&](std::optional<std::string>& t) { t = args.token; });
  shell.set_invoke_handler(
      norvane::commands::invoke_handler(norvane::commands::Dispatcher(handle, norvane::commands::command_table())));

  const std::string& what = args.action[0];
  json::Value out = json::Value::object();
  if (what == "pull" || what == "push") {
    const bool pull = what == "pull";
    if (pull) {
      (void)state.pull_progress.with([](norvane::sync::PullProgress& p) { p.running = true; });
      app::CycleEnd end(handle, app::CycleDirection::Pull);
      app::PullSettings s;
      s.api = norvane::drive::HttpClientOptions::api(2s);
      s.blob = norvane::drive::HttpClientOptions::blob(2s, 2s);
      app::run_pull_cycle_with(handle, end, s);
    } else {
      (void)state.push_progress.with([](norvane::sync::PushProgress& p) { p.running = true; });
      app::CycleEnd end(handle, app::CycleDirection::Push);
      app::PushSettings s;
      s.api = norvane::drive::HttpClientOptions::api(2s);
      s.blob = norvane::drive::HttpClientOptions::blob(2s, 2s);
      app::run_push_cycle_with(handle, end, s);
    }
    out = progress_json(state, pull);
  } else if (what == "call" && args.action.size() == 3) {
    auto answer = shell.invoke(args.action[1], norvane::shell::InvokeArgs::json(args.action[2]));
    out["ok"] = answer.ok;
    out["answer"] = answer.payload;
  } else {
    usage("unknown action " + what);
  }
  auto text = json::dump_compact(out);
  std::cout << (text.ok() ? text.value() : std::string("{}")) << std::endl;
  // Whatever a cycle left running on the runtime is not waited for: the next step is a new
  // process, as after a restart.
  std::fflush(nullptr);
  std::_Exit(0);
}
