#pragma once
// The model test's world: a sync root with a folder beside it that nothing may touch, a data
// folder, the fake Drive server with the user's two spaces and another account's two, the engine
// run in a child process, and the oracle of contents that must not be lost. Internal to
// testing/model.
#include <sys/stat.h>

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

// Whether anything (a file, a folder, a link, itself) is at `p`.
inline bool exists_entry(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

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
  // `by_user` false: the model's own settling of a conflict, which no rename expectation follows.
  bool local_rename(const std::string& from, const std::string& to, bool by_user = true);
  void inode_reuse(const std::string& key, const std::string& new_key, const std::string& spec, const std::string& why);
  std::optional<Failure> refused_move(const std::string& space, const std::string& from, const std::string& to,
                                      const std::string& remote_spec, const std::string& edit_spec, size_t index);
  std::optional<Failure> empty_stray(const std::string& space, const std::string& empty_path,
                                     const std::string& stray_path, const std::string& settings_spec, bool secret,
                                     size_t index);
  // The chained actions of names (world_names.cpp).
  std::optional<Failure> same_rename(const std::string& space, const std::string& from, const std::string& to,
                                     const std::string& edit_spec, const std::string& first, size_t index);
  std::optional<Failure> copy_rename(const std::string& space, const std::string& from, const std::string& to,
                                     const std::vector<std::string>& copies, size_t index);
  std::optional<Failure> rename_chain(const std::string& space, const std::string& a, const std::string& b,
                                      const std::string& c, const std::string& remote_spec, size_t index);
  std::optional<Failure> folder_chain(const std::string& space, const std::string& old_folder, const std::string& away,
                                      const std::string& new_folder, size_t index);
  std::optional<Failure> delete_waits(const std::string& space, const std::string& path, const std::string& new_spec,
                                      size_t index);
  std::optional<Failure> swap_edit(const std::string& space, const std::string& a, const std::string& b,
                                   const std::string& edit_spec, size_t index);
  std::optional<Failure> freed_name(const std::string& space, const std::string& path, const std::string& how,
                                    const std::string& what, size_t index);
  std::optional<Failure> backup_save(const std::string& space, const std::string& path, const std::string& suffix,
                                     const std::string& remote_spec, const std::string& edit_spec,
                                     const std::string& again_spec, bool again_now, bool drop, size_t index);
  // One save of a tool that keeps a backup: the file at KEY renamed to BACKUP (over the last
  // backup), a new file written at KEY.
  bool save_keeping_backup(const std::string& key, const std::string& backup, const std::string& spec,
                           const std::string& why);
  // Whether the user knew what the backup BACKUP held when his tool replaced it or he deleted it:
  // what he himself put there (his tool's save among others), or what the colleague wrote into the
  // backup's own server file.
  bool backup_known(const std::string& backup, const std::string& sha) const;
  // The server file at `path` when it is synchronised here: the same content on both sides, its
  // row at rest at the matching key.
  std::optional<fake::RemoteFile> synchronised(const std::string& space, const std::string& path) const;
  bool rename_folder(const std::string& from, const std::string& to);
  std::string names_tally() const;

  // The oracle of names and server files (world_checks.cpp).
  std::map<std::string, fake::RemoteFile> server_by_id() const;
  void refresh_lineage();
  void on_local_write(const std::string& key, bool existed, const std::string& sha);
  void on_local_delete(const std::string& key, const std::string& sha);
  void on_local_rename(const std::string& from, const std::string& to, bool by_user);
  void note_rename(const std::string& from, const std::string& to, const std::string& why);
  void meet_renames_at(const std::string& key, const std::string& why);
  void on_colleague(const std::string& space, const std::string& path, const std::string& id);
  bool colleague_move(const std::string& id, const std::string& path);
  bool colleague_remove(const std::string& id);
  void clear_faults();
  void watch_freed();
  std::optional<Failure> check_server_deletes(const std::map<std::string, fake::RemoteFile>& before, size_t index);
  std::optional<Failure> check_freed(size_t index) const;
  std::optional<Failure> check_shared_ids(size_t index, bool settled) const;
  std::optional<Failure> check_engine_names(size_t index) const;
  std::optional<Failure> check_renames(size_t index);
  std::optional<Failure> check_save_kept(size_t index);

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
  // What the colleague wrote (sha256 -> the key of the server file he wrote it into, followed
  // through his moves), and whether it was an edit of a server file that was already there.
  struct ColleagueWrite {
    std::string key;
    bool edit = false;
  };
  std::map<std::string, ColleagueWrite> colleague_wrote_;
  // What the user himself last put at a name (a save, a rename, a swap, his tool's backup): key ->
  // that content. Replacing it there later, he knows what goes.
  std::map<std::string, std::string> placed_;
  // The server file a save keeping a backup left at its name, judged after the step: at the same
  // place, holding the last save (`sha256`), or whatever it holds when the colleague's edit
  // stands against the save (`sha256` empty).
  struct SaveKept {
    std::string file_id;
    std::string space_id;
    std::string path;
    std::string sha256;
    std::string why;
  };
  std::optional<SaveKept> save_kept_;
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
  // Which server file each of the user's files continues (key -> file id): proven by a row at rest
  // with the same content on both sides, followed through the user's renames, ended by his delete.
  std::map<std::string, std::string> lineage_;
  std::map<std::string, std::string> edit_of_;       // file id -> the last content the user wrote into it here
  std::map<std::string, std::string> user_deleted_;  // file id -> the content of it the user deleted here
  std::set<std::string> colleague_removed_;          // server files the colleague deleted
  // A rename the user made of a file at its server file's current version and place; judged at the
  // next quiet point unless something met it (`met` says what).
  struct Rename {
    std::string file_id;
    std::string space_id;
    std::string from_key;
    std::string to_key;
    std::string why;
    bool old_reused = false;  // the user put another file at the old name since
    std::string met;
  };
  std::vector<Rename> renames_;
  bool hard_fault_ = false;  // a 4xx refusal injected since the faults were last cleared
  std::map<std::string, std::string>
      freed_;                        // freed server file id -> its content when freed (or the colleague's since)
  std::set<std::string> names_had_;  // every key the user or the colleague gave a file
  size_t renames_checked_ = 0;
  size_t same_renames_ = 0, copy_renames_ = 0, chains_ = 0, folder_chains_ = 0;
  size_t delete_waits_ = 0, delete_waited_ = 0, swap_edits_ = 0, freed_names_ = 0;
  size_t backup_saves_ = 0, backup_saves_met_ = 0;
  // The engine now running, for a kill from the fake server's thread.
  std::mutex engine_mu_;
  pid_t engine_pid_ = -1;
  bool kill_at_completion_ = false;
};

}  // namespace norvane::model
