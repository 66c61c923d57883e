#include "download_staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <grp.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/xattr.h>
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

StagingError unusable(std::string text) { return StagingError{DownloadFailure::FolderUnusable, std::move(text)}; }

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

// The names in the folder open as `dir_fd`, from its start; nothing when it cannot be read (errno
// tells why). The duplicate read shares the offset of `dir_fd`, which an earlier listing left at
// its end.
std::optional<std::vector<std::string>> entries_of(int dir_fd) {
  const int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(dup_fd);
  if (!dir) {
    const int e = errno;
    ::close(dup_fd);
    errno = e;
    return std::nullopt;
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  int e = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      e = errno;
      break;
    }
    std::string entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") names.push_back(std::move(entry_name));
  }
  ::closedir(dir);
  if (e != 0) {
    errno = e;
    return std::nullopt;
  }
  return names;
}

// Unlinks every entry of the private folder open as `fd`: the engine's files, and a link as the
// link itself. A folder inside is no engine's and stays (and with it the private folder).
void empty_private_folder(int fd) {
  for (const std::string& entry_name : entries_of(fd).value_or(std::vector<std::string>{}))
    ::unlinkat(fd, entry_name.c_str(), 0);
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
  auto listed = entries_of(fd);
  if (!listed) return failure("cannot list it", errno);
  entries = std::move(*listed);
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

// Why the folder open as `fd` (status `st`) is not the one mkdirat just made, or nothing when it
// may be: the user's, empty. Between the making and the opening, one of the user's folders could
// have been put at its name; the set-up would make that one private and the download's end would
// empty it. Its mode proves nothing: FAT, exFAT, NTFS and SMB mounts show one fixed mode for every
// folder, whatever mkdirat asked, and a grpid mount passes no set-group-ID bit.
std::optional<std::string> not_just_made(int fd, struct stat& st) {
  if (::fstat(fd, &st) != 0) return failure("cannot read it", errno);
  if (st.st_uid != ::geteuid()) return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  const auto entries = entries_of(fd);
  if (!entries) return failure("cannot list it", errno);
  if (!entries->empty()) return "it holds " + entries->front() + ", the folder made holds nothing";
  return std::nullopt;
}

// The access ACL of the folder open as `fd`: no entries when it has none (or its file system has
// no ACLs), an error text when it cannot be read.
Result<std::vector<AclEntry>, std::string> access_acl_of(int fd) {
  constexpr const char* kAccessAcl = "system.posix_acl_access";
  std::string value;
  for (;;) {
    const ssize_t size = ::fgetxattr(fd, kAccessAcl, nullptr, 0);
    if (size < 0 && (errno == ENODATA || errno == ENOTSUP)) return std::vector<AclEntry>{};
    if (size < 0) return err(failure("its access ACL cannot be read", errno));
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::fgetxattr(fd, kAccessAcl, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno == ENODATA) return std::vector<AclEntry>{};
    if (errno != ERANGE) return err(failure("its access ACL cannot be read", errno));
  }
  auto entries = parse_access_acl(value);
  if (!entries) return err(std::string("its access ACL cannot be read: it is not one this program knows"));
  return std::move(*entries);
}

// Calls `read(buffer, size)` (a getpwuid_r and the like: 0 or an errno) with a buffer grown while
// it is too small.
template <typename Read>
int with_buffer(std::vector<char>& buffer, Read read) {
  if (buffer.empty()) buffer.resize(4096);
  for (;;) {
    const int e = read(buffer.data(), buffer.size());
    if (e != ERANGE || buffer.size() >= (std::size_t{1} << 24)) return e;
    buffer.resize(buffer.size() * 2);
  }
}

// Whether the group `gid` has a member besides the user `uid`: one it lists (by another name than
// the user's), or an account whose primary group it is.
Result<bool, std::string> group_has_member_besides(gid_t gid, uid_t uid) {
  const std::string group = "the members of group " + std::to_string(gid) + " cannot be read";
  std::vector<char> buffer;
  struct passwd pw {};
  struct passwd* user = nullptr;
  if (const int e = with_buffer(buffer, [&](char* b, std::size_t n) { return ::getpwuid_r(uid, &pw, b, n, &user); }))
    return err(failure(group + ": the user's account", e));
  // A user without an account has no name: every name the group lists is someone else's.
  const std::string user_name = user ? user->pw_name : "";
  struct group gr {};
  struct group* found = nullptr;
  if (const int e = with_buffer(buffer, [&](char* b, std::size_t n) { return ::getgrgid_r(gid, &gr, b, n, &found); }))
    return err(failure(group, e));
  if (found) {
    for (char** member = found->gr_mem; member && *member; ++member)
      if (user_name != *member) return true;
  }
  // The accounts whose primary group it is: a walk of the account database, whose position all
  // threads share.
  static std::mutex walk;
  const std::lock_guard<std::mutex> lock(walk);
  ::setpwent();
  bool others = false;
  int e = 0;
  while (!others) {
    struct passwd* account = nullptr;
    e = with_buffer(buffer, [&](char* b, std::size_t n) { return ::getpwent_r(&pw, b, n, &account); });
    if (e != 0 || !account) break;
    others = account->pw_gid == gid && account->pw_uid != uid;
  }
  ::endpwent();
  if (others) return true;
  if (e != 0 && e != ENOENT) return err(failure(group + ": the accounts", e));
  return false;
}

// Opens the download folder `folder` (a link the user's own is followed) when it may take
// downloads (download_folder_refusal).
Result<core::UniqueFd, StagingError> open_download_folder(const std::filesystem::path& folder) {
  const std::string where = "the download folder " + folder.string();
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return err(unusable(failure(where, errno)));
  if (S_ISLNK(st.st_mode) && st.st_uid != ::geteuid())
    return err(unusable(where + " is a link of another user (uid " + std::to_string(st.st_uid) + ")"));
  core::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return err(unusable(failure(where, errno)));
  if (::fstat(fd.get(), &st) != 0) return err(unusable(failure(where, errno)));
  const uid_t uid = ::geteuid();
  if (auto refusal = download_folder_refusal(st, uid, ::getegid(), access_acl_of(fd.get()),
                                             [uid](gid_t gid) { return group_has_member_besides(gid, uid); })) {
    refusal->text = where + ": " + refusal->text;
    return err(std::move(*refusal));
  }
  return fd;
}

// Removes the private folders that downloads of a program ended meanwhile (killed, crashed, the
// machine stopped) left in the download folder open as `folder_fd`, with the partial files in
// them. Only a real folder (no link) of a private folder's name, the user's own, that no running
// download holds locked, and that holds only what a download writes (not_left_by_a_download);
// nothing is followed on the way.
void remove_abandoned(int folder_fd, const std::filesystem::path& folder) {
  for (const std::string& name : entries_of(folder_fd).value_or(std::vector<std::string>{})) {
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
    shell::log_warn("no download can be saved: " + fd.error().text);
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

std::optional<std::vector<AclEntry>> parse_access_acl(std::string_view value) {
  auto le = [&](std::size_t at, int bytes) {
    std::uint32_t n = 0;
    for (int i = bytes - 1; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(value[at + i]);
    return n;
  };
  constexpr std::size_t kHeader = sizeof(posix_acl_xattr_header), kEntry = sizeof(posix_acl_xattr_entry);
  static_assert(kHeader == 4 && kEntry == 8);
  if (value.size() < kHeader || (value.size() - kHeader) % kEntry != 0 || le(0, 4) != POSIX_ACL_XATTR_VERSION)
    return std::nullopt;
  std::vector<AclEntry> entries;
  for (std::size_t at = kHeader; at < value.size(); at += kEntry) {
    const AclEntry entry{static_cast<std::uint16_t>(le(at, 2)), static_cast<std::uint16_t>(le(at + 2, 2)),
                         le(at + 4, 4)};
    switch (entry.tag) {
      case ACL_USER_OBJ:
      case ACL_USER:
      case ACL_GROUP_OBJ:
      case ACL_GROUP:
      case ACL_MASK:
      case ACL_OTHER: entries.push_back(entry); break;
      default: return std::nullopt;
    }
  }
  return entries;
}

std::optional<StagingError> download_folder_refusal(const struct stat& st, uid_t uid, gid_t gid,
                                                    const Result<std::vector<AclEntry>, std::string>& acl,
                                                    const GroupHasOthers& group_has_others) {
  if (!S_ISDIR(st.st_mode)) return unusable("it is not a folder");
  if (st.st_uid != uid) return unusable("it belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  // With the sticky bit, no one renames or removes what is not theirs.
  if (st.st_mode & S_ISVTX) return std::nullopt;
  if (!acl.ok()) return unusable(acl.error());
  const StagingError others_rename{DownloadFailure::FolderOthersMayWrite, "other users may rename what is in it"};
  // Who besides the user may write in it. With an access ACL, the group bits of the mode show its
  // mask: what the folder's group may do is its own entry's, and the mask limits it and every
  // named user's and group's.
  bool others = st.st_mode & S_IWOTH;
  std::vector<gid_t> groups;  // groups that may write
  if (acl.value().empty()) {
    if (st.st_mode & S_IWGRP) groups.push_back(st.st_gid);
  } else {
    bool has_mask = false, has_group_obj = false;
    std::uint16_t mask = 0;
    for (const AclEntry& e : acl.value()) {
      if (e.tag == ACL_MASK) has_mask = true, mask |= e.perm;
      if (e.tag == ACL_GROUP_OBJ) has_group_obj = true;
    }
    if (!has_mask) mask = ACL_READ | ACL_WRITE | ACL_EXECUTE;
    if (!has_group_obj && (st.st_mode & S_IWGRP)) groups.push_back(st.st_gid);
    for (const AclEntry& e : acl.value()) {
      const bool writes = (e.perm & mask & ACL_WRITE) != 0;
      switch (e.tag) {
        case ACL_USER: others = others || (writes && e.id != uid); break;
        case ACL_GROUP_OBJ:
          if (writes) groups.push_back(st.st_gid);
          break;
        case ACL_GROUP:
          if (writes) groups.push_back(static_cast<gid_t>(e.id));
          break;
        case ACL_OTHER: others = others || (e.perm & ACL_WRITE) != 0; break;
        case ACL_USER_OBJ:
        case ACL_MASK: break;
        default: others = true;
      }
    }
  }
  if (others) return others_rename;
  // A group may write: only the user's own group, with no one else in it.
  for (const gid_t group : groups) {
    if (group != gid) return others_rename;
    const auto has_others = group_has_others(group);
    if (!has_others.ok()) return unusable(has_others.error());
    if (has_others.value()) return others_rename;
  }
  return std::nullopt;
}

Result<StagedDownload, StagingError> StagedDownload::begin(const std::filesystem::path& folder) {
  auto folder_fd = open_download_folder(folder);
  if (!folder_fd.ok()) return err(std::move(folder_fd).error());
  StagedDownload s;
  s.folder_ = folder;
  s.folder_fd_ = std::move(folder_fd).value();
  remove_abandoned(s.folder_fd_.get(), folder);

  auto refused = [](std::string text) { return StagingError{DownloadFailure::PrivateFolder, std::move(text)}; };
  auto new_id = core::random_uuid_v4();
  auto private_id = core::random_uuid_v4();
  auto file_id = core::random_uuid_v4();
  if (!new_id || !private_id || !file_id) return err(refused("no random name for a download's private folder"));
  // Made under a name no sweep takes; the private name comes once it is locked and private.
  s.private_name_ = kNewPrefix + *new_id;
  if (::mkdirat(s.folder_fd_.get(), s.private_name_.c_str(), 0700) != 0)
    return err(refused(failure("cannot make a private folder in " + folder.string(), errno)));
  s.private_fd_.reset(
      ::openat(s.folder_fd_.get(), s.private_name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!s.private_fd_)
    return err(refused(failure("cannot open the private folder " + s.private_name_ + " in " + folder.string(), errno)));
  // What is at the name now must be the folder just made: else nothing is done with it.
  struct stat st {};
  if (auto why = not_just_made(s.private_fd_.get(), st)) {
    s.private_fd_.reset();
    return err(refused("the private folder " + s.private_name_ + " in " + folder.string() +
                       " is not the one just made (" + *why + "): it is left as it is, and the download is not saved"));
  }
  s.private_dev_ = st.st_dev;
  s.private_ino_ = st.st_ino;
  // Held while the download lasts, so that no start of a program takes it for one left behind.
  if (::flock(s.private_fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    return err(s.refuse(failure("the private folder " + s.private_name_ + " in " + folder.string() + " is in use", e)));
  }
  // Where the file system keeps modes, nobody else may look in.
  if (::fchmod(s.private_fd_.get(), 0700) != 0) {
    const int e = errno;
    s.discard();
    return err(refused(failure("cannot make " + s.private_name_ + " private", e)));
  }
  const std::string private_name = kPrivatePrefix + *private_id;
  if (!s.private_folder_in_place())
    return err(s.refuse("the private folder " + s.private_name_ + " was moved away from " + folder.string()));
  if (const int e = rename_folder_no_replace(s.folder_fd_.get(), s.private_name_, private_name); e != 0) {
    s.discard();
    return err(refused(failure("cannot name the private folder " + private_name + " in " + folder.string(), e)));
  }
  s.private_name_ = private_name;
  // What took the private name must be the folder made here: else it is not touched.
  if (!s.private_folder_in_place())
    return err(s.refuse("the private folder " + s.private_name_ + " in " + folder.string() + " is not ours"));
  s.file_name_ = *file_id;
  s.destination_ = folder / s.private_name_ / s.file_name_;
  return s;
}

StagingError StagedDownload::refuse(std::string text) {
  // Only an empty folder is removed: whatever was put in it meanwhile stays, with the folder.
  if (private_folder_in_place() && ::unlinkat(folder_fd_.get(), private_name_.c_str(), AT_REMOVEDIR) != 0 &&
      errno != ENOTEMPTY && errno != EEXIST)
    shell::log_warn(failure("cannot remove the private folder " + private_name_ + " in " + folder_.string(), errno));
  private_fd_.reset();
  folder_fd_.reset();
  return StagingError{DownloadFailure::PrivateFolder, std::move(text)};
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
