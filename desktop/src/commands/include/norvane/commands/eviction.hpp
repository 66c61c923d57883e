#pragma once
// The command that frees a synchronised file's local copy (the eviction itself: sync/eviction.hpp).
#include "norvane/commands/command_call.hpp"
#include "norvane/sync/eviction.hpp"

namespace norvane::commands {

// The answer of evict_file: {"local_path", "freed_bytes"}.
json::Value to_json(const sync::EvictResult& r);

// The command body: sync root and index first (their own texts), then sync::evict_local_file.
CommandResult evict_file(CommandCall& call);

}  // namespace norvane::commands
