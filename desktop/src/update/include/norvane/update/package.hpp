#pragma once
// The update package: a gzip-compressed tar archive (ustar, GNU or pax) that holds the program as
// "bin/norvane-drive" (a leading "./" is allowed, and directory entries). Anything else in it
// (another file, a link, a device, a path outside "bin/") makes the whole package invalid: a
// signed archive is trusted for what it is meant to carry and nothing more.
#include <cstdint>
#include <filesystem>
#include <string>

#include "norvane/core/result.hpp"

namespace norvane::update {

inline constexpr const char* kProgramEntry = "bin/norvane-drive";

// Writes the program of `archive` to `out`, a new file (created exclusively, never through a
// link) with mode 0755, flushed to the disk. At most `max_bytes` of program. On failure `out`
// does not exist. The error text is French.
Result<Unit, std::string> extract_program(const std::filesystem::path& archive, const std::filesystem::path& out,
                                          uint64_t max_bytes);

// Whether `program` (as extracted) can start here: not empty, an ELF executable (or
// position-independent executable) of this machine's architecture. A signed package may still
// carry a program that cannot run on this machine. The error text is French.
Result<Unit, std::string> check_program(const std::filesystem::path& program);

}  // namespace norvane::update
