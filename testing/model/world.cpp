/*
 * Builds and drives a model test world: a temporary work folder with a sync root, an engine data
 * folder and an untouchable "outside" folder, plus a fake server seeded with two users and their
 * spaces. Steps from a scenario reach apply(), which changes local files or server files on a
 * colleague's behalf, or runs the engine as a child process through engine_as(). Each change goes
 * through the oracle: written contents are protected by digest and released when the user
 * overwrites or deletes what he saw. The on_* hooks and the checks after each cycle then judge the
 * engine's result. The views (local_files, server_map, rows, outside_snapshot) read the disk, the
 * server and the engine's index afresh on each call; nothing is cached here.
 */
#include "world.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "net_fixtures.hpp"
#include "norvane/core/hashing.hpp"
#include "norvane/testing/inode_reuse.hpp"
#include "signing.hpp"

// Handed to posix_spawn so the engine child inherits the harness's whole environment.
extern char** environ;

namespace norvane::model {

namespace stdfs = std::filesystem;

// Reads the file's raw bytes in binary mode; a file that cannot be opened gives an empty string.
std::string read_all(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parent folders are made first, and the file is truncated, so the result holds exactly `bytes`.
void write_all(const stdfs::path& p, const std::string& bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// lstat does not follow links, so a link to a regular file counts as not regular here.
bool is_regular(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// The last non-empty line of a text.
std::string last_line(const std::string& text) {
  // Trailing newlines are skipped first: for "a\nb\n\n", end is 2 (the 'b'), start is 1, and the
  // result is "b". A text of only newlines gives an empty string.
  size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) return {};
  size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// Files the user sees and the engine synchronises: no link, nothing in a folder whose name begins
// with "." (the staging folder of downloads among them), none of the names the scanner leaves out.
bool synchronised_name(const std::string& name) {
  // Only the final name is checked here; the dot-folder rule is applied by the walk in
  // local_files.
  if (name.empty() || name[0] == '.' || name.rfind("~$", 0) == 0) return false;
  // A name equal to a suffix, such as ".part", already fails the leading-dot test above.
  for (const char* suffix : {".tmp", ".crdownload", ".part"})
    if (name.size() >= std::string_view(suffix).size() && name.ends_with(suffix)) return false;
  return name != "Thumbs.db";
}

// Turns a step's text into one injected fault; an unknown route name falls back to Route::Any, and
// an unknown kind yields a fault that sets only the route and the count.
fake::Fault fault_of(const std::string& route_name, const std::string& kind, int times) {
  fake::Fault f;
  f.route = fake::route_from_name(route_name).value_or(fake::Route::Any);
  f.times = times;
  if (kind.rfind("status", 0) == 0) {
    // "status503" becomes status 503; stoi throws when no number follows the prefix.
    f.status = std::stoi(kind.substr(6));
  } else if (kind == "drop") {
    f.drop_connection = true;
  } else if (kind == "timeout") {
    f.delay_before_head = std::chrono::milliseconds(3000);  // beyond the engine's 2 s
  } else if (kind == "stall") {
    // The stall and truncate kinds cut the body after its first 16 bytes.
    f.stall_after_bytes = 16;
  } else if (kind == "truncate") {
    f.truncate_after_bytes = 16;
  } else if (kind == "etag") {
    f.set_headers = {{"etag", "\"caf\xC3\xA9\""}};
  } else if (kind == "no-etag") {
    f.remove_headers = {"etag"};
  }
  return f;
}

}  // namespace

// NORVANE_MODEL_ENGINE in the environment names another build of the engine (a long run keeps
// its own copy while the tree is rebuilt).
std::string engine_executable() {
  // An empty variable counts as unset, so the compiled-in path is used.
  const char* other = std::getenv("NORVANE_MODEL_ENGINE");
  return other && *other ? other : NORVANE_MODEL_ENGINE;
}

// A spec is "tag|length": "x|5" gives tag "x", then filler 'a'+(1+0*7)%26='b', 'i', 'p', 'w', so
// "xbipw". Without a bar the tag alone is returned; a length shorter than the tag never truncates
// it.
std::string World::expand(const std::string& spec) {
  const size_t bar = spec.rfind('|');
  std::string tag = spec.substr(0, bar);
  size_t len = bar == std::string::npos ? tag.size() : std::stoul(spec.substr(bar + 1));
  std::string out = tag;
  // Filler that differs with the tag, so no two contents share a digest.
  for (size_t i = 0; out.size() < len; ++i) out.push_back(static_cast<char>('a' + (tag.size() + i * 7) % 26));
  return out;
}

// Order matters: folders, then the blob store and fake server, then both users and their spaces,
// then the second user's seeded files, and only then the snapshots that later checks compare
// against. Any failure sets `error` and returns null.
std::unique_ptr<World> World::create(const Options& options, std::string& error) {
  std::unique_ptr<World> w(new World(options));
  if (options.work.empty()) {
    char tmpl[] = "/tmp/nv-model-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      error = "no work folder";
      return nullptr;
    }
    // Only a folder made by mkdtemp is marked as owned, so the destructor removes it.
    w->work_ = tmpl;
    w->own_work_ = true;
  } else {
    // A caller-given work folder is wiped entirely before use.
    w->work_ = options.work;
    stdfs::remove_all(w->work_);
    stdfs::create_directories(w->work_);
  }
  w->root_ = w->work_ / "root";
  w->data_ = w->work_ / "data";
  w->outside_ = w->work_ / "outside";
  w->logs_ = w->work_ / "logs";
  // The outside folder is not made here; write_all creates it with its first file.
  for (const auto& d : {w->root_, w->data_, w->logs_}) stdfs::create_directories(d);

  std::optional<testing::AzuriteInfo> azurite;
  // Built-in blobs skip the shared blob emulator; otherwise a failure to reach it aborts creation.
  if (!options.builtin_blobs) {
    auto az = testing::shared_azurite();
    if (!az.ok()) {
      error = "azurite: " + az.error();
      return nullptr;
    }
    azurite = az.value();
  }
  auto drive = testing::start_fake_drive(azurite);
  if (!drive.ok()) {
    error = "fake Drive server: " + drive.error();
    return nullptr;
  }
  w->drive_ = std::move(drive).value();
  w->token_ = w->drive_->add_user({"ana@example.test", "secret", "Ana"});
  // The first user's two spaces; their folders "docs" and "equipe" are the prefixes of every local
  // key.
  w->spaces_ = {{"sp1", "Documents", "docs"}, {"sp2", "Équipe", "equipe"}};
  for (const auto& s : w->spaces_)
    w->drive_->add_space({s.id, s.name, s.folder, "team", "internal", "allowed", {"ana@example.test"}});
  // Bob's first space has the folder of Ana's first space, and files under names Ana's walk uses
  // too; his second has a folder of its own.
  w->bob_token_ = w->drive_->add_user({"bob@example.test", "secret", "Bob"});
  // These spaces are not in spaces_, so remote_of, key_of, rows and server_map never see them.
  w->bob_space_ = {"sp-bob", "Docs de Bob", "docs"};
  w->bob_own_ = {"sp-bob-own", "Notes de Bob", "bob"};
  const std::vector<std::pair<const SpaceInfo*, std::vector<const char*>>> bobs = {
      {&w->bob_space_, {"/f0.txt", "/f1.txt", "/a/f2.txt", "/plan.txt"}}, {&w->bob_own_, {"/plan.txt", "/a/f0.txt"}}};
  for (const auto& [space, paths] : bobs) {
    w->drive_->add_space({space->id, space->name, space->folder, "team", "internal", "allowed", {"bob@example.test"}});
    for (const char* path : paths) {
      // Every seeded key is recorded in names_had_ before the upload.
      w->names_had_.insert(space->folder + path);
      auto put = w->drive_->put_file({space->id, path, "Bob's " + space->folder + path});
      if (!put.ok()) {
        error = "seeding Bob's space: " + put.error();
        return nullptr;
      }
    }
  }
  // Taken after seeding, so later comparisons catch any change the engine makes to the second
  // user's files.
  w->bob_files_ = w->other_account_snapshot();
  w->bob_own_after_ = w->own_space_snapshot();

  // What lies beside the sync root, and a link to it from inside a space: neither may change.
  write_all(w->outside_ / "keep.txt", "not the engine's");
  write_all(w->outside_ / "sub/deeper.txt", "nor this");
  stdfs::create_directories(w->root_ / "docs");
  // The link sits inside the first space; local_files skips links, so the walk never enters it.
  stdfs::create_directory_symlink(w->outside_, w->root_ / "docs/outside-link");
  w->outside_before_ = w->outside_snapshot();
  // A step may ask for the engine to be killed just after the server completed an upload.
  World* self = w.get();
  // Runs on a server thread, hence the mutex shared with engine_as; the flag is cleared after one
  // kill, so at most one completion per run kills the engine.
  w->drive_->on_served(fake::Route::UploadComplete, [self] {
    std::lock_guard<std::mutex> lock(self->engine_mu_);
    if (self->kill_at_completion_ && self->engine_pid_ > 0) {
      ::kill(self->engine_pid_, SIGKILL);
      self->kill_at_completion_ = false;
    }
  });
  return w;
}

// The server is released first; the work folder is removed only when create made it.
World::~World() {
  drive_.reset();
  if (own_work_) {
    std::error_code ec;
    stdfs::remove_all(work_, ec);
  }
}

// Maps a local key to (space id, server path): "docs/a/f.txt" gives ("sp1", "/a/f.txt"). Keys
// outside the first user's spaces give nullopt.
std::optional<std::pair<std::string, std::string>> World::remote_of(const std::string& key) const {
  for (const auto& s : spaces_)
    if (key.rfind(s.folder + "/", 0) == 0) return std::pair{s.id, key.substr(s.folder.size())};
  return std::nullopt;
}

// The inverse of remote_of; an unknown space id returns the path unchanged.
std::string World::key_of(const std::string& space_id, const std::string& path) const {
  for (const auto& s : spaces_)
    if (s.id == space_id) return s.folder + path;
  return path;
}

// ---- views

std::vector<LocalEntry> World::local_files(bool every_name) const {
  // A folder whose name begins with "." is followed where the index tracks one of its files (what
  // the server sent there); the files the index does not track in it stay out of the engine's
  // reach, and are synchronised by no one.
  std::set<std::string> tracked;
  // Local paths the engine's index tracks, used to decide which dot folders are entered.
  for (auto& r : rows()) tracked.insert(std::move(r.local_path));
  auto followed = [&](const std::string& folder_key) {
    // lower_bound finds the first tracked path not below "folder/"; a prefix match there means the
    // folder holds a tracked file.
    auto it = tracked.lower_bound(folder_key + "/");
    return it != tracked.end() && it->rfind(folder_key + "/", 0) == 0;
  };
  std::vector<LocalEntry> out;
  for (const auto& s : spaces_) {
    const stdfs::path top = root_ / s.folder;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(top, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // Links are neither listed nor entered, which keeps the outside-link out of the view.
      if (it->is_symlink()) {
        it.disable_recursion_pending();
        continue;
      }
      const std::string key = s.folder + "/" + stdfs::relative(it->path(), top).string();
      if (it->is_directory()) {
        // An untracked dot folder is never entered, even when every_name is set.
        if (name[0] == '.' && !followed(key)) it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file() || (!every_name && !synchronised_name(name))) continue;
      // Inside a followed dot folder, only files the index tracks are listed unless every_name is
      // set.
      if (!every_name && key.find("/.") != std::string::npos && !tracked.count(key)) continue;
      const std::string bytes = read_all(it->path());
      out.push_back({key, core::sha256_hex(bytes), bytes.size()});
    }
  }
  // Sorted by key so two views compare element by element.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return out;
}

std::vector<fake::RemoteFile> World::remote_files(const std::string& space_id) const {
  std::vector<fake::RemoteFile> out;
  // Only files with status "active" are kept; deleted or trashed entries are left out.
  for (auto& f : drive_->files(space_id))
    if (f.status == "active") out.push_back(std::move(f));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return out;
}

std::vector<core::LocalFile> World::all_rows() const {
  // Opens the engine's index in the data folder; if it cannot be opened or read, the view is empty
  // rather than an error.
  auto db = core::open_and_migrate((data_ / core::kIndexFileName).string());
  if (!db.ok()) return {};
  auto r = core::page_local_files(db.value(), -1, 0);
  return r.ok() ? r.value() : std::vector<core::LocalFile>{};
}

std::vector<core::LocalFile> World::rows() const {
  std::vector<core::LocalFile> out;
  // Keeps only rows of the first user's spaces, dropping those written during runs as another
  // account.
  for (auto& r : all_rows())
    if (std::any_of(spaces_.begin(), spaces_.end(), [&](const SpaceInfo& s) { return s.id == r.space_id; }))
      out.push_back(std::move(r));
  return out;
}

std::map<std::string, std::string> World::local_map(bool every_name) const {
  std::map<std::string, std::string> out;
  for (const auto& e : local_files(every_name)) out[e.key] = e.sha256;
  return out;
}

std::map<std::string, std::string> World::server_map() const {
  std::map<std::string, std::string> out;
  for (const auto& s : spaces_)
    for (const auto& f : remote_files(s.id)) out[key_of(s.id, f.path)] = f.sha256;
  return out;
}

std::string World::outside_snapshot() const {
  std::ostringstream s;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(outside_, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    // lstat, so a link inside the outside folder is recorded as the link itself.
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // Mode, size and mtime to the nanosecond: a touch, chmod or rewrite with the same bytes still
    // changes the snapshot.
    s << it->path().string() << " " << st.st_mode << " " << st.st_size << " " << st.st_mtim.tv_sec << "."
      << st.st_mtim.tv_nsec;
    if (S_ISREG(st.st_mode)) s << " " << core::sha256_hex(read_all(it->path()));
    s << "\n";
  }
  // The top-level names of the work folder join the snapshot, so anything new created beside the
  // root shows up.
  for (const auto& e : stdfs::directory_iterator(work_)) s << "top " << e.path().filename().string() << "\n";
  // With the error code set, a missing or replaced link yields a different line instead of
  // throwing.
  s << "link " << stdfs::read_symlink(root_ / "docs/outside-link", ec).string() << "\n";
  return s.str();
}

// One-line summary of what the run exercised, built from the counters kept by the steps.
std::string World::tally() const {
  return std::to_string(engine_runs_) + " engine runs, " + std::to_string(kills_) + " killed, " +
         std::to_string(faults_) + " faults, " + std::to_string(settled_) + " conflicts settled, " +
         std::to_string(switches_) + " account switches (" + std::to_string(switches_waiting_) +
         " with operations queued), " + std::to_string(reused_) + "/" + std::to_string(reuse_tries_) +
         " inode numbers handed on, " + std::to_string(refused_) + "/" + std::to_string(refused_tries_) +
         " waiting moves refused for good after an edit, " + std::to_string(stray_runs_) +
         " empty files deleted beside an empty stray (" + std::to_string(stray_secrets_) + " written into), " +
         names_tally() + ", " + std::to_string(protected_.size()) + " contents kept";
}

// ---- the oracle

void World::protect(const std::string& content, const std::string& why) { protected_[core::sha256_hex(content)] = why; }
// Protections are keyed by digest alone, so releasing a digest drops it for every copy holding
// those bytes.
void World::release(const std::string& sha) { protected_.erase(sha); }

// The content is expanded from the spec, written under the root, protected with `why`, and
// reported to on_local_write with whether a file was replaced.
void World::local_write(const std::string& key, const std::string& spec, const std::string& why) {
  const stdfs::path p = root_ / key;
  // What the user overwrites, he saw: it may go.
  const bool existed = is_regular(p);
  if (existed) release(core::sha256_hex(read_all(p)));
  const std::string bytes = expand(spec);
  write_all(p, bytes);
  protect(bytes, why);
  on_local_write(key, existed, core::sha256_hex(bytes));
}

// Returns false when the key is not a regular file (missing, a folder or a link); otherwise
// releases its content, removes it and reports the digest.
bool World::local_delete(const std::string& key) {
  const stdfs::path p = root_ / key;
  if (!is_regular(p)) return false;
  const std::string sha = core::sha256_hex(read_all(p));
  release(sha);
  stdfs::remove(p);
  on_local_delete(key, sha);
  return true;
}

// Refuses when the source is not a regular file or anything already stands at the destination, so
// no rename ever overwrites.
bool World::local_rename(const std::string& from, const std::string& to, bool by_user) {
  const stdfs::path a = root_ / from, b = root_ / to;
  if (!is_regular(a) || exists_entry(b)) return false;
  stdfs::create_directories(b.parent_path());
  stdfs::rename(a, b);
  on_local_rename(from, to, by_user);
  return true;
}

// The user deletes `key` and saves an unrelated file `new_key` in the same folder, which gets the
// freed inode number (as ext4 hands it out at once; forced here where it does not happen by
// itself). The server file `key` stood for is remembered: it must never become the new file.
void World::inode_reuse(const std::string& key, const std::string& new_key, const std::string& spec,
                        const std::string& why) {
  // Does nothing when the old name is not a regular file or the new name is taken.
  const stdfs::path p = root_ / key, q = root_ / new_key;
  if (!is_regular(p) || exists_entry(q)) return;
  const uint64_t freed = testing::inode_of(p);
  // The server files the deleted name stood for: its row's, and the one at its path.
  std::set<std::string> ids;
  // Collected before local_delete runs, from both the index and the server, so each server file
  // the old name stood for is remembered.
  for (const auto& r : rows())
    if (r.local_path == key && r.file_id) ids.insert(*r.file_id);
  if (auto rp = remote_of(key))
    if (auto f = drive_->file_at(rp->first, rp->second)) ids.insert(f->id);
  local_delete(key);
  const std::string bytes = expand(spec);
  // Counted as a try either way; reused_ grows only when the new file really got the freed number.
  ++reuse_tries_;
  if (testing::create_reusing_inode(q, bytes, freed)) ++reused_;
  protect(bytes, why);
  on_local_write(new_key, false, core::sha256_hex(bytes));
  // remote_of(new_key) is dereferenced, so new_key must lie in one of the first user's spaces.
  for (const auto& id : ids) reuses_.push_back({id, remote_of(new_key)->second, core::sha256_hex(bytes), why});
}

// A colleague's upload: replacing an existing file keeps its id and folder and raises the version
// by one, and releases the content it replaced.
bool World::remote_write(const std::string& space, const std::string& path, const std::string& spec,
                         const std::string& why, std::string& error) {
  const std::string bytes = expand(spec);
  auto cur = drive_->file_at(space, path);
  fake::SeedFile f{space, path, bytes};
  if (cur) {
    release(cur->sha256);
    f.id = cur->id;
    f.folder_id = cur->folder_id;
    f.version = cur->version + 1;
  }
  auto put = drive_->put_file(f);
  if (!put.ok()) {
    error = put.error();
    return false;
  }
  protect(bytes, why);
  // Records which key the colleague wrote and whether it replaced a file, indexed by the new
  // digest.
  colleague_wrote_[core::sha256_hex(bytes)] = {key_of(space, path), cur.has_value()};
  on_colleague(space, path, put.value());
  // If the value put_file returned is watched in freed_, the watch takes the new digest.
  if (auto watched = freed_.find(put.value()); watched != freed_.end()) watched->second = core::sha256_hex(bytes);
  return true;
}

// ---- the engine

World::KillPoint World::KillPoint::parse(const std::string& text) {
  // "" gives no kill point, "complete" kills after an upload completion, "rename:3" sets
  // after_rename to 3, and "5" sets after_changes to 5; other text makes stol throw.
  KillPoint k;
  if (text.empty()) return k;
  if (text == "complete") {
    k.after_completion = true;
  } else if (text.rfind("rename:", 0) == 0) {
    k.after_rename = std::stol(text.substr(7));
  } else {
    k.after_changes = std::stol(text);
  }
  return k;
}

World::EngineRun World::engine(const std::vector<std::string>& action, const KillPoint& kill) {
  std::string ids;
  // Joins the first user's space ids: "sp1,sp2".
  for (const auto& s : spaces_) ids += (ids.empty() ? "" : ",") + s.id;
  return engine_as(token_, ids, action, kill);
}

World::EngineRun World::engine_as(const std::string& token, const std::string& space_ids,
                                  const std::vector<std::string>& action, const KillPoint& kill) {
  const long kill_after = kill.after_changes;
  std::vector<std::string> argv = {engine_executable(), "--data",  data_.string(), "--root",   root_.string(), "--api",
                                   drive_->base_url(),  "--token", token,          "--spaces", space_ids};
  // A kill option is passed only when its count is positive.
  if (kill_after > 0) {
    argv.push_back("--kill-after");
    argv.push_back(std::to_string(kill_after));
  }
  if (kill.after_rename > 0) {
    argv.push_back("--kill-after-rename");
    argv.push_back(std::to_string(kill.after_rename));
  }

  argv.insert(argv.end(), action.begin(), action.end());
  std::vector<char*> cargv;
  // The char pointers point into argv's strings, so argv must outlive the spawn.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  const stdfs::path out = logs_ / "engine.out", errp = logs_ / "engine.err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Each run truncates both logs, so they only ever hold the latest run's output.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  EngineRun run;
  // The lock covers the spawn and the setting of pid and flag, so the completion callback never
  // sees a pid without its kill flag.
  std::unique_lock<std::mutex> spawning(engine_mu_);
  const int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  engine_pid_ = rc == 0 ? pid : -1;
  kill_at_completion_ = rc == 0 && kill.after_completion;
  spawning.unlock();
  ++engine_runs_;
  if (rc != 0) {
    run.failure = "the engine could not be started: " + std::string(strerror(rc));
    return run;
  }
  int status = 0;
  // Retries the wait when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  {
    // Cleared before the results are read, so a late completion callback cannot kill a process id
    // that has since been reused.
    std::lock_guard<std::mutex> lock(engine_mu_);
    engine_pid_ = -1;
    kill_at_completion_ = false;
  }
  run.last_line = last_line(read_all(out));
  // A SIGKILL counts as a planned kill only when a kill point was asked for; any other signal or a
  // non-zero exit becomes a failure quoting the last 4000 bytes of stderr.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && kill.any()) {
    run.killed = true;
    ++kills_;
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string err = read_all(errp);
    run.failure = "the engine ended abnormally (status " + std::to_string(status) +
                  "): " + err.substr(err.size() > 4000 ? err.size() - 4000 : 0);
  }
  return run;
}

