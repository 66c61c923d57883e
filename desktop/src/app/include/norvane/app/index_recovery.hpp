#pragma once
// Opening the local index at start-up, with recovery from a damaged database file.
//
// When SQLite reports the file as corrupt (primary code 11) or as not a database (26), the file
// and its "-wal" and "-shm" companions are moved aside under
// "<name>.corrupt-<UTC %Y%m%dT%H%M%SZ>-<32 hex>" (companions: the same plus "-wal" / "-shm") and
// a fresh index is created in its place. The companions are preserved as they were found: SQLite's
// failed open may delete them or check the log into the damaged file, so they are copied under
// the backup's names before the first open (the copies are dropped when no recovery follows).
// The program never deletes the preserved files. Any other failure, or a failure while no index
// file exists, is returned as it is.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "norvane/core/error.hpp"
#include "norvane/core/result.hpp"

namespace norvane::app {

struct IndexRecoveryOptions {
  // Opens and migrates the index at the path, then closes it. Empty: core::open_and_migrate.
  std::function<core::CoreStatus(const std::filesystem::path&)> open;
  // The recovery's id (32 lower-case hex digits). Empty: a random version-4 UUID without hyphens.
  std::function<std::optional<std::string>()> new_id;
};

// SQLITE_CORRUPT (11) and SQLITE_NOTADB (26), by primary code; nothing else.
bool is_recoverable_index_failure(const core::CoreError& e);

// "{file_name}.corrupt-{UTC %Y%m%dT%H%M%SZ}-{id}"
std::string corrupt_index_name(std::string_view file_name, int64_t unix_secs, std::string_view id);
// "{file_name}.recovery-failed-{id}"
std::string recovery_failed_index_name(std::string_view file_name, std::string_view id);

// Opens (creating and migrating when needed) the index at `index_path`, keeping no connection.
// On a recoverable failure moves the damaged file aside and creates a fresh one: an error
// record "SQLite initialization failed; preserving the index at {backup}: {failure}" and, once
// the fresh index opened, a warning record "A fresh local Drive index was created after SQLite
// recovery". A failed move is undone (companions in reverse order) and its operating-system
// error returned; a fresh index that does not open is set aside as "….recovery-failed-{id}"
// with its own companions, the damaged files go back to their names, and the reopen failure is
// returned.
Result<Unit, std::string> open_index_with_recovery(const std::filesystem::path& index_path,
                                                   const IndexRecoveryOptions& options = {});

}  // namespace norvane::app
