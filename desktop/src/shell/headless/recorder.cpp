/*
 * Implements the entry point each headless service calls first, plus window lookup by label; both
 * work on Recorder state guarded by m.
 */
#include "recorder.hpp"

namespace norvane::shell::headless {

std::optional<std::string> Recorder::enter(const std::string& op, json::Value args) {
  std::function<void(const RecordedCall&)> trace;
  RecordedCall call{op, std::move(args), false};
  std::optional<std::string> failure;
  {
    std::lock_guard<std::mutex> l(m);
    auto it = failures.find(op);
    if (it != failures.end()) {
      failure = it->second.text;
      // A positive count is decremented, and the entry is removed when it reaches zero; a negative
      // count never changes.
      if (it->second.times > 0 && --it->second.times == 0) failures.erase(it);
    }
    call.failed = failure.has_value();
    calls.push_back(call);
    trace = trace_fn;
  }
  // The trace is a copy called outside the lock, so it may itself query the shell.
  if (trace) trace(call);
  return failure;
}

WindowState* Recorder::find_window(const std::string& label) {
  // Returns a pointer into windows, valid only while m is held and the vector is not changed.
  for (auto& w : windows)
    if (w.spec.label == label) return &w;
  return nullptr;
}

}  // namespace norvane::shell::headless
