#include "norvane/commands/pwa_commands.hpp"

#include <memory>
#include <string>
#include <vector>

#include "norvane/app/desktop_actions.hpp"
#include "norvane/app/module_windows.hpp"

namespace norvane::commands {

namespace {

bool shows_web_app(const std::string& label) {
  return label == app::kMainWindowLabel || label.starts_with(app::kModuleLabelPrefix);
}

// One reset under way: the windows still to visit, in turn.
struct ResetJob {
  AppHandle app;
  std::vector<std::string> labels;
  size_t next = 0;
  Responder responder;
};

void reset_next(const std::shared_ptr<ResetJob>& job) {
  if (job->next == job->labels.size()) {
    job->responder.resolve(json::Value(nullptr));
    return;
  }
  const std::string label = job->labels[job->next++];
  job->app.shell().windows().clear_browsing_data(label, [job, label](shell::ShellStatus cleared) {
    if (!cleared.ok()) {
      job->responder.reject(kResetFailedText + cleared.error());
      return;
    }
    // A page that cannot be reloaded still counts as reset: its data is gone.
    (void)job->app.shell().windows().eval(label, "window.location.reload()");
    reset_next(job);
  });
}

}  // namespace

CommandResult open_pwa_window(CommandCall& call) {
  NV_TRY(std::string url, app::approved_pwa_url(call.text("url")));
  NV_TRY_VOID(app::create_or_focus_module_window(call.app(), call.text("moduleId"), call.text("title"),
                                                 shell::WindowUrl::external(std::move(url))));
  return json::Value(nullptr);
}

CommandResult reset_pwa_session(CommandCall& call) {
  std::vector<std::string> labels;
  for (std::string& label : call.app().shell().windows().labels()) {
    if (shows_web_app(label)) labels.push_back(std::move(label));
  }
  if (labels.empty()) return err(std::string(kNoWindowToResetText));
  // The platform answers each clearing later: the call is answered at the end.
  auto job = std::make_shared<ResetJob>(ResetJob{call.app(), std::move(labels), 0, call.defer()});
  reset_next(job);
  return json::Value(nullptr);
}

CommandResult open_quillo(CommandCall& call) {
  NV_TRY_VOID(app::trigger_open_quillo(call.app()));
  return json::Value(nullptr);
}

}  // namespace norvane::commands
