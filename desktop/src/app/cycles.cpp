#include "norvane/app/cycles.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include "norvane/app/connectivity.hpp"
#include "norvane/core/clock.hpp"
#include "norvane/shell/logging.hpp"

namespace norvane::app {

namespace {

// The end written by the safety net: "{prefix}{what failed}".
constexpr const char* kPullInterruptedPrefix = "Cycle de réception interrompu : ";
constexpr const char* kPushInterruptedPrefix = "Cycle d'envoi interrompu : ";
constexpr const char* kNoEndStepDetail = "fin de cycle non écrite";
constexpr const char* kUnknownFailureDetail = "erreur inconnue";

// Every start of either direction passes here one at a time: the checks of the two `running`
// flags and the set of one of them form one step against any other start. Only starts set a
// flag; a cycle's end clears its own without this lock, which can only make a later start
// pass where an earlier one was refused.
std::mutex& admission_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

int64_t now_secs() {
  const int64_t now = core::now_unix_secs();
  return now < 0 ? 0 : now;
}

sync::PullProgress pull_start_value() {
  sync::PullProgress p;
  p.running = true;
  p.phase = "listing";
  return p;
}

sync::PushProgress push_start_value() {
  sync::PushProgress p;
  p.running = true;
  p.phase = "scanning";
  return p;
}

// Writes the end of a cycle whose body could not: `running` false, phase "error", the text in
// `last_error`, the end time. A poisoned lock skips the write, as for every progress update.
void write_failed_end(AppState& state, CycleDirection direction, const std::string& text) {
  const int64_t now = now_secs();
  if (direction == CycleDirection::Pull) {
    (void)state.pull_progress.with([&](sync::PullProgress& p) {
      p.running = false;
      p.phase = "error";
      p.current_space.reset();
      p.current_file.reset();
      p.last_error = text;
      p.finished_at = now;
    });
  } else {
    (void)state.push_progress.with([&](sync::PushProgress& p) {
      p.running = false;
      p.phase = "error";
      p.last_error = text;
      p.finished_at = now;
    });
  }
}

// Runs one cycle body inside the safety net. Never throws.
void run_cycle(const AppHandle& app, CycleDirection direction, const CycleBody& body) noexcept {
  CycleEnd end(app, direction);
  std::optional<std::string> detail;
  try {
    body(app, end);
    if (!end.progress_done()) detail = kNoEndStepDetail;
  } catch (const std::exception& e) {
    detail = e.what();
  } catch (...) {
    detail = kUnknownFailureDetail;
  }
  if (!detail) return;

  try {
    const std::string text =
        (direction == CycleDirection::Pull ? kPullInterruptedPrefix : kPushInterruptedPrefix) + *detail;
    shell::log_error(std::string(cycle_scope(direction)) + " cycle failed: " + *detail);
    if (!end.progress_done())
      if (AppState* state = app.state()) write_failed_end(*state, direction, text);
    if (!end.connectivity_done()) end.report_connectivity(sync::CycleFailure::plain(text));
  } catch (...) {
    // Only memory can fail here; the record stays as the body left it.
  }
}

// Reads the `running` flag of a progress record under its lock.
template <typename Progress>
Result<bool, std::string> running_of(core::Guarded<Progress>& progress) {
  return progress.with([](Progress& p) { return p.running; });
}

}  // namespace

const char* cycle_scope(CycleDirection direction) { return direction == CycleDirection::Pull ? "pull" : "push"; }

void CycleEnd::report_connectivity(const std::optional<sync::CycleFailure>& failure) noexcept {
  if (connectivity_reported_) return;
  connectivity_reported_ = true;
  app::report_connectivity(app_, cycle_scope(direction_), failure);
}

Result<Unit, std::string> start_cycle_with(const AppHandle& app, CycleDirection direction, CycleBody body) {
  const bool pull = direction == CycleDirection::Pull;
  auto found = app.state_for(pull ? "run_pull_sync" : "run_push_sync");
  if (!found.ok()) return err(std::move(found).error());
  AppState& state = *found.value();

  std::unique_lock<std::mutex> admission(admission_mutex());

  // The pause comes first.
  auto paused = state.sync_paused.read();
  if (!paused.ok()) return err(std::move(paused).error());
  if (paused.value()) return err(std::string(kSyncPausedText));

  // The other direction.
  auto other = pull ? running_of(state.push_progress) : running_of(state.pull_progress);
  if (!other.ok()) return err(std::move(other).error());
  if (other.value()) return err(std::string(pull ? kPushBlocksPullText : kPullBlocksPushText));

  // Its own flag, tested and set with the reset under one hold of its lock. The previous
  // record is kept to put back if the hand-off fails.
  std::optional<sync::PullProgress> previous_pull;
  std::optional<sync::PushProgress> previous_push;
  if (pull) {
    auto g = state.pull_progress.lock();
    if (!g.ok()) return err(std::move(g).error());
    if (g.value()->running) return err(std::string(kPullRunningText));
    previous_pull = std::exchange(g.value().value(), pull_start_value());
  } else {
    auto g = state.push_progress.lock();
    if (!g.ok()) return err(std::move(g).error());
    if (g.value()->running) return err(std::string(kPushRunningText));
    previous_push = std::exchange(g.value().value(), push_start_value());
  }
  admission.unlock();

  // Hand-off: a pull is a task of the workers, a push runs on the pool for blocking work.
  try {
    auto task = [app, direction, body = std::move(body)]() { run_cycle(app, direction, body); };
    if (pull)
      app.runtime().spawn(std::move(task));
    else
      app.runtime().spawn_blocking(std::move(task));
  } catch (const std::exception& e) {
    // Nothing started: the record goes back to what the last cycle left.
    if (pull)
      (void)state.pull_progress.with([&](sync::PullProgress& p) { p = *previous_pull; });
    else
      (void)state.push_progress.with([&](sync::PushProgress& p) { p = *previous_push; });
    return err(std::string(e.what()));
  }
  return Unit{};
}

Result<Unit, std::string> start_pull_sync(const AppHandle& app) {
  return start_cycle_with(app, CycleDirection::Pull, app.cycles().pull());
}

Result<Unit, std::string> start_push_sync(const AppHandle& app) {
  return start_cycle_with(app, CycleDirection::Push, app.cycles().push());
}

}  // namespace norvane::app
