#pragma once
// How the pull and push engines report while they work: changes to their progress record and
// lines for the synchronisation log. The application implements it over its shared state; tests
// record what arrives. The engines never see who listens.
#include <functional>
#include <string>

#include "norvane/sync/progress.hpp"

namespace norvane::sync {

enum class SyncLogLevel { Info, Warn, Error };

template <typename Progress>
class CycleObserver {
 public:
  virtual ~CycleObserver() = default;
  // Applies `change` to the progress record, under whatever lock guards it. A record that cannot
  // be changed (a poisoned lock) skips the change: the engine goes on either way.
  virtual void progress(const std::function<void(Progress&)>& change) = 0;
  // One line of the synchronisation log; it may be dropped, never reported back.
  virtual void log(SyncLogLevel level, std::string line) = 0;
};

using PullObserver = CycleObserver<PullProgress>;
using PushObserver = CycleObserver<PushProgress>;

}  // namespace norvane::sync
