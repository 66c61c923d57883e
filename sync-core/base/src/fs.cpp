/*
 * Wraps the POSIX file calls the program uses: stat with and without following links, whole-file
 * reads, and private folder creation. Each answers with a CoreError carrying the errno instead of
 * throwing. Every call first asks injected_fault, which runs the test hook set by
 * set_fs_faults_for_tests; the hook returns an errno to report in place of the real call, or 0 to
 * let the call go ahead.
 */
#include "norvane/core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "norvane/core/unique_fd.hpp"

namespace norvane::core {

namespace fs {
namespace {

std::mutex g_fault_mu;
FaultHook g_fault_hook;
// Read without the lock, so calls pay for the mutex only while a hook is installed.
std::atomic<bool> g_fault_installed{false};

FileType type_of(mode_t m) {
  if (S_ISREG(m)) return FileType::Regular;
  if (S_ISDIR(m)) return FileType::Directory;
  if (S_ISLNK(m)) return FileType::Symlink;
  return FileType::Other;
}

FileMeta meta_of(const struct stat& st) {
  FileMeta m;
  m.type = type_of(st.st_mode);
  // A negative st_size is reported as 0.
  m.size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
  m.mtime_secs = static_cast<int64_t>(st.st_mtim.tv_sec);
  m.mtime_nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  m.mode = st.st_mode;
  m.dev = st.st_dev;
  m.ino = st.st_ino;
  return m;
}

// An injected errno stands in for the call's own. A missing entry is not an error but an empty
// optional, so callers can tell "absent" from a failure.
CoreResult<std::optional<FileMeta>> stat_impl(const stdfs::path& p, bool follow) {
  int e = injected_fault(FsOp::Stat, p);
  struct stat st {};
  if (e == 0) {
    int rc = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
    if (rc != 0) e = errno;
  }
  if (e == 0) return std::optional<FileMeta>(meta_of(st));
  if (is_not_found_errno(e)) return std::optional<FileMeta>();
  return err(CoreError::io_errno(e));
}

}  // namespace

void set_fs_faults_for_tests(FaultHook hook) {
  std::lock_guard<std::mutex> lock(g_fault_mu);
  g_fault_hook = std::move(hook);
  g_fault_installed.store(static_cast<bool>(g_fault_hook), std::memory_order_release);
}

int injected_fault(FsOp op, const stdfs::path& p) {
  if (!g_fault_installed.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> lock(g_fault_mu);
  return g_fault_hook ? g_fault_hook(op, p) : 0;
}

bool fs_faults_installed() { return g_fault_installed.load(std::memory_order_acquire); }

CoreError not_regular_file_error(mode_t mode) {
  if (S_ISDIR(mode)) return CoreError::io_errno(EISDIR);
  return CoreError::io("pas un fichier ordinaire", EINVAL);
}

CoreResult<std::optional<FileMeta>> lstat_meta(const stdfs::path& p) { return stat_impl(p, false); }
CoreResult<std::optional<FileMeta>> stat_meta(const stdfs::path& p) { return stat_impl(p, true); }

namespace {

CoreResult<std::string> read_file_with(const stdfs::path& p, int extra_flags) {
  if (int e = injected_fault(FsOp::Open, p)) return err(CoreError::io_errno(e));
  // Non-blocking so that opening a FIFO without a writer returns at once; refused below anyway.
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra_flags));
  if (!fd.valid()) return err(CoreError::io_errno(errno));
  struct stat st {};
  // The type is checked on the open descriptor, so the file checked is the one read. A FIFO,
  // device or socket is refused, and a folder gives EISDIR.
  if (::fstat(fd.get(), &st) != 0) return err(CoreError::io_errno(errno));
  if (!S_ISREG(st.st_mode)) return err(not_regular_file_error(st.st_mode));

  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    // Asking for a fault before every chunk lets tests fail a read partway through the file.
    if (int e = injected_fault(FsOp::Read, p)) return err(CoreError::io_errno(e));
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(CoreError::io_errno(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

CoreResult<std::string> read_file(const stdfs::path& p) { return read_file_with(p, 0); }
// O_NOFOLLOW makes the open fail when the last component of `p` is a symbolic link.
CoreResult<std::string> read_own_file(const stdfs::path& p) { return read_file_with(p, O_NOFOLLOW); }

// Creates each component in turn: for "a/b/c" it makes "a", then "a/b", then "a/b/c", each with
// kPrivateDirMode. An entry that already exists is accepted only when stat, following links, finds
// a folder; otherwise the answer is ENOTDIR. An empty path gives ENOENT.
CoreStatus create_dir_private(const stdfs::path& dir) {
  if (dir.empty()) return err(CoreError::io_errno(ENOENT));
  stdfs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    // Skip the root and "." components: they exist by definition.
    if (part == cur.root_path() || part == "." || part.empty()) continue;
    int e = injected_fault(FsOp::Mkdir, cur);
    if (e == 0 && ::mkdir(cur.c_str(), kPrivateDirMode) != 0) e = errno;
    if (e == 0 || e != EEXIST) {
      if (e != 0) return err(CoreError::io_errno(e));
      continue;
    }
    // Something is there already: it must be a folder (a link to one is accepted).
    struct stat st {};
    if (::stat(cur.c_str(), &st) != 0) return err(CoreError::io_errno(errno));
    if (!S_ISDIR(st.st_mode)) return err(CoreError::io_errno(ENOTDIR));
  }
  return Unit{};
}

}  // namespace fs
}  // namespace norvane::core
