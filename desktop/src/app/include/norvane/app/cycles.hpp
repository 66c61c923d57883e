#pragma once
// The front door of the pull and push cycles: the start that decides whether a cycle may begin,
// resets its progress record and hands the cycle's body (the application's `cycles()`) to the
// runtime.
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
#include "norvane/sync/cycle_failure.hpp"

namespace norvane::app {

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
  CycleEnd(AppHandle app, CycleDirection direction) : app_(std::move(app)), direction_(direction) {}
  CycleEnd(const CycleEnd&) = delete;
  CycleEnd& operator=(const CycleEnd&) = delete;

  // Call right after the final write of the progress record (`running` false) — or after that
  // write was skipped for a poisoned lock. From then on a new cycle may start.
  void progress_written() noexcept { progress_written_ = true; }
  // Makes the cycle's connectivity report (once; a second call does nothing).
  void report_connectivity(const std::optional<sync::CycleFailure>& failure) noexcept;

  bool progress_done() const { return progress_written_; }
  bool connectivity_done() const { return connectivity_reported_; }
  CycleDirection direction() const { return direction_; }

 private:
  AppHandle app_;
  CycleDirection direction_;
  bool progress_written_ = false;
  bool connectivity_reported_ = false;
};

// Starts a cycle with the application's body for it. Never waits for the cycle: success means it
// started. Refusals: "Synchronisation en pause"; for a pull "Un envoi est déjà en cours : réessayez
// ensuite" (a push runs) or "Synchronisation déjà en cours"; for a push "Une synchronisation est
// déjà en cours : réessayez ensuite" (a pull runs) or "Envoi déjà en cours"; a poisoned lock
// "poisoned lock: another task failed inside".
Result<Unit, std::string> start_pull_sync(const AppHandle& app);
Result<Unit, std::string> start_push_sync(const AppHandle& app);

// The same with a given body (tests).
Result<Unit, std::string> start_cycle_with(const AppHandle& app, CycleDirection direction, CycleBody body);

}  // namespace norvane::app
