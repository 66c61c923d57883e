#pragma once
// Where the engine writes a download, and how it reaches the user's download folder.
//
// WebKit writes a download to "<destination>.wkdownload" (backing up what is there to
// "<destination>.wkdownload~" and following a link in its way), moves it over the destination,
// and removes both when the download fails. Pointed at the download folder, it would replace or
// remove the user's files under those names, or write through a link planted there. So the engine
// writes only inside a private folder the program makes for the one download (0700, in the
// download folder so the move stays on one file system), under a random name nobody else can see;
// the finished file is moved out to its name, never over an existing entry (the next numbered
// name instead), and the private folder goes away with whatever the engine left in it, whether
// the download finished, failed or was cancelled. A program ended during a download (killed, the
// machine stopped) leaves its private folder: the next start, and each download, removes such
// folders, the user's own, that no running download holds (each holds its folder locked, and
// gives it its private name only once locked). As anyone who may rename in the download folder
// can give one of the user's folders that name, only a folder as a download leaves it goes: mode
// 0700, holding nothing but the file's random name and the engine's names on it.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvane/core/result.hpp"
#include "norvane/core/unique_fd.hpp"
#include "norvane/shell/windows.hpp"

namespace norvane::shell::gtk {

// Why a download cannot be saved: what the user is told, and the details the log keeps.
struct StagingError {
  DownloadFailure why = DownloadFailure::PrivateFolder;
  std::string text;
};

// Where a user's downloads go: the XDG download folder when it is a folder, else the home folder.
std::filesystem::path download_folder();

// One entry of a POSIX access ACL (<linux/posix_acl.h>): its tag (ACL_USER_OBJ, ACL_USER,
// ACL_GROUP_OBJ, ACL_GROUP, ACL_MASK, ACL_OTHER), its permissions (ACL_READ, ACL_WRITE,
// ACL_EXECUTE) and the user or group it names (ACL_USER, ACL_GROUP).
struct AclEntry {
  std::uint16_t tag = 0;
  std::uint16_t perm = 0;
  std::uint32_t id = 0;
};

// The entries of an access ACL as the kernel gives its "system.posix_acl_access" attribute
// (<linux/posix_acl_xattr.h>: version 2, then little-endian entries), or nothing when `value` is
// not one.
std::optional<std::vector<AclEntry>> parse_access_acl(std::string_view value);

// Whether the group has a member besides the user: an account it lists, or one whose primary
// group it is; an error text when that cannot be read.
using GroupHasOthers = std::function<Result<bool, std::string>(gid_t)>;

// Why a download folder with this status may not take downloads, for a program running as
// `uid`/`gid`, or nothing when it may: it must belong to the user, and no one else may rename
// what is in it, else the private folder could be swapped for another of the user's folders, or
// for a link, under the engine's feet. Unless it has the sticky bit, it is refused when anyone
// but the user may write in it: others, a named user or group of its access ACL `acl` (no entries:
// it has none, its mode tells all), or its group or an ACL's group that is not the user's own
// group `gid` or that has a member besides the user (`group_has_others`). Where the ACL or a
// group's members cannot be read, it is refused.
std::optional<StagingError> download_folder_refusal(const struct stat& st, uid_t uid, gid_t gid,
                                                    const Result<std::vector<AclEntry>, std::string>& acl,
                                                    const GroupHasOthers& group_has_others);

// Removes the private folders that downloads of a program ended meanwhile left in `folder`, with
// what the engine wrote in them; nothing else. A look-alike stays: a link of that name, a file, a
// folder of another user, one a running download holds, one of another mode than 0700 or holding
// anything a download does not write there (another name, a folder), which the log tells once.
// Nothing is followed on the way.
void remove_abandoned_downloads(const std::filesystem::path& folder);

class StagedDownload {
 public:
  // Makes the private folder in `folder` (followed when it is a link: the link and the folder
  // must be the user's own). What is then opened at the new folder's name is used only when it is
  // the folder just made: the user's and empty. Its mode proves nothing (FAT, exFAT, NTFS and SMB
  // mounts show a fixed one, a grpid mount passes no set-group-ID bit); it is made 0700 where the
  // file system keeps modes. Else the download is refused and what is at that name left as it is;
  // a refusal after that proof removes the folder made when it is still there and still empty.
  static Result<StagedDownload, StagingError> begin(const std::filesystem::path& folder);

  StagedDownload(StagedDownload&&) noexcept = default;
  StagedDownload& operator=(StagedDownload&&) noexcept;
  StagedDownload(const StagedDownload&) = delete;
  StagedDownload& operator=(const StagedDownload&) = delete;
  ~StagedDownload() { discard(); }

  // The file the engine is to write: a random name in the private folder, where nothing is yet.
  const std::filesystem::path& destination() const { return destination_; }

  // Moves the engine's finished file to `name` in the download folder, or to the first free
  // numbered name, never replacing anything; answers where it went. The private folder is removed
  // either way.
  Result<std::filesystem::path, std::string> finish(std::string_view name);

  // Removes the private folder and what the engine left in it; nothing else. Done once.
  void discard();

 private:
  StagedDownload() = default;
  bool private_folder_in_place() const;
  // Refuses the download once the private folder is proven the one made: that folder goes when it
  // is still at its name and still empty; anything else there stays as it is.
  StagingError refuse(std::string text);

  std::filesystem::path folder_;
  core::UniqueFd folder_fd_;
  std::string private_name_;
  core::UniqueFd private_fd_;
  dev_t private_dev_ = 0;
  ino_t private_ino_ = 0;
  std::string file_name_;
  std::filesystem::path destination_;
};

}  // namespace norvane::shell::gtk
