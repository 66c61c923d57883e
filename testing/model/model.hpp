#pragma once
// The randomized model test of the whole synchronisation engine: a user editing the sync root, a
// colleague editing the same spaces on the fake Drive server (blobs in azurite or in the server's
// own store), faults of every kind the fake server offers, and the engine (scanner, queue, pull,
// downloads, eviction and pins through the program's commands) run step by step in a child
// process that is killed with SIGKILL at chosen points and started again.
//
// After every step:
//   - every content the user or the colleague ever wrote, and that its owner did not delete or
//     overwrite while looking at it, is still on the disk (anywhere under the sync root) or on the
//     server (any file of the spaces);
//   - nothing outside the sync root changed (a folder beside it, and a link to it inside a space);
//   - no file an application keeps untracked in a dot-folder the index follows reaches the server
//     (its path or what was written in it), and a server file whose synchronised copy the user
//     deleted, with nothing else in the way, never comes back as an active file;
//   - no edit the colleague made to a server file is lost without a conflict: it stays on the
//     server or on the disk, unless the user replaced or deleted a file he knew held it (a backup
//     his tool replaces, or that he deletes, held only what his save put there, or what the
//     colleague wrote into that backup's own server file);
//   - the fake server saw no breach of its contract;
//   - no two rows of the index hold one server id, but while a download waits for its retry a
//     row waiting for the server's content may share it with a kept-aside conflict (checked
//     strictly at quiet points);
//   - a freed file's server content changes only by the colleague (checked after every engine
//     cycle too), until the file is asked back or pinned; a file whose copy the user deleted
//     before its name was freed is not freed (his delete stands).
// After every engine cycle: no server file is deleted while its content, or the last edit the
// user made to it here, is on no other server file, unless the user deleted that file here (and
// its content is what he deleted) or the colleague deleted it. Which server file a local file
// continues is proven by a row at rest with the same content on both sides, and followed through
// the user's renames.
// A save keeping a backup leaves the server file at its name, holding the last save unless the
// colleague's edit stands against it (checked after the step, once its contents are checked).
// At quiet points (every so often and at the end) the user settles the conflicts by moving the
// kept copy aside, faults stop, waiting retries come due, and cycles run until nothing moves: then
// the disk and the server hold the same files with the same contents (evicted files excepted).
// After the quiet point's first rounds, before the conflicts are settled, no two rows hold one
// server id and no file under the spaces' folders bears a name the user or the colleague never
// gave one (a parked ".nv-move" copy, a temporary of the engine's); nor does any at its end.
// There, each rename the user made since the last quiet point that nothing met (the colleague's
// change of that file or of either name, a 4xx refusal injected, the user's own later delete,
// swap or command on it) ended as the same server file at the new name and nothing at the old one
// (unless the user put a file there since).
//
// Each executed step is recorded in concrete form (paths, contents, fault, kill point), so a
// failing seed is replayed exactly and shrunk to a minimal list of steps.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "norvane/core/json.hpp"

