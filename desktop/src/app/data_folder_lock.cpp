#include "norvane/app/data_folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "norvane/core/error.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/core/user_dirs.hpp"

namespace norvane::app {

Result<DataFolderLock, DataFolderLockError> lock_data_folder(const std::filesystem::path& data_dir) {
  // The lock file is the first thing made in the folder: never in a folder of another account.
  auto own = core::ensure_own_dir(data_dir);
  if (!own.ok()) return err(DataFolderLockError{false, own.error()});
  const std::filesystem::path file = data_dir / kDataFolderLockName;
  // Opened for writing: some network file systems grant an exclusive lock only then.
  core::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, core::fs::kPrivateFileMode));
  if (!fd.valid()) return err(DataFolderLockError{false, file.string() + ": " + core::os_error_text(errno)});
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return err(DataFolderLockError{true, {}});
    return err(DataFolderLockError{false, file.string() + ": " + core::os_error_text(errno)});
  }
  return DataFolderLock(std::move(fd));
}

std::string data_folder_in_use_text(const std::filesystem::path& data_dir) {
  return "Norvane Drive est déjà ouvert sur ce dossier de données (" + data_dir.string() +
         ") dans une autre session : fermez-le avant d'en ouvrir un autre.";
}

}  // namespace norvane::app
