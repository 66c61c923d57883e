#pragma once
// File helpers of the tests and test tools: whole-file reads and writes, modification times in
// whole seconds, and the sorted listing of a folder.
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::testing {

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the missing folders, then replaces the file's content.
inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void set_mtime(const std::filesystem::path& p, int64_t secs) {
  struct utimbuf t {};
  t.actime = static_cast<time_t>(secs);
  t.modtime = static_cast<time_t>(secs);
  ::utime(p.c_str(), &t);
}

// Whole seconds, -1 when the file cannot be read.
inline int64_t mtime_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtim.tv_sec) : -1;
}

// Every entry under `dir`, relative, sorted (files and folders).
inline std::vector<std::string> tree_of(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    out.push_back(std::filesystem::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace norvane::testing
