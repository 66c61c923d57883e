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

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "norvane/core/result.hpp"
#include "norvane/core/unique_fd.hpp"

namespace norvane::shell::gtk {

// Where a user's downloads go: the XDG download folder when it is a folder, else the home folder.
std::filesystem::path download_folder();

// Why a download folder with this status may not take downloads, for a program running as
// `uid`/`gid`, or nothing when it may: it must belong to the user, and no one else may rename
// what is in it (written by others, or by a group other than the user's own, without the sticky
// bit), else the private folder could be swapped for a link under the engine's feet.
std::optional<std::string> download_folder_refusal(const struct stat& st, uid_t uid, gid_t gid);

// Removes the private folders that downloads of a program ended meanwhile left in `folder`, with
// what the engine wrote in them; nothing else. A look-alike stays: a link of that name, a file, a
// folder of another user, one a running download holds, one of another mode than 0700 or holding
// anything a download does not write there (another name, a folder), which the log tells once.
// Nothing is followed on the way.
void remove_abandoned_downloads(const std::filesystem::path& folder);

class StagedDownload {
 public:
  // Makes the private folder in `folder` (followed when it is a link: the link and the folder
  // must be the user's own).
  static Result<StagedDownload, std::string> begin(const std::filesystem::path& folder);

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
