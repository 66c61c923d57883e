/*
 * Checks and carries out the replacement of the program file on Linux. check_replaceable requires
 * both the program and its folder to belong to the effective user, the program to be a regular
 * file, and the folder to be writable on a file system that is not read-only. Staging::create
 * makes a private folder beside the program with mkdtemp; swap_in moves a staged file over the
 * program with a single rename. Destroying a Staging removes its folder and the files in it.
 * remove_leftovers deletes folders that carry the staging prefix and belong to this user.
 * Permission-type errors read as "not replaceable"; the rest read as install failures.
 */
#include "norvane/update/installation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "norvane/core/atomic_file.hpp"
#include "texts.hpp"

namespace norvane::update {

namespace fs = std::filesystem;

namespace {

// EROFS counts with the denied-access errors: a read-only file system gets the same verdict, a
// folder the user cannot replace the program in.
bool is_permission_errno(int e) { return e == EACCES || e == EPERM || e == EROFS; }

// Removes a staging folder: the files it holds, then itself (it never holds folders or links
// that would be followed: unlink takes a link away, never its target).
void remove_staging_dir(const fs::path& dir) {
  std::error_code ec;
  // Listing errors go to ec, so cleanup goes as far as it can. Failed unlinks are ignored, and
  // rmdir then fails quietly if anything is left.
  for (const auto& entry : fs::directory_iterator(dir, ec)) ::unlink(entry.path().c_str());
  ::rmdir(dir.c_str());
}

}  // namespace

fs::path running_program_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  // An unreadable link (no /proc, for instance) yields an empty path rather than an error.
  return ec ? fs::path() : p;
}

Result<Unit, std::string> check_replaceable(const fs::path& program) {
  const fs::path dir = program.parent_path();
  const std::string shown = dir.string();
  struct stat file {
  }, folder{};
  // lstat, not stat: a program path that is a symbolic link is seen as a link, and the next check
  // refuses it instead of following it.
  if (::lstat(program.c_str(), &file) != 0) {
    return err(texts::install_failed(program.string() + " : " + std::strerror(errno)));
  }
  if (!S_ISREG(file.st_mode)) return err(texts::install_failed(program.string() + " n'est pas un fichier ordinaire"));
  if (::lstat(dir.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) return err(texts::not_replaceable(shown));
  const uid_t me = ::geteuid();
  // Both the file and its folder must belong to the effective user, since write access to the
  // folder alone would let the rename go through.
  if (file.st_uid != me || folder.st_uid != me) return err(texts::not_replaceable(shown));
  struct statvfs vfs {};
  // A failed statvfs is not taken as read-only; the access check below still catches a folder that
  // cannot be written.
  if (::statvfs(dir.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY)) return err(texts::not_replaceable(shown));
  // W_OK is needed to create the staging folder and to rename into this folder; X_OK is needed to
  // reach the entries inside it.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return err(texts::not_replaceable(shown));
  return Unit{};
}

Result<Staging, std::string> Staging::create(const fs::path& program) {
  const fs::path dir = program.parent_path();
  // mkdtemp fills in the six X and creates the folder with mode 0700. The folder sits in the
  // program's own folder, so the final rename stays within one file system.
  std::string templ = (dir / (std::string(kPrefix) + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) {
    int e = errno;
    if (is_permission_errno(e)) return err(texts::not_replaceable(dir.string()));
    return err(texts::install_failed(dir.string() + " : " + std::strerror(e)));
  }
  return Staging(fs::path(templ));
}

Staging::~Staging() {
  // An empty dir_ means there is no folder to remove.
  if (!dir_.empty()) remove_staging_dir(dir_);
}

Result<Unit, std::string> Staging::swap_in(const fs::path& staged, const fs::path& program) {
  // Within one file system, rename replaces the program in a single step. A running process keeps
  // its open file, and a later start sees either the old program or the new one, never a
  // half-written file.
  if (::rename(staged.c_str(), program.c_str()) != 0) {
    int e = errno;
    if (is_permission_errno(e)) return err(texts::not_replaceable(program.parent_path().string()));
    return err(texts::install_failed(program.string() + " : " + std::strerror(e)));
  }
  // The rename is done; a folder that cannot be flushed only weakens its durability.
  (void)core::fs::flush_folder(program.parent_path());
  return Unit{};
}

void Staging::remove_leftovers(const fs::path& program) {
  std::error_code ec;
  const uid_t me = ::geteuid();
  for (const auto& entry : fs::directory_iterator(program.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    // rfind at position 0 tests whether the name starts with the staging prefix.
    if (name.rfind(kPrefix, 0) != 0) continue;
    struct stat st {};
    // lstat means a link bearing the prefix is skipped. Only real folders owned by the effective
    // user are removed, so nothing another user put there is touched.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me) continue;
    remove_staging_dir(entry.path());
  }
}

}  // namespace norvane::update
