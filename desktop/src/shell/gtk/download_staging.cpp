#include "download_staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "downloads.hpp"
#include "norvane/core/error.hpp"
#include "norvane/core/random.hpp"
#include "norvane/shell/logging.hpp"

namespace norvane::shell::gtk {

namespace {

constexpr const char* kPrivatePrefix = ".norvane-download-";

std::string failure(const std::string& what, int e) { return what + ": " + core::os_error_text(e); }

// Moves `from` (in `from_dir`) to `to` (in `to_dir`) unless something is at `to`: 0, or the errno.
// Where the file system has no RENAME_NOREPLACE, a hard link (which never replaces either) and the
// removal of the old name do the same.
int move_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) return errno;
  ::unlinkat(from_dir, from.c_str(), 0);
  return 0;
}

// Whether `name` is one this program gives a private folder: the prefix and a random UUID as
// random_uuid_v4 writes it (lower-case hexadecimal, 8-4-4-4-12).
bool private_folder_name(std::string_view name) {
  const std::string_view prefix = kPrivatePrefix;
  if (name.size() != prefix.size() + 36 || name.substr(0, prefix.size()) != prefix) return false;
  const std::string_view id = name.substr(prefix.size());
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::vector<std::string> entries_of(int dir_fd) {
  std::vector<std::string> names;
  if (DIR* dir = ::fdopendir(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0))) {
    while (const dirent* entry = ::readdir(dir)) {
      std::string entry_name = entry->d_name;
      if (entry_name != "." && entry_name != "..") names.push_back(std::move(entry_name));
    }
    ::closedir(dir);
  }
  return names;
}

// Unlinks every entry of the private folder open as `fd`: the engine's files, and a link as the
// link itself. A folder inside is no engine's and stays (and with it the private folder).
void empty_private_folder(int fd) {
  for (const std::string& entry_name : entries_of(fd)) ::unlinkat(fd, entry_name.c_str(), 0);
}

bool same_folder(int folder_fd, const std::string& name, const struct stat& known) {
  struct stat st {};
  return ::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
         st.st_dev == known.st_dev && st.st_ino == known.st_ino;
}

// Opens the download folder `folder` (a link the user's own is followed) when it may take
// downloads (download_folder_refusal).
Result<core::UniqueFd, std::string> open_download_folder(const std::filesystem::path& folder) {
  const std::string where = "the download folder " + folder.string();
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return err(failure(where, errno));
  if (S_ISLNK(st.st_mode) && st.st_uid != ::geteuid())
    return err(where + " is a link of another user (uid " + std::to_string(st.st_uid) + ")");
  core::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return err(failure(where, errno));
  if (::fstat(fd.get(), &st) != 0) return err(failure(where, errno));
  if (auto refusal = download_folder_refusal(st, ::geteuid(), ::getegid())) return err(where + ": " + *refusal);
  return fd;
}

// Removes the private folders that downloads of a program ended meanwhile (killed, crashed, the
// machine stopped) left in the download folder open as `folder_fd`, with the partial files in
// them. Only a real folder (no link) of a private folder's name, the user's own, that no running
// download holds locked, and only what is in it; nothing is followed on the way.
void remove_abandoned(int folder_fd, const std::filesystem::path& folder) {
  for (const std::string& name : entries_of(folder_fd)) {
    if (!private_folder_name(name)) continue;
    struct stat st {};
    if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    core::UniqueFd fd(::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (!fd || ::fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino ||
        opened.st_uid != ::geteuid())
      continue;
    // A download under way, of this program or of another one running, holds its folder locked.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    empty_private_folder(fd.get());
    if (!same_folder(folder_fd, name, st)) continue;
    if (::unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR) != 0) {
      shell::log_warn(failure("cannot remove " + name + ", left in " + folder.string() + " by a download", errno));
      continue;
    }
    shell::log_info("removed " + name + ", left in " + folder.string() + " by a download that never ended");
  }
}

}  // namespace

void remove_abandoned_downloads(const std::filesystem::path& folder) {
  auto fd = open_download_folder(folder);
  if (!fd.ok()) {
    shell::log_warn("no download can be saved: " + fd.error());
    return;
  }
  remove_abandoned(fd.value().get(), folder);
}

std::filesystem::path download_folder() {
  std::error_code ec;
  if (const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
    std::filesystem::path dir(xdg);
    if (dir.is_absolute() && std::filesystem::is_directory(dir, ec)) return dir;
  }
  return std::filesystem::path(g_get_home_dir());
}

