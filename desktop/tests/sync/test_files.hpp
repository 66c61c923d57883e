#pragma once
// Small file helpers shared by the pull and push tests: whole-file reads and writes, modification
// times in whole seconds, and the sorted listing of a folder.
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace norvane::test_files {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the missing folders, then replaces the file's content.
inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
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

}  // namespace norvane::test_files
