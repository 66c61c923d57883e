#pragma once
// Relative-path rules of the index, the way index keys map back to files on disk, and the web
// address of a synchronised document.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "norvane/core/error.hpp"

namespace norvane::core {

// The canonical form of a relative path: backslashes read as '/', empty and "." segments
// dropped; unset when a ".." segment appears anywhere or nothing is left.
std::optional<std::string> normalize_rel_path(std::string_view text);

// True when `key` is already canonical: non-empty, '/'-separated, no empty, "." or ".." segment,
// no backslash and no NUL byte.
bool is_canonical_rel_path(std::string_view key);

// `value` with Unicode white space trimmed at both ends, then normalised; an all-blank value takes
// `fallback` (untrimmed) instead, and when no canonical path can be made `fallback` is returned
// exactly as given.
std::string trimmed_rel_path(std::string_view value, std::string_view fallback);

// The sync root joined with every non-empty '/'-segment of `local_path`, nothing refused and
// nothing confined: for display and for callers that only name a file. Code that reads, writes,
// moves or deletes files goes through `confined_join`.
std::filesystem::path local_abs_path(const std::filesystem::path& sync_root, std::string_view local_path);

// The disk path of an index key, a page argument or a server path under `root`. Refuses, with
// an `Io` error:
//  - a key that is not canonical (see `is_canonical_rel_path`; an absolute key is not canonical);
//  - a component on the way that is a symbolic link, the final one included;
//  - a component before the last that exists but is not a folder.
// Components that do not exist yet are accepted (the caller may be about to create them). The
// root itself is taken as the user chose it, a link included.
CoreResult<std::filesystem::path> confined_join(const std::filesystem::path& root, std::string_view rel_key);

// `confined_join` for a path that must already be in its canonical form (no empty, "." or ".."
// step, no trailing '/', no backslash), as the page and the index give them: "a//b", "./a" or
// "a/../b" are refused (Io, EINVAL), never quietly rewritten into some other file's path.
CoreResult<std::filesystem::path> confined_join_canonical(const std::filesystem::path& root, std::string_view rel_key);

// Like `confined_join`, then creates the missing parent folders of the result one at a time
// relative to an open handle of the folder above (mkdirat/openat with O_NOFOLLOW), so a link put
// in place of a folder meanwhile cannot redirect the creation outside `root`. New folders get
// mode `dir_mode` minus the umask. The root must exist.
CoreResult<std::filesystem::path> confined_join_create_parents(const std::filesystem::path& root,
                                                               std::string_view rel_key, mode_t dir_mode = 0777);

// `text` without its trailing '/' characters (only slashes: empty).
std::string_view strip_trailing_slashes(std::string_view text);

// RFC 3986 unreserved bytes kept, every other UTF-8 byte written as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// "{origin}/documents?space={space}&file={file}" with the trailing '/' of the origin removed and
// both ids percent-encoded; unset without a file id.
std::optional<std::string> web_document_link(std::string_view web_base_url, std::string_view space_id,
                                             const std::optional<std::string>& file_id);

// The same for an index row (any record with `space_id` and an optional `file_id`).
template <typename Row>
std::optional<std::string> web_document_link(std::string_view web_base_url, const Row& row) {
  return web_document_link(web_base_url, row.space_id, row.file_id);
}

}  // namespace norvane::core