std::optional<std::string> download_folder_refusal(const struct stat& st, uid_t uid, gid_t gid) {
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  if (st.st_uid != uid) return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  const bool others_write = (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != gid);
  if (others_write && !(st.st_mode & S_ISVTX)) return "other users may rename what is in it";
  return std::nullopt;
}

Result<StagedDownload, std::string> StagedDownload::begin(const std::filesystem::path& folder) {
  auto folder_fd = open_download_folder(folder);
  if (!folder_fd.ok()) return err(std::move(folder_fd).error());
  StagedDownload s;
  s.folder_ = folder;
  s.folder_fd_ = std::move(folder_fd).value();
  remove_abandoned(s.folder_fd_.get(), folder);

  auto private_id = core::random_uuid_v4();
  auto file_id = core::random_uuid_v4();
  if (!private_id || !file_id) return err(std::string("no random name for a download's private folder"));
  s.private_name_ = kPrivatePrefix + *private_id;
  if (::mkdirat(s.folder_fd_.get(), s.private_name_.c_str(), 0700) != 0)
    return err(failure("cannot make a private folder in " + folder.string(), errno));
  s.private_fd_.reset(
      ::openat(s.folder_fd_.get(), s.private_name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // What is at the name now must be the folder just made, the user's: else it is not touched.
  struct stat st {};
  if (!s.private_fd_ || ::fstat(s.private_fd_.get(), &st) != 0 || st.st_uid != ::geteuid()) {
    const int e = s.private_fd_ ? EPERM : errno;
    s.private_fd_.reset();
    return err(failure("the private folder " + s.private_name_ + " in " + folder.string() + " is not ours", e));
  }
  s.private_dev_ = st.st_dev;
  s.private_ino_ = st.st_ino;
  // Held while the download lasts, so that no start of a program takes it for one left behind.
  if (::flock(s.private_fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    s.private_fd_.reset();
    return err(failure("the private folder " + s.private_name_ + " in " + folder.string() + " is in use", e));
  }
  if (::fchmod(s.private_fd_.get(), 0700) != 0) {
    const int e = errno;
    s.discard();
    return err(failure("cannot make " + s.private_name_ + " private", e));
  }
  s.file_name_ = *file_id;
  s.destination_ = folder / s.private_name_ / s.file_name_;
  return s;
}

StagedDownload& StagedDownload::operator=(StagedDownload&& o) noexcept {
  if (this != &o) {
    discard();
    folder_ = std::move(o.folder_);
    folder_fd_ = std::move(o.folder_fd_);
    private_name_ = std::move(o.private_name_);
    private_fd_ = std::move(o.private_fd_);
    private_dev_ = o.private_dev_;
    private_ino_ = o.private_ino_;
    file_name_ = std::move(o.file_name_);
    destination_ = std::move(o.destination_);
  }
  return *this;
}

bool StagedDownload::private_folder_in_place() const {
  struct stat st {};
  return ::fstatat(folder_fd_.get(), private_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
         st.st_dev == private_dev_ && st.st_ino == private_ino_;
}

Result<std::filesystem::path, std::string> StagedDownload::finish(std::string_view name) {
  if (!private_fd_) return err(std::string("the download is over"));
  struct stat st {};
  if (::fstatat(private_fd_.get(), file_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    discard();
    return err(std::string("the engine left no file"));
  }
  if (!private_folder_in_place()) {
    discard();
    return err("the private folder " + private_name_ + " was moved away from " + folder_.string());
  }
  std::string last;
  auto placed = place_under_free_name(name, [&](const std::string& candidate) {
    last = candidate;
    return move_no_replace(private_fd_.get(), file_name_, folder_fd_.get(), candidate);
  });
  discard();
  if (placed.ok()) return folder_ / placed.value();
  if (placed.error() == EEXIST) return err("no free name for " + std::string(name) + " in " + folder_.string());
  return err(failure("cannot move the download to " + last + " in " + folder_.string(), placed.error()));
}

void StagedDownload::discard() {
  if (!private_fd_) return;
  // Every entry the engine left ("<file>", "<file>.wkdownload", its backup), unlinked without
  // following anything; only then the folder itself, if it is still the one made here.
  empty_private_folder(private_fd_.get());
  if (private_folder_in_place() && ::unlinkat(folder_fd_.get(), private_name_.c_str(), AT_REMOVEDIR) != 0)
    shell::log_warn(failure("cannot remove the private folder " + private_name_ + " in " + folder_.string(), errno));
  private_fd_.reset();
  folder_fd_.reset();
}

}  // namespace norvane::shell::gtk
