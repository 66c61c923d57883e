#pragma once
// The guard every local write of the pull goes through before it happens: a remote move's new
// place and a download's target must lie inside the sync root, no folder between the root and the
// destination nor the destination itself may be a link, the destination's folder is created when
// missing, and once every link is resolved that folder must still lie inside the root.
//
// The guard narrows the window in which another program could slip a link in; the writers close
// the rest themselves (temporary files created exclusively without following links, confined
// joins for the paths they compute).
#include <filesystem>
#include <string>
#include <string_view>

#include "norvane/core/result.hpp"
#include "norvane/sync/fill_text.hpp"

namespace norvane::sync {

inline constexpr const char* kDestOutsideRootText = "destination hors du dossier de synchronisation";
inline constexpr const char* kDestPathInspectText = "inspection chemin impossible : {}";
inline constexpr const char* kDestLinkInPathText = "lien symbolique interdit dans le chemin : {}";
inline constexpr const char* kDestInspectText = "inspection destination impossible : {}";
inline constexpr const char* kDestIsLinkText = "destination symbolique interdite";
inline constexpr const char* kDestNoParentText = "destination sans parent";
inline constexpr const char* kDestMkdirText = "mkdir impossible : {}";
inline constexpr const char* kDestRootInvalidText = "racine sync invalide : {}";
inline constexpr const char* kDestParentInvalidText = "parent sync invalide : {}";
inline constexpr const char* kDestResolvedOutsideText = "destination résolue hors du dossier de synchronisation";

// `destination` is an absolute path built from the sync root and an index key. Success, or the
// French failure text (the caller reports it as its own). Folders created before a later step
// fails stay. A sync root given with trailing '/' is the same root.
Result<Unit, std::string> ensure_safe_destination(const std::filesystem::path& sync_root,
                                                  const std::filesystem::path& destination);

}  // namespace norvane::sync
