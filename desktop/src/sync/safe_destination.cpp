#include "norvane/sync/safe_destination.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "norvane/core/error.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/core/unique_fd.hpp"

namespace norvane::sync {

namespace stdfs = std::filesystem;
namespace corefs = core::fs;

namespace {

// The components of a path, without the empty one a trailing '/' leaves, so "/data/sync/" and
// "/data/sync" are the same root.
std::vector<stdfs::path> components(const stdfs::path& p) {
  std::vector<stdfs::path> out;
  for (const auto& c : p)
    if (!c.empty()) out.push_back(c);
  return out;
}

bool starts_with(const std::vector<stdfs::path>& whole, const std::vector<stdfs::path>& prefix) {
  if (prefix.size() > whole.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (whole[i] != prefix[i]) return false;
  return true;
}

enum class EntryKind { Missing, Link, Other };

// lstat: the entry itself, never what a link points at. A dangling link is still a link, so a
// link placed on the way is refused whether or not its target exists yet.
Result<EntryKind, int> entry_kind(const stdfs::path& p) {
  if (int e = corefs::injected_fault(corefs::FsOp::Stat, p)) {
    if (corefs::is_not_found_errno(e)) return EntryKind::Missing;
    return err(e);
  }
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    int e = errno;
    if (corefs::is_not_found_errno(e)) return EntryKind::Missing;
    return err(e);
  }
  return S_ISLNK(st.st_mode) ? EntryKind::Link : EntryKind::Other;
}

// Creates the missing folders `rel` names under `root`, one at a time relative to an open handle
// of the folder above, never following a link: a link slipped in after the inspection cannot
// redirect a creation outside the root. The root itself must exist: a sync root that vanished
// (an unmounted disk) is not silently recreated and filled. Answers the errno of the failure.
Result<Unit, int> create_folders(const stdfs::path& root, const std::vector<stdfs::path>& rel) {
  core::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return err(errno);
  stdfs::path so_far = root;
  for (const auto& c : rel) {
    so_far /= c;
    if (int e = corefs::injected_fault(corefs::FsOp::Mkdir, so_far)) return err(e);
    if (::mkdirat(dir.get(), c.c_str(), 0777) != 0 && errno != EEXIST) return err(errno);
    core::UniqueFd next(::openat(dir.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      // ELOOP: a link appeared since the inspection; ENOTDIR: a file stands where a folder must.
      return err(errno == ELOOP ? ENOTDIR : errno);
    }
    dir = std::move(next);
  }
  return Unit{};
}

Result<stdfs::path, int> canonical_path(const stdfs::path& p) {
  if (int e = corefs::injected_fault(corefs::FsOp::Stat, p)) return err(e);
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return err(errno);
  return stdfs::path(buf);
}

}  // namespace

Result<Unit, std::string> ensure_safe_destination(const stdfs::path& sync_root, const stdfs::path& destination) {
  using core::os_error_text;
  const auto root_parts = components(sync_root);
  const auto dest_parts = components(destination);

  // Inside the root, compared component by component (so "/sync-other" is not under "/sync").
  if (!starts_with(dest_parts, root_parts)) return err(std::string(kDestOutsideRootText));
  const std::vector<stdfs::path> rel(dest_parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()),
                                     dest_parts.end());
  std::vector<stdfs::path> rel_parent = rel;
  if (!rel_parent.empty()) rel_parent.pop_back();

  // Every folder between the root and the destination (the root itself is the user's choice,
  // a link included).
  stdfs::path so_far = sync_root;
  for (const auto& c : rel_parent) {
    so_far /= c;
    auto kind = entry_kind(so_far);
    if (!kind.ok()) return err(fill_text(kDestPathInspectText, {os_error_text(kind.error())}));
    if (kind.value() == EntryKind::Link) return err(fill_text(kDestLinkInPathText, {so_far.string()}));
  }

  // The destination itself.
  auto dest_kind = entry_kind(destination);
  if (!dest_kind.ok()) return err(fill_text(kDestInspectText, {os_error_text(dest_kind.error())}));
  if (dest_kind.value() == EntryKind::Link) return err(std::string(kDestIsLinkText));

  if (!destination.has_parent_path() || destination.parent_path() == destination)
    return err(std::string(kDestNoParentText));
  const stdfs::path parent = destination.parent_path();

  // Missing folders between the root and the destination.
  if (auto made = create_folders(sync_root, rel_parent); !made.ok())
    return err(fill_text(kDestMkdirText, {os_error_text(made.error())}));

  // With every link resolved, the folder that receives the file must still be under the
  // root (the root's own canonical form is the reference, so a root that is a link works).
  auto canon_root = canonical_path(sync_root);
  if (!canon_root.ok()) return err(fill_text(kDestRootInvalidText, {os_error_text(canon_root.error())}));
  auto canon_parent = canonical_path(parent);
  if (!canon_parent.ok()) return err(fill_text(kDestParentInvalidText, {os_error_text(canon_parent.error())}));
  if (!starts_with(components(canon_parent.value()), components(canon_root.value())))
    return err(std::string(kDestResolvedOutsideText));
  return Unit{};
}

}  // namespace norvane::sync
