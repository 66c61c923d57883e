// Which space a space folder speaks for: a row only ever stands for its own space, so the rows
// another space left under the same folder either keep the folder theirs or, once their folders
// are gone from the disk, are forgotten.
#include <set>
#include <string>

#include "norvane/core/paths.hpp"
#include "norvane/core/scanner.hpp"
#include "norvane/core/utf8.hpp"
#include "scanner_internal.hpp"

namespace norvane::core {

namespace {

// The key of the folder that holds a row's file.
std::string parent_key(const std::string& key) {
  const size_t slash = key.rfind('/');
  return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

CoreError folder_of_another_space(const std::filesystem::path& sync_root, std::string_view folder) {
  std::string text(kFolderOfAnotherSpaceText);
  text.replace(text.find("{}"), 2, scan_detail::display(local_abs_path(sync_root, folder)));
  return CoreError::invalid_config(std::move(text));
}

}  // namespace

CoreStatus claim_space_folder(Connection& conn, const std::filesystem::path& sync_root, std::string_view folder,
                              std::string_view space_id) {
  if (folder.empty() || !is_valid_utf8(folder) || !is_canonical_rel_path(folder))
    return err(CoreError::invalid_config("dossier d'espace invalide: " + lossy_utf8(folder)));
  const std::string prefix = std::string(folder) + "/";
  NV_TRY(std::vector<LocalFile> others, other_spaces_local_files_under(conn, prefix, space_id));
  if (others.empty()) return Unit{};

  // A row holds its place while the folder of its file is there, file or no file (an evicted
  // placeholder has none, a file deleted but not yet deleted on the server neither). Only "not
  // found" counts as gone: a place that cannot be examined keeps the folder the other space's.
  std::set<std::string> folders;
  for (const LocalFile& r : others) folders.insert(parent_key(r.local_path));
  for (const std::string& f : folders) {
    auto there = f.empty() ? CoreResult<bool>(true) : scan_detail::entry_exists(sync_root, f);
    if (!there.ok() || there.value()) return err(folder_of_another_space(sync_root, folder));
  }

  NV_TRY(WriteTransaction tx, WriteTransaction::begin(conn, "claim_space_folder"));
  for (const LocalFile& r : others) {
    // Read again under the write lock: only the row that was judged goes.
    NV_TRY(std::optional<LocalFile> now, get_local_file(conn, r.local_path));
    if (!now || now->space_id != r.space_id) continue;
    NV_TRY(int64_t ops, delete_queue_ops_for_path(conn, r.local_path));
    (void)ops;
    NV_TRY(bool removed, delete_local_file(conn, r.local_path));
    (void)removed;
  }
  return tx.commit();
}

}  // namespace norvane::core
