#include "norvane/commands/session_commands.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "norvane/core/client_config.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/core/index.hpp"
#include "norvane/drive/session.hpp"

namespace norvane::commands {

namespace {

constexpr const char* kMissingFolderText = "Le dossier n'existe pas : ";
// A relative root would name another folder depending on where the program was started, and a
// scan of the wrong folder would queue remote deletions.
constexpr const char* kRelativeFolderText = "Le dossier doit être indiqué par un chemin absolu : ";
// Folders that exist but cannot hold the synchronised files: the whole disk, and the program's
// own data folder (index, configuration, session) or anything inside it.
constexpr const char* kUnusableFolderText = "Ce dossier ne peut pas servir de dossier local : ";

bool inside_or_same(const std::filesystem::path& p, const std::filesystem::path& folder) {
  auto [in_folder, in_p] = std::mismatch(folder.begin(), folder.end(), p.begin(), p.end());
  return in_folder == folder.end();
}

// Whether an existing folder, once links and dots are resolved, is the root of the file system or
// the data folder (or inside it). A folder whose resolved path cannot be taken is refused too.
bool unusable_as_sync_root(const std::filesystem::path& folder, const std::filesystem::path& data_dir) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(folder, ec);
  if (ec) return true;
  if (real == real.root_path()) return true;
  const std::filesystem::path data = std::filesystem::weakly_canonical(data_dir, ec);
  return !ec && inside_or_same(real, data);
}

struct IndexCounts {
  int64_t pending_uploads = 0;
  int64_t pending_downloads = 0;
  int64_t conflicts = 0;
  int64_t errors = 0;
};

// Six separate counts on one connection of our own. A failed count is reported, never read as
// zero: "idle" while uploads wait would tell the user that everything is safe on the server.
Result<IndexCounts, std::string> count_index(const std::filesystem::path& data_dir) {
  auto conn = core::open_and_migrate((data_dir / core::kIndexFileName).string());
  if (!conn.ok()) return err(conn.error().text());
  auto count = [&](core::SyncState s) -> Result<int64_t, std::string> {
    auto n = core::count_files_in_state(conn.value(), s);
    if (!n.ok()) return err(n.error().text());
    return n.value();
  };
  using core::SyncState;
  NV_TRY(int64_t pending_upload, count(SyncState::PendingUpload));
  NV_TRY(int64_t uploading, count(SyncState::Uploading));
  NV_TRY(int64_t pending_download, count(SyncState::PendingDownload));
  NV_TRY(int64_t downloading, count(SyncState::Downloading));
  NV_TRY(int64_t conflicts, count(SyncState::Conflict));
  NV_TRY(int64_t errors, count(SyncState::Error));
  return IndexCounts{pending_upload + uploading, pending_download + downloading, conflicts, errors};
}

}  // namespace

CommandResult get_config(CommandCall& call) {
  auto config = call.state().config.read();
  if (!config.ok()) return err(std::move(config).error());
  return core::client_config_value(config.value());
}

CommandResult set_sync_root(CommandCall& call) {
  AppState& state = call.state();
  const std::string& text = call.text("path");  // as sent: no trimming, no normalisation
  // The system would see the name only up to a NUL: another folder than the one sent.
  if (text.find('\0') != std::string::npos) return err(kUnusableFolderText + text);
  const std::filesystem::path path(text);
  if (!path.is_absolute()) return err(kRelativeFolderText + text);
  auto meta = core::fs::stat_meta(path);
  if (!meta.ok() || !meta.value() || meta.value()->type != core::fs::FileType::Directory)
    return err(kMissingFolderText + text);
  if (unusable_as_sync_root(path, state.data_dir)) return err(kUnusableFolderText + text);

  auto config = state.config.lock();
  if (!config.ok()) return err(std::move(config).error());
  core::ClientConfig& cfg = config.value().value();
  // Memory first: cycles use the new root from their next start even when the file cannot be
  // written. The lock stays held across the save so two saves never overlap.
  cfg.sync_root = path;
  auto saved = core::save_client_config(state.data_dir, cfg);
  config.value().unlock();
  if (!saved.ok()) return err(saved.error().text());
  return json::Value(nullptr);
}

CommandResult sync_status(CommandCall& call) {
  AppState& state = call.state();
  NV_TRY(IndexCounts counts, count_index(state.data_dir));
  NV_TRY(bool paused, state.sync_paused.read());
  NV_TRY(bool offline, state.offline.read());
  NV_TRY(std::optional<uint64_t> last_sync_at, state.last_sync_at.read());

  const char* status = "idle";
  if (paused)
    status = "paused";
  else if (offline)
    status = "offline";
  else if (counts.pending_uploads + counts.pending_downloads > 0)
    status = "syncing";
  else if (counts.conflicts + counts.errors > 0)
    status = "error";

  json::Value out = json::Value::object();
  out["state"] = status;
  out["pending_uploads"] = counts.pending_uploads;
  out["pending_downloads"] = counts.pending_downloads;
  out["conflicts"] = counts.conflicts;
  out["errors"] = counts.errors;
  out["last_sync_at"] = last_sync_at ? json::Value(*last_sync_at) : json::Value(nullptr);
  return out;
}

CommandResult logout(CommandCall& call) {
  auto done = drive::sign_out(call.state().session_context(), call.app().shell().credentials());
  if (!done.ok()) return err(std::move(done).error());
  return json::Value(nullptr);
}

CommandResult get_saved_session(CommandCall& call) {
  auto restored = drive::restore_saved_session(call.state().session_context(), call.app().shell().credentials());
  if (!restored.ok()) return err(std::move(restored).error());
  if (!restored.value()) return json::Value(nullptr);
  return drive::to_json(*restored.value());
}

}  // namespace norvane::commands
