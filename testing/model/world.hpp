#pragma once
// The model test's world: a sync root with a folder beside it that nothing may touch, a data
// folder, the fake Drive server with the user's two spaces and another account's two, the engine
// run in a child process, and the oracle of contents that must not be lost. Internal to
// testing/model.
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_drive.hpp"
#include "model.hpp"
#include "norvane/core/index.hpp"

namespace norvane::model {

struct SpaceInfo {
  std::string id;
  std::string name;
  std::string folder;  // its slug: the folder under the sync root
};

// A file of the sync root as the user sees it.
struct LocalEntry {
  std::string key;
  std::string sha256;
  uint64_t size = 0;
};

// File helpers shared by the world's sources.
std::string read_all(const std::filesystem::path& p);
void write_all(const std::filesystem::path& p, const std::string& bytes);
bool is_regular(const std::filesystem::path& p);

class World {
 public:
  static std::unique_ptr<World> create(const Options& options, std::string& error);
  ~World();

  // Runs one step; a failure when the step itself went wrong (the engine crashed, the server
  // refused a seeding call) or, for `quiet`, when the two sides did not converge.
  std::optional<Failure> apply(const Step& step, size_t index);
  // The checks that hold after every step.
  std::optional<Failure> check(size_t index);

  // What the random walk chooses from.
  const std::vector<SpaceInfo>& spaces() const { return spaces_; }
  // The files the engine synchronises; with `every_name`, also those under names the scanner
  // leaves alone (".part" and the like), which the pull still brings down.
  std::vector<LocalEntry> local_files(bool every_name = false) const;
  std::vector<fake::RemoteFile> remote_files(const std::string& space_id) const;
  // The rows of the first account's spaces (the other account's are its own).
  std::vector<core::LocalFile> rows() const;
  bool builtin_blobs() const { return options_.builtin_blobs; }
  // What the walk went through: engine runs, kills, conflicts settled, faults added.
  std::string tally() const;

  // "tag|length" -> the bytes.
  static std::string expand(const std::string& content_spec);
  // The space and remote path of a key ("docs/a/f.txt" -> sp1, "/a/f.txt").
  std::optional<std::pair<std::string, std::string>> remote_of(const std::string& key) const;
  std::string key_of(const std::string& space_id, const std::string& path) const;

 private:
  explicit World(const Options& options) : options_(options) {}
  struct EngineRun {
    bool killed = false;
    std::optional<std::string> failure;  // an unexpected end (crash, non-zero exit)
    std::string last_line;
  };
  // Where a step's engine run is killed, from the step's KILL argument: "N" (the N-th file-system
  // change), "rename:N" (just after the N-th rename, before its row), "complete" (just after the
  // server completed an upload, before the engine learns of it), or nothing.
  struct KillPoint {
    long after_changes = 0;
    long after_rename = 0;
    bool after_completion = false;
    static KillPoint parse(const std::string& text);
    bool any() const { return after_changes > 0 || after_rename > 0 || after_completion; }
  };
  EngineRun engine(const std::vector<std::string>& action, const KillPoint& kill);
  // The same as another account: its token and its selection of spaces.
  EngineRun engine_as(const std::string& token, const std::string& space_ids, const std::vector<std::string>& action,
                      const KillPoint& kill);
  std::optional<Failure> account_switch(const std::string& edit_key, const std::string& edit_spec, bool waiting,
                                        size_t index);
  std::optional<Failure> other_account_cycle(const std::string& what, size_t index);
  std::string other_account_snapshot() const;
  // Bob's own space as his last cycles left it: his folder, his rows and queued operations, and
  // what the server holds there. The first account's cycles change none of it.
  struct OwnSpace {
    std::map<std::string, std::string> folder;  // key -> sha256, every name
    std::vector<core::LocalFile> rows;
    std::vector<core::QueuedOp> queued;  // their waits left out: a quiet point ends them all
    std::string server;
    bool operator==(const OwnSpace&) const = default;
  };
  OwnSpace own_space_snapshot() const;
  std::optional<Failure> own_space_kept(size_t index) const;
  std::vector<core::LocalFile> all_rows() const;
  // The queued operations whose payload names one of `space_ids`, in queue order.
  std::vector<core::QueuedOp> queued(const std::set<std::string>& space_ids) const;

