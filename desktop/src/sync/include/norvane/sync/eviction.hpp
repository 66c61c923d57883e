#pragma once
// Freeing a synchronised file's local copy while its index row stays as a placeholder
// (pin_state evicted, remote identity and digest kept), so download_file or pin_file and the
// next pull can bring it back.
//
// The copy is removed only when its bytes are proven to be the synchronised version, and only
// after the row already says "evicted": a row that still claims a present copy while the file is
// gone would read as a local deletion to the next scan. Marking the row may wait for another
// writer of the index, so the copy is looked at again (inode, size, modification and change
// times) just before the removal; a copy that moved, or a failed removal, puts the row back.
// A sync root that is missing (an unmounted disk) is refused, never taken for deleted files.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "norvane/core/error.hpp"
#include "norvane/core/hashing.hpp"
#include "norvane/core/index.hpp"
#include "norvane/core/result.hpp"

namespace norvane::sync {

// Why an eviction is refused; the names are shown to the user as they stand.
enum class EvictRefusal { Pinned, LocalChangesPending, NeverUploaded, AlreadyEvicted };
std::string_view to_text(EvictRefusal r);  // "Pinned", "LocalChangesPending", …

// The first refusal that applies to a row, in the order: pinned, already evicted, local changes
// not yet uploaded (pending_upload, uploading, conflict), never uploaded (no file id).
std::optional<EvictRefusal> evict_refusal(const core::LocalFile& row);

enum class EvictErrorKind { Refused, UnknownFile, ContentMismatch, RootMissing, Engine };

struct EvictError {
  EvictErrorKind kind;
  EvictRefusal refusal = EvictRefusal::Pinned;  // Refused
  std::string local_path;                       // UnknownFile
  std::optional<core::CoreError> engine;        // Engine
  std::string root;                             // RootMissing

  static EvictError refused(EvictRefusal r) { return {EvictErrorKind::Refused, r, {}, std::nullopt}; }
  static EvictError unknown_file(std::string_view p) {
    return {EvictErrorKind::UnknownFile, EvictRefusal::Pinned, std::string(p), std::nullopt};
  }
  static EvictError content_mismatch() {
    return {EvictErrorKind::ContentMismatch, EvictRefusal::Pinned, {}, std::nullopt};
  }
  static EvictError root_missing(const std::filesystem::path& root) {
    return {EvictErrorKind::RootMissing, EvictRefusal::Pinned, {}, std::nullopt, root.string()};
  }
  static EvictError engine_error(core::CoreError e) {
    return {EvictErrorKind::Engine, EvictRefusal::Pinned, {}, std::move(e)};
  }

  // "Libération refusée : {refusal}", "fichier inconnu de l'index : {path}",
  // "le contenu sur disque ne correspond pas à la version synchronisée (modification non détectée ?)",
  // "Le dossier local n'existe pas : {root}", "erreur moteur : {CoreError text}".
  std::string text() const;
};

// What an eviction freed.
struct EvictResult {
  std::string local_path;   // the argument as given
  int64_t freed_bytes = 0;  // bytes of the removed copy as counted while hashing; 0 when none was there
};

// The eviction itself on an open index, for the file `local_path` under `sync_root`. The copy is
// read through `hasher` (tests count or fail its reads).
Result<EvictResult, EvictError> evict_local_file(core::Connection& conn, const std::filesystem::path& sync_root,
                                                 std::string_view local_path,
                                                 const core::FileHasher& hasher = core::default_file_hasher());

}  // namespace norvane::sync
