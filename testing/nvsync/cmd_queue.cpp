// nvsync process-queue: runs the queue processor on an index against a scripted fake remote and
// prints the QueueReport.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "norvane/core/fs.hpp"
#include "norvane/core/index.hpp"
#include "norvane/core/queue.hpp"
#include "norvane/testing/fake_remote.hpp"
#include "nvsync.hpp"

namespace {

namespace core = norvane::core;
namespace json = norvane::json;

// Builds a JSON object with the report's free-text lines as an array, then each counter under its
// own key, in the report's field order.
json::Value report_json(const core::QueueReport& r) {
  json::Value v = json::Value::object();
  v["lines"] = json::Value::array();
  for (const auto& line : r.lines) v["lines"].push_back(line);
  v["processed"] = r.processed;
  v["uploaded"] = r.uploaded;
  v["unchanged"] = r.unchanged;
  v["conflicts"] = r.conflicts;
  v["rescheduled"] = r.rescheduled;
  v["failed"] = r.failed;
  v["deleted"] = r.deleted;
  v["moved"] = r.moved;
  return v;
}

int run(const std::vector<std::string>& args) {
  // Exactly four words are needed: DB, SYNC_ROOT, SCRIPT and the space list; any other count
  // prints this group's usage and exits with 2.
  if (args.size() != 4) return nvsync::usage("process-queue");
  const std::string& db_path = args[0];
  const std::filesystem::path sync_root = args[1];
  const std::string& script_path = args[2];
  // The spaces whose operations the run carries out, comma-separated.
  std::set<std::string> spaces;
  // Splits the last word on commas. `find` returns npos past the last comma, which `min` clamps to
  // the size, and the `<=` bound lets that final piece be read. Empty pieces are skipped: "a,,b"
  // gives {"a", "b"}, "a," gives {"a"}, and "" gives an empty set.
  for (size_t start = 0; start <= args[3].size();) {
    const size_t comma = std::min(args[3].find(',', start), args[3].size());
    if (comma > start) spaces.insert(args[3].substr(start, comma - start));
    start = comma + 1;
  }

  // The script is read and loaded into the fake remote before the index is opened, so an
  // unreadable or malformed script fails without touching DB.
  auto script = core::fs::read_file(script_path);
  if (!script.ok()) return nvsync::fail(script_path + ": " + script.error().text());
  norvane::testing::FakeRemote remote;
  auto loaded = norvane::testing::load_fake_remote_script(script.value(), remote);
  if (!loaded.ok()) return nvsync::fail(script_path + ": " + loaded.error());

  auto conn = core::open_and_migrate(db_path);
  if (!conn.ok()) return nvsync::fail(conn.error().text());
  // Only operations of the listed spaces are run; a failure here exits with 1 and prints no
  // report.
  auto report = core::process_queue(conn.value(), sync_root, remote, spaces);
  if (!report.ok()) return nvsync::fail(report.error().text());
  nvsync::print_json(report_json(report.value()));
  return 0;
}

}  // namespace

namespace nvsync {
const Command kProcessQueueCommand = {
    "process-queue",
    "  nvsync process-queue DB SYNC_ROOT SCRIPT.json SPACE_ID[,SPACE_ID...]\n"
    "      run the due operations of those spaces in the index DB against a fake remote scripted by\n"
    "      SCRIPT.json (per operation a list of {\"ok\": …} or {\"error\": {\"message\", "
    "\"retryable\"}}) and print the QueueReport",
    run};
}  // namespace nvsync
