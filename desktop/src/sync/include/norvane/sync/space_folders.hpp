#pragma once
// The folder of each synchronised space under the sync root, and the rule that keeps two spaces
// out of one folder: a space whose folder equals another selected space's folder, lies inside it
// or holds it would mix the two spaces' files (the inner space's edits uploaded into the outer
// one, a shared file flipped by every pull), so such a space is not synchronised at all and says
// why. Both cycles apply the same rule to the spaces they take up.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::sync {

inline constexpr const char* kSpaceFolderOverlapText =
    "[{}] dossier local « {} » identique ou imbriqué avec celui de l'espace « {} » : espace non synchronisé";

// The space's folder: its slug made a relative path, else its id; none when neither gives a
// canonical relative path.
std::optional<std::string> canonical_space_folder(std::string_view slug, std::string_view id);

// For each folder, the index of the first other one that equals it, lies inside it or holds it
// (compared segment by segment); none when it stands alone. Absent folders take no part.
std::vector<std::optional<size_t>> overlapping_folders(const std::vector<std::optional<std::string>>& folders);

}  // namespace norvane::sync
