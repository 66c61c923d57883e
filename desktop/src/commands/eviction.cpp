/*
 * Frees a synced file's local copy with sync::evict_local_file and answers with its path and the
 * number of bytes freed.
 */
#include "norvane/commands/eviction.hpp"

#include "norvane/app/state.hpp"
#include "norvane/commands/local_files.hpp"

namespace norvane::commands {

json::Value to_json(const sync::EvictResult& r) {
  json::Value o = json::Value::object();
  o["local_path"] = r.local_path;
  o["freed_bytes"] = r.freed_bytes;
  return o;
}

CommandResult evict_file(CommandCall& call) {
  AppState& state = call.state();
  const std::string& local_path = call.text("localPath");
  NV_TRY(std::filesystem::path root, read_sync_root(state));
  NV_TRY(core::Connection conn, open_index(state.data_dir));
  auto r = sync::evict_local_file(conn, root, local_path);
  // An eviction failure is answered with its text, and no JSON is built.
  if (!r.ok()) return err(r.error().text());
  return to_json(r.value());
}

}  // namespace norvane::commands
