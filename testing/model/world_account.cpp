// The other account of the model test: Bob signs in on Ana's sync root for a while, with a space
// whose folder is Ana's and one of his own.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <sstream>

#include "norvane/core/hashing.hpp"
#include "norvane/core/json.hpp"
#include "world.hpp"

namespace norvane::model {

namespace stdfs = std::filesystem;

namespace {

// The engine's refusal of a space folder that holds another space's synchronised files.
constexpr std::string_view kRefusal = "appartient à un autre espace";

// What one of Bob's cycles printed, when it is wrong. Once the cycle knows his spaces it refuses
// Ana's folder and goes on with his own: the pull counts the refused space among its failures, the
// push names the refusal among its problems and scans his folder (which holds his note at least).
// Before that, only the server can end it (his spaces unknown), in error and having done nothing.
std::optional<std::string> wrong_output(const std::string& what, const std::string& line) {
  auto doc = json::parse(line);
  if (!doc.ok() || !doc.value().root().is_object()) return "printed no record";
  const json::Value& root = doc.value().root();
  const json::Value progress = root.contains("progress") ? root["progress"] : json::Value::object();
  auto count = [&](const char* name) { return progress.value(name, uint64_t{0}); };
  const bool refused = line.find(kRefusal) != std::string::npos;
  const bool failed = progress.value("phase", std::string()) == "error";
  if (what == "pull") {
    if (refused) return std::nullopt;
    if (failed && count("failed_files") == 0 && count("total_files") == 0) return std::nullopt;
    return "did not refuse Ana's folder";
  }
  if (refused && count("scanned_files") > 0) return std::nullopt;
  if (refused) return "refused Ana's folder but did not scan his own";
  if (failed && count("scanned_files") == 0) return std::nullopt;
  return "did not refuse Ana's folder";
}

std::string server_snapshot(const fake::FakeDrive& drive, const std::string& space_id) {
  std::ostringstream s;
  auto files = drive.files(space_id);
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  for (const auto& f : files)
    s << f.id << " " << f.path << " " << f.version << " " << f.sha256 << " " << f.status << "\n";
  return s.str();
}

}  // namespace

std::string World::other_account_snapshot() const { return server_snapshot(*drive_, bob_space_.id); }

World::OwnSpace World::own_space_snapshot() const {
  OwnSpace s;
  const stdfs::path top = root_ / bob_own_.folder;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(top, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec))
    if (!it->is_symlink() && it->is_regular_file())
      s.folder[stdfs::relative(it->path(), top).string()] = core::sha256_hex(read_all(it->path()));
  for (auto& r : all_rows())
    if (r.space_id == bob_space_.id || r.space_id == bob_own_.id) s.rows.push_back(std::move(r));
  s.queued = queued({bob_space_.id, bob_own_.id});
  for (auto& op : s.queued) op.next_attempt_at = 0;
  s.server = server_snapshot(*drive_, bob_own_.id);
  return s;
}

std::optional<Failure> World::own_space_kept(size_t index) const {
  const OwnSpace now = own_space_snapshot();
  if (now == bob_own_after_) return std::nullopt;
  std::string what;
  if (now.folder != bob_own_after_.folder) what += " his folder";
  if (now.rows != bob_own_after_.rows) what += " his rows";
  if (now.queued != bob_own_after_.queued) what += " his queued operations";
  if (now.server != bob_own_after_.server) what += " his server files:\n" + now.server;
  return Failure{index, "other account", "Ana's steps changed Bob's own space:" + what};
}

std::vector<core::QueuedOp> World::queued(const std::set<std::string>& space_ids) const {
  auto db = core::open_and_migrate((data_ / core::kIndexFileName).string());
  if (!db.ok()) return {};
  constexpr int64_t kAll = std::numeric_limits<int64_t>::max();
  auto all = core::due_ops_after(db.value(), kAll, std::numeric_limits<int64_t>::min(), kAll);
  if (!all.ok()) return {};
  std::vector<core::QueuedOp> out;
  for (auto& op : all.value()) {
    auto doc = json::parse(op.payload.value_or(""));
    if (!doc.ok() || !doc.value().root().is_object()) continue;
    auto space = doc.value().root().find("space_id");
    if (space != doc.value().root().end() && space->is_string() && space_ids.count(space->get<std::string>()))
      out.push_back(std::move(op));
  }
  return out;
}

