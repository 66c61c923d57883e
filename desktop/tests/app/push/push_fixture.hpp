#pragma once
// End-to-end push scenarios on the shared cycle fixture (support/sync_fixture.hpp): one pull or
// push cycle on this thread and what it left: the server's files, files on disk, index rows,
// progress, log, notifications.
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "norvane/core/json.hpp"
#include "support/sync_fixture.hpp"

namespace norvane::push_test {

namespace stdfs = std::filesystem;
using fake::Route;

using norvane::testing::read_file;
using norvane::testing::write_file;

struct LogLine {
  app::SyncLogLevel level;
  std::string scope;
  std::string message;
  bool operator==(const LogLine&) const = default;
};

inline void PrintTo(const LogLine& l, std::ostream* os) {
  *os << app::sync_log_level_json(l.level) << " [" << l.scope << "] " << l.message;
}

class PushTest : public sync_test::SyncCycleTest {
 protected:
  // One push from start to end on this thread, the record reset as the start resets it.
  void push() { (void)push_record(); }

  // One pull, to bring remote files down with their index rows.
  void pull() { ASSERT_EQ(pull_record().phase, "done"); }
  // A pull that may end with conflicts to show (a kept copy counts as a failure of the cycle).
  void pull_any() { (void)pull_record(); }
  // Pushes and pulls, `n` times each.
  void rounds(int n) {
    for (int i = 0; i < n; ++i) {
      push();
      pull_any();
    }
  }

  // Where the server holds the file `id` now, and what: "<deleted>" when it holds it no more.
  std::string server_path(const std::string& id) {
    auto f = drive->file(id);
    return f ? f->path : "<deleted>";
  }
  std::string server_content(const std::string& id) {
    auto c = drive->content(id);
    return c.ok() ? c.value() : "<deleted>";
  }

  // Runs the command `name` (evict_file, download_file…) on the index key `key`, as the page does.
  void command(const char* name, const std::string& key) {
    json::Value args = json::Value::object();
    args["localPath"] = key;
    auto out = fx.call(name, args.dump());
    ASSERT_TRUE(out.ok) << name << " " << key << ": " << out.payload;
  }
  // Frees the copy of `key` as the user does: its row stays, as a placeholder.
  void free_copy(const std::string& key) { command("evict_file", key); }

  // What the disk holds at the index key `key`.
  std::string local(const std::string& key) { return stdfs::exists(root / key) ? read_file(root / key) : "<absent>"; }

  // Every server file id that more than one row holds, with the keys of those rows.
  std::vector<std::string> ids_held_twice() {
    auto c = db();
    auto stmt = c.prepare(
        "SELECT file_id || ': ' || group_concat(local_path, ', ') FROM local_files WHERE file_id IS NOT NULL "
        "GROUP BY file_id HAVING count(*) > 1");
    EXPECT_TRUE(stmt.ok());
    std::vector<std::string> out;
    if (!stmt.ok()) return out;
    while (stmt.value().step().value_or(false)) out.push_back(stmt.value().get_text(0).value_or("?"));
    return out;
  }

  sync::PushProgress progress() { return fx.state().push_progress.read().value(); }

  // The log from `from` on (an index into the whole log).
  std::vector<LogLine> log(size_t from = 0) {
    std::vector<LogLine> out;
    auto all = fx.state().sync_logs.read().value();
    for (size_t i = from; i < all.size(); ++i) out.push_back({all[i].level, all[i].scope, all[i].message});
    return out;
  }
  size_t log_size() { return fx.state().sync_logs.read().value().size(); }
  std::optional<uint64_t> last_sync_at() { return fx.state().last_sync_at.read().value(); }
  bool offline() { return fx.state().offline.read().value(); }
};

}  // namespace norvane::push_test
