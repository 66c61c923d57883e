// Small rules of the folder scanner: names, relative paths, the "is anything still there" probe
// behind deletes and moves, the queue payloads and the rename candidate rule.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "norvane/core/fs.hpp"
#include "norvane/core/json.hpp"
#include "norvane/core/paths.hpp"
#include "norvane/core/scanner.hpp"
#include "norvane/core/unique_fd.hpp"
#include "norvane/core/utf8.hpp"
#include "scanner_internal.hpp"

namespace norvane::core {
namespace scan_detail {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

CoreError refused_link(const std::filesystem::path& p) {
  return CoreError::io("lien symbolique refusé sur le chemin : " + display(p), ELOOP);
}

// A serialisation failure becomes a json error that keeps the library's message.
CoreResult<std::string> dump(const json::Value& v) {
  auto text = json::dump_compact(v);
  if (!text.ok()) return err(CoreError::json(text.error().text()));
  return std::move(text).value();
}

}  // namespace

std::string display(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

// Any name with a leading dot is ignored, as are "~$" owner files and temporary or partial
// downloads such as "report.tmp" or "film.part".
bool is_ignored_file_name(std::string_view name) {
  return starts_with(name, ".") || starts_with(name, "~$") || name == ".DS_Store" || name == "Thumbs.db" ||
         ends_with(name, ".tmp") || ends_with(name, ".crdownload") || ends_with(name, ".part");
}

// Each step looks up the next segment relative to the folder opened by the step before, without
// following links. For "a/b/c" it checks a, opens a, checks b, opens b, then reports whether c
// exists. A missing segment at any depth gives false; any other failure is returned as an error.
CoreResult<bool> entry_exists(const std::filesystem::path& root, std::string_view key) {
  if (!is_canonical_rel_path(key))
    return err(CoreError::io("chemin d'index refusé (pas un chemin relatif canonique) : " + lossy_utf8(key), EINVAL));

  std::vector<std::string> segs;
  for (size_t start = 0;;) {
    size_t slash = key.find('/', start);
    segs.emplace_back(key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }

  // A fault injected for the root stands in for the open's errno, and no open is made.
  int e = fs::injected_fault(fs::FsOp::Open, root);
  UniqueFd dir(e == 0 ? ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
  if (!dir.valid()) {
    if (e == 0) e = errno;
    // A missing root means nothing below it exists either, so this is false rather than an error.
    if (fs::is_not_found_errno(e)) return false;
    return err(CoreError::io_errno(e));
  }

  std::filesystem::path cur = root;
  for (size_t i = 0; i < segs.size(); ++i) {
    cur /= segs[i];
    struct stat st {};
    e = fs::injected_fault(fs::FsOp::Stat, cur);
    if (e == 0 && ::fstatat(dir.get(), segs[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) e = errno;
    if (e != 0) {
      if (fs::is_not_found_errno(e)) return false;
      return err(CoreError::io_errno(e));
    }
    const bool last = i + 1 == segs.size();
    // On the last segment, an entry of any type counts as present, a link included, since only
    // presence matters here.
    if (last) return true;  // a link, a folder or a file: something is there
    // A link above the last segment is refused rather than followed.
    if (S_ISLNK(st.st_mode)) return err(refused_link(cur));
    // For "a/b" where a is a regular file, nothing can exist at b, so this is false.
    if (!S_ISDIR(st.st_mode)) return false;  // nothing can live below a file
    // O_PATH with O_NOFOLLOW descends without reading the folder. If a link has replaced the
    // folder since the fstatat, the open fails with ELOOP, which is refused below.
    int next = ::openat(dir.get(), segs[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      e = errno;
      if (fs::is_not_found_errno(e)) return false;
      if (e == ELOOP) return err(refused_link(cur));
      return err(CoreError::io_errno(e));
    }
    dir.reset(next);
  }
  return true;  // not reached: a canonical key has at least one segment
}

CoreResult<std::string> upload_payload(std::string_view space_id) {
  json::Value v = json::Value::object();
  v["space_id"] = std::string(space_id);
  return dump(v);
}

CoreResult<std::string> move_payload(std::string_view file_id, std::string_view old_local_path,
                                     std::string_view space_id) {
  json::Value v = json::Value::object();
  v["file_id"] = std::string(file_id);
  v["old_local_path"] = std::string(old_local_path);
  v["space_id"] = std::string(space_id);
  return dump(v);
}

// The version is written as a JSON string, so a version of 7 is stored as "7".
CoreResult<std::string> delete_payload(std::string_view file_id, std::string_view space_id, int64_t version) {
  json::Value v = json::Value::object();
  v["file_id"] = std::string(file_id);
  v["space_id"] = std::string(space_id);
  v["version"] = std::to_string(version);
  return dump(v);
}

}  // namespace scan_detail

// The paths are compared as lists of components, with empty and "." components dropped. With base
// "/r/a" and path "/r/a/./b//c", the result is "b/c". Equal paths give an empty result. A ".."
// component is compared as it stands.
CoreResult<std::string> relative_path(const std::filesystem::path& base, const std::filesystem::path& path) {
  // Component-wise, like a prefix test on the parsed paths: "a/./b" and "a//b/" name a/b.
  auto components = [](const std::filesystem::path& p) {
    std::vector<std::filesystem::path> out;
    for (const auto& c : p) {
      if (c.empty() || c == ".") continue;
      out.push_back(c);
    }
    return out;
  };
  auto b = components(base);
  auto p = components(path);
  bool under = b.size() <= p.size();
  for (size_t i = 0; under && i < b.size(); ++i) under = b[i] == p[i];
  if (!under)
    return err(CoreError::invalid_config(scan_detail::display(path) + " n'est pas sous " + scan_detail::display(base)));
  std::string out;
  for (size_t i = b.size(); i < p.size(); ++i) {
    if (!out.empty()) out += '/';
    out += lossy_utf8(p[i].native());
  }
  return out;
}

// A row is kept only if it belongs to the space and is idle, not evicted, has a file id, has the
// same digest and lies under the folder prefix. Its name must also no longer exist on disk. The
// empty-content digest matches no rows.
std::vector<LocalFile> find_rename_candidates(std::span<const LocalFile> rows, std::string_view space_id,
                                              std::string_view digest, std::string_view folder_prefix,
                                              const std::filesystem::path& scan_folder,
                                              std::vector<std::string>* unexamined) {
  std::vector<LocalFile> out;
  if (digest == kEmptyContentSha256) return out;
  for (const LocalFile& row : rows) {
    if (row.space_id != space_id || row.sync_state != SyncState::Idle || row.pin_state == PinState::Evicted ||
        !row.file_id || !row.sha256 || *row.sha256 != digest ||
        std::string_view(row.local_path).substr(0, folder_prefix.size()) != folder_prefix)
      continue;
    std::string_view rest = std::string_view(row.local_path).substr(folder_prefix.size());
    auto exists = scan_detail::entry_exists(scan_folder, rest);
    // A row whose presence cannot be checked is skipped, not treated as gone. When the caller
    // asks, its error line goes into unexamined.
    if (!exists.ok()) {
      if (unexamined)
        unexamined->push_back(scan_detail::display(local_abs_path(scan_folder, rest)) + ": " + exists.error().text());
      continue;
    }
    if (!exists.value()) out.push_back(row);
  }
  return out;
}

}  // namespace norvane::core