namespace norvane::model {

// One step in concrete form. `op` is one of:
//   local_write KEY CONTENT        create or overwrite a file under the sync root
//   local_delete KEY               local_rename FROM TO          local_swap A B
//   inode_reuse KEY NEW CONTENT    the user deletes KEY and saves an unrelated file NEW (in the same
//                                  folder) that gets KEY's freed inode number; the server file that
//                                  KEY was must never become NEW (checked after every step)
//   refused_move SPACE FROM TO REMOTE EDIT   the user renames the synchronised FROM to TO while
//                                  the colleague creates TO (REMOTE); the push's move meets a 500
//                                  and waits; the user edits TO (EDIT); a push with the move not
//                                  due, one with it due (the server refuses it: 409), a pull
//   empty_stray SPACE EMPTY STRAY SETTINGS [secret]   the colleague keeps SETTINGS in STRAY's
//                                  dot-folder and creates the empty file EMPTY; after a pull an
//                                  application keeps its own empty file STRAY, the user deletes
//                                  EMPTY, a push; with `secret` the application writes into STRAY,
//                                  a push. STRAY never reaches the server, EMPTY's server file is
//                                  deleted (checked after every step)
//   remote_write SPACE PATH CONTENT   remote_delete SPACE PATH   remote_move SPACE FROM TO
//   remote_swap SPACE A B
//   delete_then_remote_edit SPACE PATH CONTENT    (a local delete over an unseen remote edit)
//   both_create SPACE PATH LOCAL REMOTE MOVED_TO NEW   (both sides create one path; after a pull the
//                                                  user moves his file away and writes a new one)
//   move_onto_copy SPACE FROM TO CONTENT   the colleague moves FROM to TO and edits it there, while
//                                  the user renamed his synchronised copy the same way
//   pull [KILL]   push [KILL]      a cycle; KILL: SIGKILL at that file-system change, "rename:N"
//                                  just after the N-th rename, "complete" just after the server
//                                  completed an upload
//   evict KEY [KILL]   pin KEY   unpin KEY   rehydrate KEY        the program's commands
//   account_switch [KEY CONTENT [waiting]]   another account signs in on the same sync root and
//                                  selects its two spaces: one whose folder is the first space's,
//                                  one with a folder of its own; the user edits KEY; that account's
//                                  pull and push run; then the first signs in again. With
//                                  `waiting`, the edit goes up before the switch and meets a 503,
//                                  so it waits in the queue while the other account's push runs
//                                  the queue
//   same_rename SPACE FROM TO EDIT FIRST   the user renames the synchronised FROM to TO (with a
//                                  non-empty EDIT, then writes it in place), the colleague moves
//                                  the same server file to TO; the cycle FIRST (pull or push), then
//                                  the other
//   copy_rename SPACE FROM TO COPY...   the user copies the synchronised FROM to each COPY and
//                                  renames FROM to TO; a push
//   rename_chain SPACE A B C REMOTE   the user renames the synchronised B to C, then the
//                                  synchronised A to B; with a non-empty REMOTE the colleague
//                                  writes it into B's server file; a push
//   folder_chain SPACE OLD AWAY NEW   the folder OLD renamed to AWAY, then the folder NEW to OLD;
//                                  a push
//   delete_waits SPACE PATH NEW    the user deletes the synchronised PATH; a push whose delete
//                                  meets a 503 at its version check (it waits); the user saves a
//                                  new file NEW there; a push with the delete not due, one with it
//                                  due
//   swap_edit SPACE A B EDIT       the user edits the synchronised B; the colleague swaps A and B
//   freed_name SPACE PATH HOW WHAT   PATH freed (evicted now when synchronised), then a file comes
//                                  to its name: HOW save (content WHAT), editor (WHAT written to a
//                                  temporary, renamed to the name), copy (of the file at the path
//                                  WHAT), rename (the file at the path WHAT renamed to the name)
//   backup_save SPACE PATH SUFFIX REMOTE EDIT AGAIN [now] [drop]   with a non-empty REMOTE the
//                                  colleague edits PATH's server file; the user saves the
//                                  synchronised PATH with a tool that keeps a backup: PATH renamed
//                                  to PATH+SUFFIX (".bak", "~"; over the last backup), EDIT written
//                                  at PATH; a push and a pull. With a non-empty AGAIN a second
//                                  such save (`now`: before those cycles, else after them, with a
//                                  push and a pull); with `drop` the user deletes the backup, a push
//                                  and a pull
//   fault ROUTE KIND TIMES         the next TIMES requests of ROUTE fail that way
//   quiet                          settle, converge and compare
// CONTENT is "tag|length": the tag followed by filler up to the length.
struct Step {
  std::string op;
  std::vector<std::string> args;
  json::Value to_json() const;
  static std::optional<Step> from_json(const json::Value& v);
  std::string text() const;
};

struct Options {
  uint64_t seed = 1;
  int steps = 200;
  bool builtin_blobs = false;  // the server's own blob store (which takes faults) instead of azurite
  int quiet_every = 50;
  int minimize_seconds = 300;
  bool verbose = false;
  std::filesystem::path work;  // empty: a fresh folder under the temporary folder
};

struct Failure {
  size_t step = 0;  // index of the step after which the check failed
  // "lost content", "outside changed", "not converged", "contract", "engine", "identity transfer",
  // "stray sent", "delete lost", "other account", "server delete", "rename lost", "engine name",
  // "shared id", "freed changed", "edit lost", "save identity"
  std::string kind;
  std::string detail;
};

struct RunResult {
  std::vector<Step> steps;  // what was executed
  std::optional<Failure> failure;
  std::string tally;  // what the run went through
};

// A seeded random walk of `options.steps` steps.
RunResult run_random(const Options& options);
// The given steps, in order, with the same checks.
RunResult run_steps(const Options& options, const std::vector<Step>& steps);
// A shorter list of steps that fails the same way (same kind), found within the time budget.
std::vector<Step> minimize(const Options& options, const std::vector<Step>& steps, const Failure& failure);

json::Value steps_to_json(const std::vector<Step>& steps);
std::optional<std::vector<Step>> steps_from_json(std::string_view text);

// Path of the engine executable (set at build time, or NORVANE_MODEL_ENGINE).
std::string engine_executable();

}  // namespace norvane::model
