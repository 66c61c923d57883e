#pragma once
// Seeding the fake Drive server from a JSON file (the `--seed` option of `fake-drive`), so a demo
// or a manual check starts with accounts, spaces and files in place:
//
//   {
//     "users":  [{"email": "…", "password": "…", "display_name": "…"[, "token": "…"]}],
//     "spaces": [{"id": "…", "name": "…", "slug": "…"[, "type", "sensitivity", "sync_policy",
//                 "visible_to": ["e-mail", …]]}],
//     "files":  [{"space_id": "…", "path": "/dir/name.ext",
//                 and exactly one of "text": "…" | "file": "relative/to/the/seed/file"
//                                  | "generated_bytes": N (deterministic bytes, e.g. a large file)
//                 [, "version": N]}]
//   }
//
// Every key is checked: an unknown key, a wrong type or a file that cannot be read fails the
// whole seed, so a typo never starts a server that silently lacks what the seed promised.
#include <string>

#include "fake_drive.hpp"
#include "norvane/core/result.hpp"

namespace norvane::fake {

struct SeedCounts {
  int users = 0;
  int spaces = 0;
  int files = 0;
};

Result<SeedCounts, std::string> seed_from_file(FakeDrive& drive, const std::string& path);

// `count` bytes that depend only on `name`: the same file on every run, and unlike its neighbours.
std::string generated_bytes(const std::string& name, size_t count);

}  // namespace norvane::fake
