#include "norvane/core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "fs_internal.hpp"

namespace norvane::core {
namespace detail {

size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Fast path over ASCII, which is nearly all of what this program reads.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = decode_utf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace detail

namespace fs {
namespace {

std::mutex g_fault_mu;
FaultHook g_fault_hook;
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
  m.size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
  m.mtime_secs = static_cast<int64_t>(st.st_mtim.tv_sec);
  m.mtime_nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  m.mode = st.st_mode;
  m.dev = st.st_dev;
  m.ino = st.st_ino;
  return m;
}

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

// Writes all of `bytes`, retrying short writes and EINTR.
int write_all(int fd, std::string_view bytes, const stdfs::path& p) {
  size_t off = 0;
  while (off < bytes.size()) {
    if (int e = injected_fault(FsOp::Write, p)) return e;
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<size_t>(n);
  }
  return 0;
}

int fsync_fd(int fd, const stdfs::path& p) {
  if (int e = injected_fault(FsOp::Fsync, p)) return e;
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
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

CoreResult<std::optional<FileMeta>> lstat_meta(const stdfs::path& p) { return stat_impl(p, false); }
CoreResult<std::optional<FileMeta>> stat_meta(const stdfs::path& p) { return stat_impl(p, true); }

CoreResult<std::string> read_file(const stdfs::path& p) {
  if (int e = injected_fault(FsOp::Open, p)) return err(CoreError::io_errno(e));
  // Non-blocking so that opening a FIFO without a writer returns at once; refused below anyway.
  detail::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return err(CoreError::io_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(CoreError::io_errno(errno));
  if (!S_ISREG(st.st_mode)) return err(detail::not_regular_file_error(st.st_mode));

  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  for (;;) {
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

CoreStatus write_file_atomic(const stdfs::path& p, std::string_view bytes, mode_t mode) {
  stdfs::path tmp = p;
  tmp += ".tmp";
  stdfs::path dir = p.parent_path();
  if (dir.empty()) dir = ".";

  auto open_tmp = [&]() -> int {
    if (int e = injected_fault(FsOp::Open, tmp)) {
      errno = e;
      return -1;
    }
    // Exclusive and without following links: a link planted under the temporary name cannot
    // make us write somewhere else.
    return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  };
  detail::UniqueFd fd(open_tmp());
  if (!fd.valid() && errno == EEXIST) {
    // Left over by an interrupted save (or planted): unlink removes the entry itself, never
    // what a link points to.
    if (int e = injected_fault(FsOp::Unlink, tmp)) return err(CoreError::io_errno(e));
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return err(CoreError::io_errno(errno));
    fd = detail::UniqueFd(open_tmp());
  }
  if (!fd.valid()) return err(CoreError::io_errno(errno));

  auto fail = [&](int e) -> CoreStatus {
    fd.reset();
    ::unlink(tmp.c_str());
    return err(CoreError::io_errno(e));
  };
  // The umask may have taken bits away; per-user files get exactly `mode`.
  if (::fchmod(fd.get(), mode) != 0) return fail(errno);
  if (int e = write_all(fd.get(), bytes, tmp)) return fail(e);
  if (int e = fsync_fd(fd.get(), tmp)) return fail(e);
  if (int e = fd.close_checked()) return fail(e);

  int e = injected_fault(FsOp::Rename, p);
  if (e == 0 && ::rename(tmp.c_str(), p.c_str()) != 0) e = errno;
  if (e != 0) return fail(e);

  // Make the rename itself durable.
  detail::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd.valid()) return err(CoreError::io_errno(errno));
  e = fsync_fd(dfd.get(), dir);
  // Some file systems cannot flush a folder (EINVAL); the data itself is already flushed.
  if (e != 0 && e != EINVAL) return err(CoreError::io_errno(e));
  return Unit{};
}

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
