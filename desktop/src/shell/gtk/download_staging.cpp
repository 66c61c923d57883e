#include "download_staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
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
// A download's folder is made under this name, which no sweep takes, and gets its private name
// only once it is locked: a sweep of another running copy never sees it unlocked. (A program ended
// in that instant leaves it, empty, under this name.)
constexpr const char* kNewPrefix = ".norvane-new-download-";
// The names the engine writes on a download's file: its partial file (g_file_replace), and that
// one's backup.
constexpr const char* kPartialSuffix = ".wkdownload";
constexpr const char* kBackupSuffix = ".wkdownload~";
// g_file_replace's temporary file, beside a file it replaces: six letters or digits follow.
constexpr const char* kGioTemporaryPrefix = ".goutputstream-";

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

// Renames the folder `from` to `to` in `dir_fd` unless something is at `to`: 0, or the errno.
// Where the file system has no RENAME_NOREPLACE, a plain rename once nothing is seen at `to`: a
// new random name, which nobody knows before it appears.
int rename_folder_no_replace(int dir_fd, const std::string& from, const std::string& to) {
  if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat st {};
  if (::fstatat(dir_fd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) == 0 ? 0 : errno;
}

// Whether `id` is a random UUID as random_uuid_v4 writes it (lower-case hexadecimal, 8-4-4-4-12).
bool random_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Whether `name` is one this program gives a private folder: the prefix and a random id.
bool private_folder_name(std::string_view name) {
  return name.starts_with(kPrivatePrefix) && random_id(name.substr(std::string_view(kPrivatePrefix).size()));
}

// The random name of the download's file that `name` belongs to, when `name` is one a download
// writes in its private folder: the file's, or one the engine writes on it; empty for GIO's
// temporary file, which names none. Nothing for any other name.
std::optional<std::string_view> download_file_of(std::string_view name) {
  if (name.starts_with(kGioTemporaryPrefix)) {
    const std::string_view tail = name.substr(std::string_view(kGioTemporaryPrefix).size());
    const bool gio = tail.size() == 6 && std::all_of(tail.begin(), tail.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                     });
    return gio ? std::optional<std::string_view>(std::string_view()) : std::nullopt;
  }
  std::string_view id = name;
  for (std::string_view suffix : {kPartialSuffix, kBackupSuffix}) {
    if (name.ends_with(suffix)) id = name.substr(0, name.size() - suffix.size());
  }
  return random_id(id) ? std::optional<std::string_view>(id) : std::nullopt;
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

std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why the folder of a private folder's name open as `fd` (status `st`) is not what a download
// leaves, or nothing when it is: the user's folder of mode 0700 holding only files (or links,
// removed as themselves) of the names a download writes, on one random name. Anyone who may
// rename in the download folder may give any of the user's folders that name, so the name, the
// owner and the type prove nothing; what is in it, nobody else can have put there.
std::optional<std::string> not_left_by_a_download(int fd, const struct stat& st, std::vector<std::string>& entries) {
  if ((st.st_mode & 07777) != 0700) return "its mode is " + octal_mode(st.st_mode) + ", a download's folder's is 0700";
  entries = entries_of(fd);
  std::string_view file;  // one download writes on one random name
  for (const std::string& entry : entries) {
    struct stat entry_st {};
    if (::fstatat(fd, entry.c_str(), &entry_st, AT_SYMLINK_NOFOLLOW) != 0)
      return failure("cannot read " + entry + " in it", errno);
    if (!S_ISREG(entry_st.st_mode) && !S_ISLNK(entry_st.st_mode)) return "it holds " + entry + ", not a file";
    const auto of = download_file_of(entry);
    if (!of) return "it holds " + entry + ", which no download writes";
    if (of->empty()) continue;
    if (!file.empty() && *of != file) return "it holds files of two downloads, " + std::string(file) + " and " + entry;
    file = *of;
  }
  return std::nullopt;
}

// Says once per folder and run why a folder of a private folder's name stays: every download
// sweeps the download folder again.
void report_kept(const std::string& name, const std::filesystem::path& folder, const struct stat& st,
                 const std::string& why) {
  static std::mutex mutex;
  static std::set<std::pair<dev_t, ino_t>> reported;
  const std::lock_guard<std::mutex> lock(mutex);
  if (!reported.insert({st.st_dev, st.st_ino}).second) return;
  shell::log_warn(name + " in " + folder.string() + " is left as it is: " + why);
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
  if (auto refusal = download_folder_refusal(st, ::geteuid(), ::getegid(), std::vector<AclEntry>{},
                                             [](gid_t) -> Result<bool, std::string> { return false; }))
    return err(where + ": " + *refusal);
  return fd;
}

// Removes the private folders that downloads of a program ended meanwhile (killed, crashed, the
// machine stopped) left in the download folder open as `folder_fd`, with the partial files in
// them. Only a real folder (no link) of a private folder's name, the user's own, that no running
// download holds locked, and that holds only what a download writes (not_left_by_a_download);
// nothing is followed on the way.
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
    std::vector<std::string> entries;
    if (auto why = not_left_by_a_download(fd.get(), opened, entries)) {
      report_kept(name, folder, opened, *why);
      continue;
    }
    for (const std::string& entry : entries) ::unlinkat(fd.get(), entry.c_str(), 0);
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

std::optional<std::vector<AclEntry>> parse_access_acl(std::string_view) { return std::nullopt; }

std::optional<std::string> download_folder_refusal(const struct stat& st, uid_t uid, gid_t gid,
                                                   const Result<std::vector<AclEntry>, std::string>&,
                                                   const GroupHasOthers&) {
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

  auto new_id = core::random_uuid_v4();
  auto private_id = core::random_uuid_v4();
  auto file_id = core::random_uuid_v4();
  if (!new_id || !private_id || !file_id) return err(std::string("no random name for a download's private folder"));
  // Made under a name no sweep takes; the private name comes once it is locked and private.
  s.private_name_ = kNewPrefix + *new_id;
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
  const std::string private_name = kPrivatePrefix + *private_id;
  if (!s.private_folder_in_place()) {
    s.private_fd_.reset();
    return err("the private folder " + s.private_name_ + " was moved away from " + folder.string());
  }
  if (const int e = rename_folder_no_replace(s.folder_fd_.get(), s.private_name_, private_name); e != 0) {
    s.discard();
    return err(failure("cannot name the private folder " + private_name + " in " + folder.string(), e));
  }
  s.private_name_ = private_name;
  // What took the private name must be the folder made here: else it is not touched.
  if (!s.private_folder_in_place()) {
    s.private_fd_.reset();
    return err("the private folder " + s.private_name_ + " in " + folder.string() + " is not ours");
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
