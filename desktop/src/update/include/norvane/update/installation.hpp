#pragma once
// The installed program and its replacement in place.
//
// An update replaces the program file the running process was started from. The new program is
// written into a private staging folder beside it (same folder, so the same file system), then
// renamed over the old one in one step: until that rename the old program is whole and in place,
// after it the new one is; the running process keeps its own copy open until it restarts.
#include <filesystem>
#include <string>
#include <utility>

#include "norvane/core/result.hpp"

namespace norvane::update {

// The running program's file, as the system resolved it at start (no link).
std::filesystem::path running_program_path();

// Whether the running user may replace `program`: a regular file which, like its folder, belongs
// to the user, in a folder the user can write on a file system mounted read-write. A program
// installed by the system's package manager fails here, with the French text that sends the
// user to the package manager.
Result<Unit, std::string> check_replaceable(const std::filesystem::path& program);

// A private folder (0700) beside the program, removed with what it holds when dropped.
class Staging {
 public:
  static constexpr const char* kPrefix = ".norvane-drive-update-";

  static Result<Staging, std::string> create(const std::filesystem::path& program);
  Staging(Staging&& o) noexcept : dir_(std::exchange(o.dir_, {})) {}
  Staging& operator=(Staging&&) = delete;
  Staging(const Staging&) = delete;
  ~Staging();

  const std::filesystem::path& dir() const { return dir_; }

  // Renames `staged` (a file in this folder) over `program` and flushes the folder.
  Result<Unit, std::string> swap_in(const std::filesystem::path& staged, const std::filesystem::path& program);

  // Staging folders an interrupted update left beside `program` (our prefix, owned by the user,
  // no link): removed.
  static void remove_leftovers(const std::filesystem::path& program);

 private:
  explicit Staging(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

}  // namespace norvane::update
