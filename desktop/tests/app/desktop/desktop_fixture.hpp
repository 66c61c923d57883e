#pragma once
// The program's desktop side on the headless shell: the application with its state and the
// program's command table, a main window, and the platform calls written as short lines
// ("windows.show main", "events.emit_all norvane://navigate \"drive\"") so a test compares the
// effects of an action, in order, with one table row.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvane/commands/command_table.hpp"
#include "norvane/commands/dispatcher.hpp"
#include "support/app_fixture.hpp"

namespace norvane::app::testing {

using Effects = std::vector<std::string>;

struct DesktopFixture {
  // The program's built-in context by default (its icon included).
  explicit DesktopFixture(AppContext context = generated_context().value(), bool paused_at_start = false)
      : dir(fresh_dir("desktop")),
        app(shell, std::move(context), RunOptions{}, program_cycles()),
        dispatcher(app, commands::command_table()) {
    std::filesystem::create_directories(dir / "data");
    auto s = std::make_unique<AppState>(dir / "data", core::client_config_default(), AppPreferences{});
    EXPECT_TRUE(s->sync_paused.with([paused_at_start](bool& p) { p = paused_at_start; }).ok());
    app.manage(std::move(s));
    EXPECT_TRUE(shell.windows().create(main_window()).ok());
    shell.clear_calls();
  }
  ~DesktopFixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  AppState& state() { return *app.state(); }

  static shell::WindowSpec main_window() {
    shell::WindowSpec main;
    main.label = "main";
    main.url = shell::WindowUrl::local("index.html");
    main.title = "Norvane Desktop";
    return main;
  }

  // The platform calls since the last `clear_calls`, one line each.
  Effects effects() const {
    Effects out;
    for (const auto& c : shell.calls()) {
      std::string line = c.op;
      for (const char* key : {"tray", "id", "label", "event", "payload", "url", "path", "script", "accelerator"}) {
        auto it = c.args.find(key);
        if (it == c.args.end()) continue;
        line += ' ';
        line += it->is_string() ? it->get<std::string>() : it->dump();
      }
      if (c.op == "loop.quit") line += ' ' + c.args["code"].dump();
      if (c.failed) line += " (failed)";
      out.push_back(line);
    }
    return out;
  }

  // Runs the main-thread work queued by clicks, presses and platform answers.
  void settle() {
    while (shell.drain() > 0) {
    }
  }

  struct Answer {
    bool answered = false;
    bool ok = false;
    std::string payload;
  };
  // A page call through the program's command table, answered after the queued platform work
  // (deferred answers included) has run.
  Answer call(const std::string& name, const std::string& args = "{}") {
    auto answer = std::make_shared<Answer>();
    shell::InvokeRequest request{"main", name, shell::InvokeArgs::json(args),
                                 shell::ReplyChannel([answer](bool ok, std::string payload) {
                                   answer->answered = true;
                                   answer->ok = ok;
                                   answer->payload = std::move(payload);
                                 })};
    EXPECT_TRUE(dispatcher.handle(request)) << name;
    settle();
    return *answer;
  }

  std::filesystem::path dir;
  shell::headless::HeadlessShell shell;
  AppHandle app;
  commands::Dispatcher dispatcher;
};

}  // namespace norvane::app::testing

namespace norvane::app::testing {

// The main window shown then focused, followed by `more`.
inline Effects main_forward(std::initializer_list<std::string> more = {}) {
  Effects e = {"windows.show main", "windows.focus main"};
  e.insert(e.end(), more);
  return e;
}

// A menu as lines: "text {id} {label}", "separator", "predefined {name}", "submenu {id} {label}"
// followed by its entries indented by two spaces.
inline std::vector<std::string> menu_lines(const std::vector<shell::MenuItem>& items, const std::string& indent = "") {
  static const char* names[] = {"undo",       "redo",     "cut",      "copy",        "paste",
                                "select_all", "minimize", "maximize", "close_window"};
  std::vector<std::string> out;
  for (const shell::MenuItem& m : items) {
    switch (m.kind) {
      case shell::MenuItem::Kind::Text:
        out.push_back(indent + "text " + m.id + " " + m.label + (m.enabled ? "" : " (disabled)"));
        break;
      case shell::MenuItem::Kind::Separator: out.push_back(indent + "separator"); break;
      case shell::MenuItem::Kind::Predefined:
        out.push_back(indent + "predefined " + names[static_cast<int>(m.predefined)]);
        break;
      case shell::MenuItem::Kind::Submenu: {
        out.push_back(indent + "submenu " + m.id + " " + m.label);
        for (auto& line : menu_lines(m.children, indent + "  ")) out.push_back(std::move(line));
        break;
      }
    }
  }
  return out;
}

}  // namespace norvane::app::testing
