#pragma once
// What the pull of one space (pull_space.cpp) and the settling of the copies a stopped pull parked
// (parked_copies.cpp) share: the parking names, and the one metadata read of an entry.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "norvane/core/copy_proof.hpp"
#include "norvane/core/fs.hpp"

namespace norvane::sync {

// The metadata of the entry itself (core::stat_entry, which also gives the birth time a row
// records) through the file-system fault seam; none on any failure.
inline std::optional<struct statx> lstat_of(const std::filesystem::path& p) {
  struct statx st {};
  if (core::fs::injected_fault(core::fs::FsOp::Stat, p) != 0 || core::stat_entry(AT_FDCWD, p.c_str(), st) != 0)
    return std::nullopt;
  return st;
}

// A file parked to untie a ring of moves waits under its name with this suffix (then "-2", "-3"…
// while that is taken).
inline constexpr std::string_view kParkingSuffix = ".nv-move";

// How many of those names a parking tries before it gives up.
inline constexpr int kParkingNames = 100;

// Whether `key` is a parking name (a name, then the suffix, then nothing or "-" and a number).
bool parking_name(std::string_view key);

// The `n`th parking name of `key` (from 1).
std::string parking_key(std::string_view key, int n);

}  // namespace norvane::sync
