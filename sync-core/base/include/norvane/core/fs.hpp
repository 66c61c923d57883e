#pragma once
// Thin file-system helpers that every module reuses, so that the rules about per-user files,
// "not found" versus other failures, and fault injection in tests live in one place.
//
// Tests run as root in CI, where chmod 000 proves nothing: failures are injected through
// `set_fs_faults_for_tests`, which every helper here (and any module that makes its own system
// calls, through `injected_fault`) consults before touching the disk.
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "norvane/core/error.hpp"

namespace norvane::core::fs {

namespace stdfs = std::filesystem;

// Mode of per-user files (configuration, preferences, session) and of the data folder.
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateDirMode = 0700;

enum class FileType { Regular, Directory, Symlink, Other };

struct FileMeta {
  FileType type = FileType::Other;
  uint64_t size = 0;
  int64_t mtime_secs = 0;  // Unix seconds
  int64_t mtime_nsec = 0;  // nanoseconds within the second
  mode_t mode = 0;         // st_mode, file type bits included
  dev_t dev = 0;
  ino_t ino = 0;
};

// lstat: the entry itself, a link is reported as Symlink and not followed.
// "Not found" (ENOENT or ENOTDIR) is an empty optional; every other failure is an `Io` error,
// which callers must never take for a missing file.
CoreResult<std::optional<FileMeta>> lstat_meta(const stdfs::path& p);
// stat: follows links; same rule for "not found".
CoreResult<std::optional<FileMeta>> stat_meta(const stdfs::path& p);

// True for the errno values that mean "there is no such entry".
inline bool is_not_found_errno(int e) { return e == ENOENT || e == ENOTDIR; }

// Reads a whole regular file (links followed). The file is opened non-blocking and refused with
// `Io` when it is not a regular file, so a FIFO or a device put in its place never hangs the
// caller. Not found is an `Io` error whose `os_errno` is ENOENT or ENOTDIR.
CoreResult<std::string> read_file(const stdfs::path& p);

// Reads one of the program's own files (configuration, preferences, session) as `read_file`
// does, but a link in its place is refused (ELOOP) rather than followed: what the program trusts
// is the file in its own folder, never wherever a link points.
CoreResult<std::string> read_own_file(const stdfs::path& p);

// The error for an open file that is not a regular file: a folder gives the system's EISDIR text,
// anything else (FIFO, device, socket) the fixed text "pas un fichier ordinaire" with EINVAL.
CoreError not_regular_file_error(mode_t mode);

// Creates `dir` and its missing parents; folders created here get mode 0700 (existing folders
// keep theirs). An existing non-folder at any step is an `Io` error.
CoreStatus create_dir_private(const stdfs::path& dir);

// ---- fault injection (tests) ----

enum class FsOp { Stat, Open, Read, Write, Fsync, Rename, Mkdir, Unlink, Readdir };

// Returns the errno to fail the operation with, or 0 to let it run.
using FaultHook = std::function<int(FsOp op, const stdfs::path& p)>;

// Installs a process-wide hook (nullptr removes it). Meant for tests only.
void set_fs_faults_for_tests(FaultHook hook);
// The errno the installed hook asks for (0 when none is installed or it lets the call run).
int injected_fault(FsOp op, const stdfs::path& p);
// Whether a hook is installed: callers on hot paths ask first and build no path otherwise.
bool fs_faults_installed();

// Installs a hook for the lifetime of the object.
class ScopedFsFaults {
 public:
  explicit ScopedFsFaults(FaultHook hook) { set_fs_faults_for_tests(std::move(hook)); }
  ~ScopedFsFaults() { set_fs_faults_for_tests(nullptr); }
  ScopedFsFaults(const ScopedFsFaults&) = delete;
  ScopedFsFaults& operator=(const ScopedFsFaults&) = delete;
};

}  // namespace norvane::core::fs

// Atomic placement (write_file_atomic and the staged AtomicFile) lives in its own header; it is
// included here because most writers of per-user files reach it through this one.
#include "norvane/core/atomic_file.hpp"  // IWYU pragma: export
