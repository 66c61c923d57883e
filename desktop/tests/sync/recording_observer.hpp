#pragma once
// What the pull engine reports, kept for the test to look at: the progress changes applied to one
// record, and the log lines.
#include <functional>
#include <string>
#include <vector>

#include "norvane/sync/observer.hpp"

namespace norvane::sync_test {

struct RecordingObserver final : sync::PullObserver {
  struct Line {
    sync::SyncLogLevel level;
    std::string message;
  };
  void progress(const std::function<void(sync::PullProgress&)>& change) override { change(record); }
  void log(sync::SyncLogLevel level, std::string line) override { lines.push_back({level, std::move(line)}); }
  bool logged(const std::string& message) const {
    for (const auto& l : lines)
      if (l.message == message) return true;
    return false;
  }
  sync::PullProgress record;
  std::vector<Line> lines;
};

}  // namespace norvane::sync_test
