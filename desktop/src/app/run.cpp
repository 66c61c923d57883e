#include "norvane/app/run.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include "norvane/app/download_notices.hpp"
#include "norvane/app/identity.hpp"
#include "norvane/shell/logging.hpp"

namespace norvane::app {

namespace {

constexpr size_t kContextStackBytes = 8u * 1024u * 1024u;

struct ContextJob {
  std::function<Result<AppContext, std::string>()> build;
  std::optional<Result<AppContext, std::string>> result;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), "nv-app-context");
  try {
    job->result.emplace(job->build());
  } catch (const std::exception& e) {
    job->result.emplace(err(std::string(e.what())));
  } catch (...) {
    job->result.emplace(err(std::string("unknown failure")));
  }
  return nullptr;
}

// Builds the context on a short-lived thread with an 8 MiB stack and waits for it. Left
// unset when the thread cannot be created (the message says why).
Result<AppContext, std::string> build_context_on_thread(const std::function<Result<AppContext, std::string>()>& build,
                                                        bool& thread_failed) {
  ContextJob job{build, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, &context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    thread_failed = true;
    return err("unable to create thread with 8MiB stack: " + std::string(std::strerror(rc)));
  }
  pthread_join(thread, nullptr);
  if (!job.result) return err(std::string("no context"));
  return std::move(*job.result);
}

}  // namespace

Wiring::Wiring(SetupSteps steps, CycleBodies bodies, CommandServer server)
    : setup_steps(std::move(steps)), cycles(std::move(bodies)), serve_commands(std::move(server)) {
  if (!serve_commands) throw std::invalid_argument("the command server is required");
}

void hide_window_on_close(shell::Windows& windows, shell::WindowEvent& event) {
  if (event.kind() != shell::WindowEventKind::CloseRequested) return;
  event.prevent_close();
  (void)windows.hide(event.label());  // a window that cannot be hidden stays; the close is still cancelled
}

int run(shell::Shell& shell, const RunOptions& options, const Wiring& wiring, RunHooks hooks) {
  // Extensions: the platform's services are part of the shell; the log is ours to set up.
  shell::LogConfig log_config;
  if (options.log_to_file) {
    // Without a per-user state folder the log has no file: it never goes to a shared folder.
    auto default_dir = shell::default_log_dir(kAppIdentifier);
    if (options.log_dir)
      log_config.dir = *options.log_dir;
    else if (default_dir.ok())
      log_config.dir = default_dir.value();
  }
  log_config.stream = options.log_to_stdout ? shell::LogConfig::Stream::Stdout : shell::LogConfig::Stream::Stderr;
  shell::init_logging(log_config);

  // Setup hook and command handler. Page calls can only arrive once the loop runs, after the
  // application below exists.
  SetupHook setup = hooks.setup;
  if (!setup) setup = [steps = wiring.setup_steps](const AppHandle& app) { return setup_app(app, steps); };
  auto serve = std::make_shared<shell::InvokeHandler>();
  shell.set_invoke_handler([serve](shell::InvokeRequest& req) { return *serve && (*serve)(req); });

  // The built-in context, on its own thread with a large stack.
  bool thread_failed = false;
  auto context = build_context_on_thread(hooks.context ? hooks.context : &generated_context, thread_failed);
  if (!context.ok()) {
    if (thread_failed) {
      std::fprintf(stderr, "%s\n", context.error().c_str());
    } else {
      std::fprintf(stderr, "Norvane Desktop: the generated application context failed during its creation: %s\n",
                   context.error().c_str());
    }
    std::fflush(stderr);
    return 101;
  }

  // The application. A platform that cannot be built is reported and the process ends with a
  // failure status, so a supervisor sees that the program did not run.
  auto built = shell.build(context.value().shell);
  if (!built.ok()) {
    shell::log_error("Norvane Desktop runtime stopped: " + built.error());
    return 1;
  }
  AppHandle app(shell, std::move(context).value(), options, wiring.cycles);
  *serve = wiring.serve_commands(app);
  // Window events, which come only once the loop runs: a close request hides the window, and a
  // download the user asked for that was not saved is told to him.
  shell.windows().set_event_handler([app](shell::WindowEvent& e) {
    hide_window_on_close(app.shell().windows(), e);
    if (e.download()) announce_download_not_saved(app, *e.download());
  });

  return shell.loop().run([app, setup, on_ready = hooks.on_ready]() {
    Result<Unit, std::string> r = err(std::string("setup failed"));
    try {
      r = setup(app);
    } catch (const std::exception& e) {
      r = err(std::string(e.what()));
    }
    if (!r.ok()) {
      shell::log_error("setup failed: " + r.error());
      std::fprintf(stderr, "Norvane Desktop: setup failed: %s\n", r.error().c_str());
      std::fflush(stderr);
      app.shell().loop().quit(1);
      return;
    }
    if (on_ready) on_ready(app);
  });
}

}  // namespace norvane::app