// The server is read by id before the run so check_server_deletes can compare it with what
// follows.
std::optional<Failure> World::cycle(const std::string& what, const KillPoint& kill, size_t index) {
  const auto before = server_by_id();
  EngineRun r = engine({what}, kill);
  // A request the engine gave up on after a delay still runs on the server: the colleague's next
  // change comes after it, as it would after a slow answer that was applied. The Drive API has no
  // conditional delete, so a delete applied after a newer version would be the server's own order.
  drive_->wait_for_delayed_requests(std::chrono::seconds(10));
  if (r.failure) return Failure{index, "engine", *r.failure};
  if (options_.verbose && !r.killed) std::fprintf(stderr, "    %s\n", r.last_line.c_str());
  // Checks run only after a run without failure, deletes first, then freed names, and lineage is
  // refreshed last.
  if (auto f = check_server_deletes(before, index)) return f;
  if (auto f = check_freed(index)) return f;
  refresh_lineage();
  return std::nullopt;
}

// ---- steps

std::optional<Failure> World::apply(const Step& step, size_t index) {
  const auto& a = step.args;
  const std::string why = step.op + " at step " + std::to_string(index);
  // Missing arguments read as one shared empty string rather than throwing.
  auto arg = [&](size_t i) -> const std::string& {
    static const std::string none;
    return i < a.size() ? a[i] : none;
  };
  auto kill_arg = [&](size_t i) { return KillPoint::parse(i < a.size() ? a[i] : std::string()); };
  std::string error;

  if (step.op == "local_write") {
    local_write(arg(0), arg(1), why);
  } else if (step.op == "local_delete") {
    local_delete(arg(0));
  } else if (step.op == "local_rename") {
    if (local_rename(arg(0), arg(1))) note_rename(arg(0), arg(1), why);
  } else if (step.op == "inode_reuse") {
    inode_reuse(arg(0), arg(1), arg(2), why);
  } else if (step.op == "refused_move") {
    return refused_move(arg(0), arg(1), arg(2), arg(3), arg(4), index);
  } else if (step.op == "empty_stray") {
    return empty_stray(arg(0), arg(1), arg(2), arg(3), arg(4) == "secret", index);
  } else if (step.op == "local_swap") {
    // Swapped through a temporary name; if the second rename fails the first is undone, so both
    // files keep their names.
    const std::string tmp = arg(0) + "~swap";
    for (Rename& r : renames_)
      if (r.to_key == arg(0) || r.to_key == arg(1)) r.met = "the user swapped it";
    if (local_rename(arg(0), tmp)) {
      if (!local_rename(arg(1), arg(0))) {
        local_rename(tmp, arg(0));
      } else {
        local_rename(tmp, arg(1));
      }
    }
  } else if (step.op == "remote_write") {
    if (!remote_write(arg(0), arg(1), arg(2), why, error)) return Failure{index, "engine", "seeding: " + error};
  } else if (step.op == "remote_delete") {
    // A server delete or move whose source is missing, or whose destination is taken, is silently
    // skipped.
    if (auto f = drive_->file_at(arg(0), arg(1))) colleague_remove(f->id);
  } else if (step.op == "remote_move") {
    auto f = drive_->file_at(arg(0), arg(1));
    if (f && !drive_->file_at(arg(0), arg(2))) colleague_move(f->id, arg(2));
  } else if (step.op == "remote_swap") {
    auto f = drive_->file_at(arg(0), arg(1));
    auto g = drive_->file_at(arg(0), arg(2));
    if (f && g) {
      // Three moves through a temporary path, since a move never lands on an occupied path.
      colleague_move(f->id, arg(1) + "~swap");
      colleague_move(g->id, arg(1));
      colleague_move(f->id, arg(2));
    }
  } else if (step.op == "delete_then_remote_edit") {
    const std::string key = key_of(arg(0), arg(1));
    // The server edit happens only if the server file exists and the local delete succeeded.
    if (drive_->file_at(arg(0), arg(1)) && local_delete(key)) {
      if (!remote_write(arg(0), arg(1), arg(2), why, error)) return Failure{index, "engine", "seeding: " + error};
    }
  } else if (step.op == "both_create") {
    const std::string key = key_of(arg(0), arg(1));
    const std::string moved = key_of(arg(0), arg(4));
    // Runs only on a fresh name: nothing local or remote at the path, and nothing at the name the
    // local file is moved to.
    if (!exists_entry(root_ / key) && !drive_->file_at(arg(0), arg(1)) && !exists_entry(root_ / moved)) {
      local_write(key, arg(2), why + " (local)");
      if (!remote_write(arg(0), arg(1), arg(3), why + " (remote)", error))
        return Failure{index, "engine", "seeding: " + error};
      // A pull between the two creations makes the engine meet the clash before the user moves his
      // copy aside and writes a new file in its place.
      if (auto f = cycle("pull", KillPoint{}, index)) return f;
      if (local_rename(key, moved)) local_write(key, arg(5), why + " (new)");
    }
  } else if (step.op == "move_onto_copy") {
    // The colleague moves a file and edits it there, while the user renamed his synchronised copy
    // the same way (the state a kill leaves between a pulled move's rename and its row, too).
    const std::string from = key_of(arg(0), arg(1)), to = key_of(arg(0), arg(2));
    auto f = drive_->file_at(arg(0), arg(1));
    // Only when the local copy still holds exactly the server's bytes, so the two renames really
    // are the same file.
    if (f && !drive_->file_at(arg(0), arg(2)) && is_regular(root_ / from) && !exists_entry(root_ / to) &&
        core::sha256_hex(read_all(root_ / from)) == f->sha256 && local_rename(from, to)) {
      colleague_move(f->id, arg(2));
      if (!remote_write(arg(0), arg(2), arg(3), why, error)) return Failure{index, "engine", "seeding: " + error};
    }
  } else if (step.op == "pull" || step.op == "push") {
    return cycle(step.op, kill_arg(0), index);
  } else if (step.op == "evict" || step.op == "pin" || step.op == "unpin" || step.op == "rehydrate") {
    const char* command = step.op == "evict"   ? "evict_file"
                          : step.op == "pin"   ? "pin_file"
                          : step.op == "unpin" ? "unpin_file"
                                               : "download_file";
    meet_renames_at(arg(0), "the user ran " + step.op + " on it");
    // The command body is {"localPath": key}; if encoding fails, "{}" is sent.
    auto body = json::dump_compact(json::Value{{"localPath", arg(0)}});
    EngineRun r = engine({"call", command, body.ok() ? body.value() : "{}"}, kill_arg(1));
    if (r.failure) return Failure{index, "engine", *r.failure};
    watch_freed();
    refresh_lineage();
  } else if (step.op == "fault") {
    // The third argument is the repeat count; stoi throws if it is missing or not a number.
    const fake::Fault fault = fault_of(arg(0), arg(1), std::stoi(arg(2)));
    // A refusal the server never meant (a 4xx other than 429) may end any rename waiting for it.
    if (fault.status && *fault.status >= 400 && *fault.status < 500 && *fault.status != 429) {
      hard_fault_ = true;
      for (Rename& r : renames_)
        if (r.met.empty()) r.met = "a refusal injected after it";
    }
    drive_->add_fault(fault);
    ++faults_;
  } else if (step.op == "account_switch") {
    return account_switch(arg(0), arg(1), arg(2) == "waiting", index);
  } else if (step.op == "same_rename") {
    return same_rename(arg(0), arg(1), arg(2), arg(3), arg(4), index);
  } else if (step.op == "copy_rename") {
    return copy_rename(arg(0), arg(1), arg(2),
                       std::vector<std::string>(a.begin() + std::min<size_t>(3, a.size()), a.end()), index);
  } else if (step.op == "rename_chain") {
    return rename_chain(arg(0), arg(1), arg(2), arg(3), arg(4), index);
  } else if (step.op == "folder_chain") {
    return folder_chain(arg(0), arg(1), arg(2), arg(3), index);
  } else if (step.op == "delete_waits") {
    return delete_waits(arg(0), arg(1), arg(2), index);
  } else if (step.op == "swap_edit") {
    return swap_edit(arg(0), arg(1), arg(2), arg(3), index);
  } else if (step.op == "freed_name") {
    return freed_name(arg(0), arg(1), arg(2), arg(3), index);
  } else if (step.op == "backup_save") {
    // "now" and "drop" are flags that may appear anywhere among the arguments.
    const bool now = std::find(a.begin(), a.end(), "now") != a.end();
    const bool drop = std::find(a.begin(), a.end(), "drop") != a.end();
    return backup_save(arg(0), arg(1), arg(2), arg(3), arg(4), arg(5), now, drop, index);
  } else if (step.op == "quiet") {
    return quiet(index);
  } else {
    return Failure{index, "engine", "unknown step " + step.op};
  }
  return std::nullopt;
}

}  // namespace norvane::model