std::optional<Failure> World::other_account_cycle(const std::string& what, size_t index) {
  EngineRun r = engine_as(bob_token_, bob_space_.id + "," + bob_own_.id, {what}, KillPoint{});
  drive_->wait_for_delayed_requests(std::chrono::seconds(10));
  if (r.failure) return Failure{index, "engine", *r.failure};
  if (options_.verbose) std::fprintf(stderr, "    Bob: %s\n", r.last_line.c_str());
  if (auto wrong = wrong_output(what, r.last_line))
    return Failure{index, "other account", "Bob's " + what + " " + *wrong + ": " + r.last_line};
  return std::nullopt;
}

// Ana signs out with her files in `docs`; Bob signs in on the same sync root with his two spaces,
// the first's folder `docs` too, the second's `bob`. While `docs` holds Ana's synchronised files it
// stays hers: Bob's cycles refuse it and leave the folder, Ana's rows and her queued operations
// exactly as they were, while they synchronise his own folder (a note he saves there included), so
// that his push runs the queue. With `waiting`, the user's edit of KEY went up in Ana's last push
// and met a 503: it waits in the queue while Bob is signed in. Without, the user edits KEY while
// Bob is signed in. Then Ana signs in again; her cycles carry the edit and never touch Bob's
// folder, rows, queued operations or server files (checked after every step).
std::optional<Failure> World::account_switch(const std::string& edit_key, const std::string& edit_spec, bool waiting,
                                             size_t index) {
  const bool edit = !edit_key.empty() && is_regular(root_ / edit_key);
  if (waiting && edit) {
    local_write(edit_key, edit_spec, "account_switch edit");
    fail_once(fake::Route::UploadIntent, 503);
    if (auto f = cycle("push", KillPoint{}, index)) return f;
  }

  const std::string folder = spaces_.front().folder;
  // The folder is Ana's while one of her rows has its folder on the disk (a row whose folder the
  // walk removed no longer holds it, and an empty folder is anybody's).
  const std::vector<core::LocalFile> before_rows = rows();
  bool held = false;
  for (const auto& r : before_rows)
    held = held || (r.space_id == spaces_.front().id && r.local_path.rfind(folder + "/", 0) == 0 &&
                    stdfs::is_directory(root_ / stdfs::path(r.local_path).parent_path()));
  if (!held) return std::nullopt;
  ++switches_;
  if (!waiting && edit) local_write(edit_key, edit_spec, "account_switch edit");
  if (auto f = own_space_kept(index)) return f;

  {
    // Bob signs in a while later: the waits of Ana's rescheduled operations are over.
    auto db = core::open_and_migrate((data_ / core::kIndexFileName).string());
    if (db.ok()) (void)db.value().exec("UPDATE sync_queue SET next_attempt_at = 0");
  }
  std::set<std::string> anas;
  for (const auto& s : spaces_) anas.insert(s.id);
  const std::vector<core::QueuedOp> ana_queued = queued(anas);
  if (!ana_queued.empty()) ++switches_waiting_;

  auto folder_files = [&] {
    std::map<std::string, std::string> out;
    for (const auto& [key, sha] : local_map(true))
      if (key.rfind(folder + "/", 0) == 0) out[key] = sha;
    return out;
  };
  const auto before_files = folder_files();
  if (auto f = other_account_cycle("pull", index)) return f;
  write_all(root_ / bob_own_.folder / ("note-" + std::to_string(index) + ".txt"),
            "Bob's note of step " + std::to_string(index));
  if (auto f = other_account_cycle("push", index)) return f;
  if (folder_files() != before_files) return Failure{index, "other account", "Bob's cycles changed Ana's folder"};
  if (rows() != before_rows) return Failure{index, "other account", "Bob's cycles changed Ana's rows"};
  if (queued(anas) != ana_queued)
    return Failure{index, "other account", "Bob's cycles changed Ana's queued operations"};
  bob_own_after_ = own_space_snapshot();
  return std::nullopt;
}

}  // namespace norvane::model
