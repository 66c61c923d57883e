#include "norvane/sync/space_folders.hpp"

#include "norvane/core/paths.hpp"

namespace norvane::sync {

std::optional<std::string> canonical_space_folder(std::string_view slug, std::string_view id) {
  std::string folder = core::trimmed_rel_path(slug, id);
  // trimmed_rel_path hands the id back unchanged when nothing canonical can be made of it: an id
  // like ".." must never name a folder.
  if (!core::is_canonical_rel_path(folder)) return std::nullopt;
  return folder;
}

namespace {

// `inner` equals `outer` or lies below it.
bool within(std::string_view inner, std::string_view outer) {
  if (!inner.starts_with(outer)) return false;
  return inner.size() == outer.size() || inner[outer.size()] == '/';
}

}  // namespace

std::vector<std::optional<size_t>> overlapping_folders(const std::vector<std::optional<std::string>>& folders) {
  std::vector<std::optional<size_t>> out(folders.size());
  for (size_t i = 0; i < folders.size(); ++i) {
    if (!folders[i]) continue;
    for (size_t j = 0; j < folders.size(); ++j) {
      if (j == i || !folders[j]) continue;
      if (within(*folders[i], *folders[j]) || within(*folders[j], *folders[i])) {
        out[i] = j;
        break;
      }
    }
  }
  return out;
}

}  // namespace norvane::sync
