#pragma once
// A new file that gets the inode number of a file just deleted, as Linux file systems hand out on
// their own: ext4 gives a new file the lowest free number of its group, so the next file created
// often takes the number the deleted one had. The tests of every "is this the same file?" rule
// build that look-alike with it, deterministically.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::testing {

// The inode number of the entry itself (a link is not followed); 0 when it cannot be read.
inline uint64_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

// Creates `target` holding `bytes`, trying to give it the inode number `freed` of a file deleted
// just before on the same file system. Files are created at `target` until one gets that number;
// each that does not is renamed aside in the same folder so that its number stays taken, and all
// of those are removed at the end (nothing else is created meanwhile: a folder made after the
// delete would take the number first). Returns true when `target` got the number; false when
// `attempts` creations never did (a file system that does not hand a freed number out again at
// once, as tmpfs): `target` then holds `bytes` all the same.
inline bool create_reusing_inode(const std::filesystem::path& target, std::string_view bytes, uint64_t freed,
                                 int attempts = 4096) {
  std::error_code ec;
  std::vector<std::filesystem::path> aside;
  bool reused = false;
  for (int i = 0; i < attempts; ++i) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) break;
    struct stat st {};
    const bool got = ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_ino) == freed;
    ::close(fd);
    if (got) {
      reused = true;
      break;
    }
    aside.push_back(target.parent_path() / (".held-" + std::to_string(i) + "-" + target.filename().string()));
    std::filesystem::rename(target, aside.back(), ec);
    if (ec) break;
  }
  for (const auto& p : aside) std::filesystem::remove(p, ec);
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  return reused;
}

}  // namespace norvane::testing
