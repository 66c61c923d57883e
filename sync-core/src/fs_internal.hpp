#pragma once
// Private helpers shared by fs.cpp, paths.cpp, hashing.cpp and client_config.cpp.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "norvane/core/error.hpp"

namespace norvane::core::detail {

// An owned file descriptor, closed on every path.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the close error (a deferred write error shows up here).
  int close_checked() {
    int fd = release();
    if (fd < 0) return 0;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

// The error for an open file that is not a regular file: a folder gives the system's EISDIR text,
// anything else (FIFO, device, socket) a fixed text.
inline CoreError not_regular_file_error(mode_t mode) {
  if (S_ISDIR(mode)) return CoreError::io_errno(EISDIR);
  return CoreError::io("pas un fichier ordinaire", EINVAL);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// Decodes one code point at s[i]; returns its length, or 0 when the bytes there are not valid UTF-8.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp);

}  // namespace norvane::core::detail
