#pragma once
// The per-user folders of the XDG base directory rule, resolved one way for the whole program.
//
// Each folder is its XDG variable when that holds an absolute path, else $HOME joined with the
// usual subfolder when HOME holds an absolute path. With neither the answer is an error: per-user
// files (the index, the session, logs, the page's storage) are never put in /tmp or any other
// folder other users can reach.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "norvane/core/env.hpp"
#include "norvane/core/result.hpp"

namespace norvane::core {

enum class UserDir {
  Data,     // XDG_DATA_HOME, else ~/.local/share
  Config,   // XDG_CONFIG_HOME, else ~/.config
  State,    // XDG_STATE_HOME, else ~/.local/state
  Cache,    // XDG_CACHE_HOME, else ~/.cache
  Runtime,  // XDG_RUNTIME_DIR, else the cache folder (per-user too, as GLib does)
};

// The folder, or the text "no per-user {what} folder: neither {VAR} nor HOME is set" (for the
// runtime folder: "neither XDG_RUNTIME_DIR, XDG_CACHE_HOME nor HOME is set").
Result<std::filesystem::path, std::string> user_dir(UserDir which, const EnvLookup& env = process_env());

// Makes `dir` fit to hold the program's own state, before anything in it is read or written.
// Another account that can write a parent (a shared $XDG_DATA_HOME, say) could make the folder
// first, or put a link in its place, and later swap the files the program trusts (the
// configuration that names the server its token goes to). So the folder is created when missing
// (0700, missing parents too), and then it must be a folder owned by the user; group and other
// permissions are taken away (a mode the user made stricter stays). A link in its place (a data
// folder kept on another disk) is followed only when it, and each link it leads through, is the
// user's own; the folder at its end is judged as above. Refusals are one French line that names
// `dir` as given:
//   "Dossier refusé : « {dir} » est un lien, pas un vrai dossier"   (another account's link, a loop)
//   "Dossier refusé : « {dir} » n'est pas un dossier"
//   "Dossier refusé : « {dir} » appartient à un autre utilisateur (uid {n})"
//   "Dossier refusé : « {dir} » reste accessible à d'autres utilisateurs ({system error})"
//   "Dossier inutilisable : « {dir} » : {system error}"
Result<Unit, std::string> ensure_own_dir(const std::filesystem::path& dir);

// Tests: the owner `ensure_own_dir` expects in place of the effective user (nullopt: the
// effective user again), so a folder of another account is simulated without a second account.
void set_expected_owner_for_tests(std::optional<uid_t> uid);

// Sets the expected owner for the lifetime of the object.
class ScopedExpectedOwnerForTests {
 public:
  explicit ScopedExpectedOwnerForTests(uid_t uid) { set_expected_owner_for_tests(uid); }
  ~ScopedExpectedOwnerForTests() { set_expected_owner_for_tests(std::nullopt); }
  ScopedExpectedOwnerForTests(const ScopedExpectedOwnerForTests&) = delete;
  ScopedExpectedOwnerForTests& operator=(const ScopedExpectedOwnerForTests&) = delete;
};

}  // namespace norvane::core
