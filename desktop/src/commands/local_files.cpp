// Listing the index, the action rule, and the pin-state commands.
#include "norvane/commands/local_files.hpp"

#include <algorithm>
#include <cerrno>

#include "norvane/core/clock.hpp"
#include "norvane/core/paths.hpp"
#include "norvane/core/sqlite.hpp"

namespace norvane::commands {

namespace texts = local_file_texts;
using core::LocalFile;
using core::PinState;
using core::SyncState;

// These are the texts the page receives in an `actions` array; the switch covers all seven
// enumerators, so the empty fallback is reached only for a value cast from outside them.
std::string_view to_text(FileAction a) {
  switch (a) {
    case FileAction::CopyLink: return "copy_link";
    case FileAction::OpenInNorvane: return "open_in_norvane";
    case FileAction::RevealInFileManager: return "reveal_in_file_manager";
    case FileAction::Download: return "download";
    case FileAction::KeepLocal: return "keep_local";
    case FileAction::Unpin: return "unpin";
    case FileAction::FreeSpace: return "free_space";
  }
  return "";
}

// Builds the list in display order with early returns. For example, an uploaded, unpinned, synced
// row gives copy_link, open_in_norvane, reveal_in_file_manager, keep_local, free_space (the
// five-action maximum). An uploaded evicted row gives copy_link, open_in_norvane, download,
// keep_local. A pinned row that was never uploaded gives reveal_in_file_manager, unpin.
std::vector<FileAction> file_actions_for(const LocalFile& row) {
  std::vector<FileAction> out;
  // Having a Drive file id is what makes a web link possible; without it the two link actions and
  // free_space are all withheld.
  const bool uploaded = row.file_id.has_value();
  if (uploaded) {
    out.push_back(FileAction::CopyLink);
    out.push_back(FileAction::OpenInNorvane);
  }
  // An evicted row has nothing on disk to reveal, so it is offered only getting the copy back or
  // keeping it local.
  if (row.pin_state == PinState::Evicted) {
    out.push_back(FileAction::Download);
    out.push_back(FileAction::KeepLocal);
    return out;
  }
  out.push_back(FileAction::RevealInFileManager);
  // For a pinned row, unpin replaces keep_local and free_space, so a pinned file is never offered
  // eviction.
  if (row.pin_state == PinState::Pinned) {
    out.push_back(FileAction::Unpin);
    return out;
  }
  out.push_back(FileAction::KeepLocal);
  // The same conditions under which evict_file goes ahead (its refusals, in the other order).
  const bool local_changes = row.sync_state == SyncState::PendingUpload || row.sync_state == SyncState::Uploading ||
                             row.sync_state == SyncState::Conflict;
  // For example, an uploaded unpinned row in pending_upload, uploading or conflict stops at four
  // actions, without free_space.
  if (uploaded && !local_changes) out.push_back(FileAction::FreeSpace);
  return out;
}

// Keeps the order given, which is the order the page shows.
json::Value actions_json(const std::vector<FileAction>& actions) {
  json::Value arr = json::Value::array();
  for (FileAction a : actions) arr.push_back(std::string(to_text(a)));
  return arr;
}

namespace {

// An absent value becomes JSON null rather than a missing key, so every element carries all 13
// column keys.
json::Value opt_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

}  // namespace

json::Value to_json(const LocalFileView& v) {
  const LocalFile& r = v.row;
  json::Value o = json::Value::object();
  o["local_path"] = r.local_path;
  o["space_id"] = r.space_id;
  o["file_id"] = opt_text(r.file_id);
  o["folder_id"] = opt_text(r.folder_id);
  o["sha256"] = opt_text(r.sha256);
  o["etag"] = opt_text(r.etag);
  o["version"] = r.version;
  o["size_bytes"] = r.size_bytes;
  o["mtime"] = r.mtime;
  o["sync_state"] = core::to_text(r.sync_state);
  o["pin_state"] = core::to_text(r.pin_state);
  o["last_error"] = opt_text(r.last_error);
  o["updated_at"] = r.updated_at;
  o["actions"] = actions_json(v.actions);
  return o;
}

json::Value to_json(const PinResult& r) {
  json::Value o = json::Value::object();
  o["local_path"] = r.local_path;
  o["pin_state"] = core::to_text(r.pin_state);
  o["needs_download"] = r.needs_download;
  return o;
}

// ---- helpers

Result<std::filesystem::path, std::string> read_sync_root(AppState& state) {
  // A failure of the config access passes its own text on unchanged; a config with no sync root
  // answers kNoSyncRoot instead.
  auto root = state.config.with([](core::ClientConfig& c) { return c.sync_root; });
  if (!root.ok()) return err(std::move(root).error());
  if (!root.value()) return err(std::string(texts::kNoSyncRoot));
  return std::move(*root.value());
}

Result<core::Connection, std::string> open_index(const std::filesystem::path& data_dir) {
  // The index is opened and migrated on every call; the connection is returned by value and goes
  // when the caller's scope ends.
  auto conn = core::open_and_migrate((data_dir / core::kIndexFileName).string());
  if (!conn.ok()) return err(conn.error().text());
  return std::move(conn).value();
}

std::string unknown_file_text(std::string_view local_path) {
  return std::string(texts::kUnknownFile) + std::string(local_path);
}

// The connection is local to this function, so it is closed before returning. There are three
// outcomes: the index error text, unknown_file_text when the exact key has no row, or the row
// itself.
Result<LocalFile, std::string> find_local_file(const std::filesystem::path& data_dir, std::string_view local_path) {
  NV_TRY(core::Connection conn, open_index(data_dir));
  auto row = core::get_local_file(conn, local_path);
  if (!row.ok()) return err(row.error().text());
  if (!row.value()) return err(unknown_file_text(local_path));
  return std::move(*row.value());
}

bool is_web_address(std::string_view url) {
  auto starts_with_ci = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  size_t host_at = 0;
  if (starts_with_ci("https://"))
    host_at = 8;
  else if (starts_with_ci("http://"))
    host_at = 7;
  else
    return false;
  // The byte right after the scheme must begin a host; '/', '?' or '#' there, or the end of the
  // text, means an empty host.
  if (host_at >= url.size() || url[host_at] == '/' || url[host_at] == '?' || url[host_at] == '#') return false;
  return std::none_of(url.begin(), url.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

// Examples: absent gives 500, 0 or -5 gives 1, and 5000 gives 2000.
int64_t effective_list_limit(std::optional<int64_t> limit) {
  if (!limit) return 500;
  return std::clamp<int64_t>(*limit, 1, 2000);
}

// Examples: absent or -3 gives 0, and 40 stays 40.
int64_t effective_list_offset(std::optional<int64_t> offset) { return offset && *offset > 0 ? *offset : 0; }

// ---- commands

CommandResult list_local_files(CommandCall& call) {
  AppState& state = call.state();
  const std::optional<int64_t> limit = call.opt_i64("limit");
  const std::optional<int64_t> offset = call.opt_i64("offset");
  NV_TRY(core::Connection conn, open_index(state.data_dir));
  auto rows = core::page_local_files(conn, effective_list_limit(limit), effective_list_offset(offset));
  if (!rows.ok()) return err(rows.error().text());
  json::Value out = json::Value::array();
  for (LocalFile& row : rows.value()) {
    LocalFileView view{std::move(row), {}};
    // The actions must be computed from view.row: `row` has just been moved from.
    view.actions = file_actions_for(view.row);
    out.push_back(to_json(view));
  }
  return out;
}

// Uses the same rule as the listing, for one row found by its exact key; an unknown path gets
// unknown_file_text.
CommandResult drive_file_actions(CommandCall& call) {
  NV_TRY(LocalFile row, find_local_file(call.state().data_dir, call.text("localPath")));
  return actions_json(file_actions_for(row));
}

namespace {

// change_pin_state hands back the state the row had before. needs_download is true only when that
// was Evicted. For example, pin_file on an evicted row answers "pinned" with needs_download true,
// while pinning an already pinned row answers needs_download false.
CommandResult set_pin(AppState& state, const std::string& local_path, PinState pin) {
  NV_TRY(core::Connection conn, open_index(state.data_dir));
  // The previous pin state, none without a row; leaving eviction also asks for the download.
  auto before = core::change_pin_state(conn, local_path, pin);
  if (!before.ok()) return err(before.error().text());
  if (!before.value()) return err(unknown_file_text(local_path));
  return to_json(PinResult{local_path, pin, *before.value() == PinState::Evicted});
}

}  // namespace

CommandResult pin_file(CommandCall& call) { return set_pin(call.state(), call.text("localPath"), PinState::Pinned); }

CommandResult unpin_file(CommandCall& call) {
  return set_pin(call.state(), call.text("localPath"), PinState::Unpinned);
}

// The answer always sets needs_download true, and its pin_state is taken from the row
// request_rehydrate returns. Only the NotEvicted refusal is mapped to kAlreadyLocal; other errors
// keep their own text.
CommandResult download_file(CommandCall& call) {
  const std::string& local_path = call.text("localPath");
  NV_TRY(core::Connection conn, open_index(call.state().data_dir));
  // request_rehydrate sets pin_state unpinned and sync_state pending_download, only on a row
  // that is still evicted.
  auto row = core::request_rehydrate(conn, local_path);
  if (!row.ok()) {
    if (row.error().kind == core::RehydrateErrorKind::NotEvicted) return err(std::string(texts::kAlreadyLocal));
    return err(row.error().text());
  }
  return to_json(PinResult{local_path, row.value().pin_state, true});
}

}  // namespace norvane::commands