  void protect(const std::string& content, const std::string& why);
  void release(const std::string& sha);
  void local_write(const std::string& key, const std::string& spec, const std::string& why);
  bool local_delete(const std::string& key);
  bool local_rename(const std::string& from, const std::string& to);
  void inode_reuse(const std::string& key, const std::string& new_key, const std::string& spec, const std::string& why);
  std::optional<Failure> refused_move(const std::string& space, const std::string& from, const std::string& to,
                                      const std::string& remote_spec, const std::string& edit_spec, size_t index);
  std::optional<Failure> empty_stray(const std::string& space, const std::string& empty_path,
                                     const std::string& stray_path, const std::string& settings_spec, bool secret,
                                     size_t index);
  // Sets when the queued operations of `kind` for `local_path` are next due; returns how many.
  int64_t set_next_attempt(const std::string& kind, const std::string& local_path, int64_t at) const;
  // The server answers the next request of `route` with `status` (once), counted as a fault.
  void fail_once(fake::Route route, int status);
  bool remote_write(const std::string& space, const std::string& path, const std::string& spec, const std::string& why,
                    std::string& error);
  std::optional<Failure> cycle(const std::string& what, const KillPoint& kill, size_t index);
  std::optional<Failure> quiet(size_t index);
  void settle_conflicts();
  std::string outside_snapshot() const;
  std::map<std::string, std::string> local_map(bool every_name) const;
  std::map<std::string, std::string> server_map() const;

  Options options_;
  std::filesystem::path work_, root_, data_, outside_, logs_;
  bool own_work_ = false;
  std::unique_ptr<fake::FakeDrive> drive_;
  std::string token_;
  std::vector<SpaceInfo> spaces_;
  // Another account on the same machine: its first space has the folder of the first space, its
  // second a folder of its own, which its cycles synchronise.
  std::string bob_token_;
  SpaceInfo bob_space_;
  SpaceInfo bob_own_;
  std::string bob_files_;  // what the server holds in Bob's first space: it never changes
  OwnSpace bob_own_after_;
  size_t switches_ = 0;
  // The switches during which operations of Ana's waited in the queue.
  size_t switches_waiting_ = 0;
  std::map<std::string, std::string> protected_;  // sha256 -> who wrote it, at which step
  std::string outside_before_;
  size_t engine_runs_ = 0;
  size_t kills_ = 0;
  size_t settled_ = 0;
  size_t faults_ = 0;
  // Unrelated files saved under a deleted file's inode number: the deleted file's server file must
  // never become the new one (its path, or its content).
  struct Reuse {
    std::string file_id;
    std::string new_path;
    std::string sha256;
    std::string why;
  };
  std::vector<Reuse> reuses_;
  size_t reuse_tries_ = 0;
  size_t reused_ = 0;
  // Files an application keeps in a dot-folder the index follows, which the index never tracked:
  // neither their path nor what the application wrote in them may ever reach the server.
  struct Stray {
    std::string space_id;
    std::string path;
    std::set<std::string> sha256;  // the contents the application wrote (the empty one left out)
    std::string why;
  };
  std::vector<Stray> strays_;
  // Server files whose synchronised local copy the user deleted, after the push that sends the
  // delete ran with no fault and no change of the colleague's: none of them is active again.
  struct Deleted {
    std::string file_id;
    std::string why;
  };
  std::vector<Deleted> deleted_;
  size_t refused_tries_ = 0;  // refused_move: the move met its 500 and waited
  size_t refused_ = 0;        // ... and was refused for good (409) after the edit
  size_t stray_runs_ = 0;     // empty_stray: the empty file deleted beside an empty stray
  size_t stray_secrets_ = 0;  // ... and the application then wrote into the stray
  // The engine now running, for a kill from the fake server's thread.
  std::mutex engine_mu_;
  pid_t engine_pid_ = -1;
  bool kill_at_completion_ = false;
};

}  // namespace norvane::model
