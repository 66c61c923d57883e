#pragma once
// The front door of the pull and push cycles: the start that decides whether a cycle may begin,
// resets its progress record and hands the cycle body to the runtime; and the table of cycle
// bodies, which the pull and push files fill.
//
// A start checks, in this order: the pause, the other direction's `running`, its own `running`
// (its own test and the reset of its record under one hold of its lock). All starts of both
// directions are admitted one at a time (under one admission lock), so a pull and a push started
// at the same instant can never both pass: a push scan beside a pull could queue a file that the
// pull is writing. A refusal changes nothing.
//
// The body is run inside a safety net: if a failure escapes it before it wrote its final progress
// record, the net ends the cycle itself (`running` false, phase "error", the failure in
// `last_error`, `finished_at`), and if it escapes before the connectivity report, the net makes
// that report; otherwise every later start would be refused for ever as "already running".
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "norvane/app/app.hpp"
#include "norvane/core/result.hpp"
#include "norvane/sync/connectivity.hpp"

namespace norvane::sync {

inline constexpr const char* kSyncPausedText = "Synchronisation en pause";
inline constexpr const char* kPullRunningText = "Synchronisation déjà en cours";
inline constexpr const char* kPushBlocksPullText = "Un envoi est déjà en cours : réessayez ensuite";
inline constexpr const char* kPushRunningText = "Envoi déjà en cours";
inline constexpr const char* kPullBlocksPushText = "Une synchronisation est déjà en cours : réessayez ensuite";

enum class CycleDirection { Pull, Push };

// "pull" or "push": the scope of the cycle's log entries.
const char* cycle_scope(CycleDirection direction);

// Handed to a cycle body with the application: the body marks how far its own end step got, so
// that the safety net never writes over a record that a newer cycle may already own.
class CycleEnd {
 public:
  CycleEnd(app::AppHandle app, CycleDirection direction) : app_(std::move(app)), direction_(direction) {}
  CycleEnd(const CycleEnd&) = delete;
  CycleEnd& operator=(const CycleEnd&) = delete;

  // Call right after the final write of the progress record (`running` false) — or after that
  // write was skipped for a poisoned lock. From then on a new cycle may start.
  void progress_written() noexcept { progress_written_ = true; }
  // Makes the cycle's connectivity report (once; a second call does nothing).
  void report_connectivity(const std::optional<CycleFailure>& failure) noexcept;

  bool progress_done() const { return progress_written_; }
  bool connectivity_done() const { return connectivity_reported_; }
  CycleDirection direction() const { return direction_; }

 private:
  app::AppHandle app_;
  CycleDirection direction_;
  bool progress_written_ = false;
  bool connectivity_reported_ = false;
};

// The body of one cycle: does the cycle's work and its end step (final progress record, summary,
// notification, `end.report_connectivity`). It runs on the runtime: a pull as a task of the
// worker pool, a push on the pool for blocking work.
using CycleBody = std::function<void(const app::AppHandle&, CycleEnd&)>;

// Installs the body of a direction and answers the previous one (empty: none was installed).
// The pull and push files install theirs at static initialisation, through `CycleBodyRegistrar`.
// Until a body is installed, a started cycle ends at once in phase "error" with
// "Cycle de réception indisponible dans cette version" or "Cycle d'envoi indisponible dans cette
// version".
CycleBody set_pull_cycle_body(CycleBody body);
CycleBody set_push_cycle_body(CycleBody body);

struct CycleBodyRegistrar {
  CycleBodyRegistrar(CycleDirection direction, CycleBody body) {
    if (direction == CycleDirection::Pull)
      set_pull_cycle_body(std::move(body));
    else
      set_push_cycle_body(std::move(body));
  }
};

// Starts a cycle with the installed body. Never waits for the cycle: success means it started.
// Refusals: "Synchronisation en pause"; for a pull "Un envoi est déjà en cours : réessayez
// ensuite" (a push runs) or "Synchronisation déjà en cours"; for a push "Une synchronisation est
// déjà en cours : réessayez ensuite" (a pull runs) or "Envoi déjà en cours"; a poisoned lock
// "poisoned lock: another task failed inside".
Result<Unit, std::string> start_pull_sync(const app::AppHandle& app);
Result<Unit, std::string> start_push_sync(const app::AppHandle& app);

// The same with a given body instead of the installed one (the harness and tests).
Result<Unit, std::string> start_cycle_with(const app::AppHandle& app, CycleDirection direction, CycleBody body);

}  // namespace norvane::sync
