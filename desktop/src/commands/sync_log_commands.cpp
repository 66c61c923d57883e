#include "norvane/commands/sync_log_commands.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "norvane/app/sync_log.hpp"
#include "norvane/core/clock.hpp"
#include "norvane/core/fs.hpp"

namespace norvane::commands {

namespace {

constexpr uint64_t kDefaultLogLimit = 200;
constexpr const char* kEmptyLogText = "Journal vide : lancez d'abord une synchronisation";
constexpr const char* kLogsFolderText = "dossier logs impossible : ";
constexpr const char* kLogWriteText = "écriture du journal impossible : ";

}  // namespace

// The state keeps the log behind its own lock; a poisoned lock is reported as such rather than
// passed off as an empty log.
CommandResult get_sync_logs(CommandCall& call) {
  const uint64_t limit = std::min<uint64_t>(call.opt_u64("limit").value_or(kDefaultLogLimit), AppState::kMaxSyncLogs);
  auto newest = call.state().sync_logs.with([limit](std::deque<app::SyncLogEntry>& log) {
    std::vector<app::SyncLogEntry> out;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(limit, log.size()));
    out.reserve(n);
    for (auto it = log.rbegin(); out.size() < n; ++it) out.push_back(*it);
    return out;
  });
  if (!newest.ok()) return err(std::move(newest).error());
  json::Value answer = json::Value::array();
  for (const auto& e : newest.value()) answer.push_back(app::to_json(e));
  return answer;
}

CommandResult export_sync_logs(CommandCall& call) {
  AppState& state = call.state();
  // Lines are formatted under the lock; the disk is touched only after it is released, so the
  // cycles' appends never wait for the file.
  auto lines = state.sync_logs.with([](std::deque<app::SyncLogEntry>& log) {
    std::string text;
    for (const auto& e : log) {
      text += app::format_log_line(e);
      text += '\n';
    }
    return text;
  });
  if (!lines.ok()) return err(std::move(lines).error());
  if (lines.value().empty()) return err(std::string(kEmptyLogText));

  const std::filesystem::path folder = state.data_dir / "logs";
  if (auto made = core::fs::create_dir_private(folder); !made.ok()) return err(kLogsFolderText + made.error().detail);
  const std::string name = "norvane-drive-sync-" + core::format_local(core::now_unix_secs(), "%Y%m%d-%H%M%S") + ".log";
  const std::filesystem::path file = folder / name;
  if (auto written = core::fs::write_file_atomic(file, lines.value()); !written.ok())
    return err(kLogWriteText + written.error().detail);
  return json::Value(file.string());
}

CommandResult clear_sync_logs(CommandCall& call) {
  auto cleared = call.state().sync_logs.with([](std::deque<app::SyncLogEntry>& log) { log.clear(); });
  if (!cleared.ok()) return err(std::move(cleared).error());
  return json::Value(nullptr);
}

}  // namespace norvane::commands
