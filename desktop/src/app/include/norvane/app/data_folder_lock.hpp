#pragma once
// One running program per data folder. Two sync engines on one folder (two starts that do not
// share a session bus, so the desktop's own single-instance rule does not see them) would scan,
// upload and delete the same files on their own. The program holds an exclusive lock on a file
// of its data folder for as long as it runs, taken before anything else touches the folder.
#include <filesystem>
#include <string>

#include "norvane/core/result.hpp"
#include "norvane/core/unique_fd.hpp"

namespace norvane::app {

// The lock file inside the data folder.
inline constexpr const char* kDataFolderLockName = "norvane-drive.lock";

struct DataFolderLockError {
  bool held_elsewhere = false;  // another process holds it: a program runs on this folder
  std::string detail;           // what failed otherwise
};

// Held until destroyed. The descriptor is closed on exec, so a restart of the program (which
// replaces the process image) lets its new image take the lock again.
class DataFolderLock {
 public:
  DataFolderLock(DataFolderLock&&) noexcept = default;
  DataFolderLock& operator=(DataFolderLock&&) noexcept = default;

 private:
  friend Result<DataFolderLock, DataFolderLockError> lock_data_folder(const std::filesystem::path& data_dir);
  explicit DataFolderLock(core::UniqueFd fd) : fd_(std::move(fd)) {}
  core::UniqueFd fd_;
};

// Creates the data folder when missing (0700), refuses one that is not a real folder of the user
// (core::ensure_own_dir; the detail is its line) and takes the lock without waiting. The lock file
// is created 0600 and never through a link.
Result<DataFolderLock, DataFolderLockError> lock_data_folder(const std::filesystem::path& data_dir);

// The French text shown when another program holds `data_dir`.
std::string data_folder_in_use_text(const std::filesystem::path& data_dir);

}  // namespace norvane::app
