#pragma once
// The per-user folders of the XDG base directory rule, resolved one way for the whole program.
//
// Each folder is its XDG variable when that holds an absolute path, else $HOME joined with the
// usual subfolder when HOME holds an absolute path. With neither the answer is an error: per-user
// files (the index, the session, logs, the page's storage) are never put in /tmp or any other
// folder other users can reach.
#include <filesystem>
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

}  // namespace norvane::core
