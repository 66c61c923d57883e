#pragma once
// SHA-256 of a file's bytes, the digest form of the index's `sha256` column.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "norvane/core/error.hpp"

namespace norvane::core {

struct FileDigest {
  std::string sha256;  // 64 lower-case hexadecimal digits
  uint64_t size = 0;   // bytes actually read
  // Which file was read, and whether it held still: the device and inode of the descriptor read,
  // and whether its size or modification time moved during the read (or differ from the bytes
  // read). A caller about to remove or replace the file compares them with what it saw at the
  // path before and after, so a link or another file swapped in is never taken for the copy.
  dev_t dev = 0;
  ino_t ino = 0;
  bool changed_while_read = false;
  // Equal content: the digest and the byte count.
  bool operator==(const FileDigest& o) const { return sha256 == o.sha256 && size == o.size; }
};

// Reads the file once, front to back, through one 64 KiB buffer. The file is opened
// non-blocking and refused with `Io` when it is not a regular file (folder, FIFO, device,
// socket), so a special file never blocks the caller; read failures (EINTR retried) are `Io`.
CoreResult<FileDigest> sha256_file(const std::filesystem::path& path);

// The hashing seam: code that hashes files (scanner, queue processor, eviction, downloads) takes
// a FileHasher so a test can count or forbid reads.
using FileHasher = std::function<CoreResult<FileDigest>(const std::filesystem::path&)>;

// A FileHasher that calls `sha256_file`.
FileHasher default_file_hasher();

// SHA-256 of bytes in memory, lower-case hex.
std::string sha256_hex(std::string_view bytes);

}  // namespace norvane::core
