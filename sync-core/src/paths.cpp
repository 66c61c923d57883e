/*
 * Turns relative paths into one canonical slash-separated form and joins such keys onto a sync
 * root without leaving it. normalize_rel_path is the base: is_canonical_rel_path accepts only text
 * it leaves unchanged, and the confined joins refuse any other key before touching the file
 * system. confined_join inspects the components that exist with lstat and refuses links.
 * confined_join_create_parents creates the parent folders through directory handles opened with
 * O_NOFOLLOW. The last functions build percent-encoded web links from a space id and a file id.
 */
#include "norvane/core/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "norvane/core/fs.hpp"
#include "norvane/core/unique_fd.hpp"
#include "norvane/core/utf8.hpp"

namespace norvane::core {
namespace {

// Splits at every '/', keeping empty segments (callers decide what they mean).
template <typename F>
void for_each_segment(std::string_view text, F&& f) {
  // Example: "a//b/" calls f with "a", "", "b", "" in turn. f returning false stops the walk
  // early.
  size_t start = 0;
  for (;;) {
    size_t slash = text.find('/', start);
    // The final segment runs to the end of the text once no slash remains.
    std::string_view seg = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!f(seg)) return;
    if (slash == std::string_view::npos) return;
    start = slash + 1;
  }
}

// EINVAL marks a key that is not canonical.
CoreError refused_key(std::string_view key) {
  return CoreError::io("chemin relatif refusé : " + std::string(key), EINVAL);
}

// ELOOP marks a link met on the way.
CoreError refused_link(const std::filesystem::path& p) {
  return CoreError::io("lien symbolique refusé sur le chemin : " + p.string(), ELOOP);
}

}  // namespace

// Example: \a\.\b//c becomes /a/./b//c after replacement and then "a/b/c". Any ".." segment, or
// text with no real segment such as "./", gives nullopt instead of resolving upward.
std::optional<std::string> normalize_rel_path(std::string_view text) {
  std::string replaced(text);
  for (char& c : replaced) {
    // Backslashes count as separators, so a name containing one cannot survive normalisation.
    if (c == '\\') c = '/';
  }
  std::string out;
  bool parent_seen = false;
  for_each_segment(replaced, [&](std::string_view seg) {
    if (seg.empty() || seg == ".") return true;
    if (seg == "..") {
      parent_seen = true;
      // Returning false stops the walk at the first "..", which is enough because the whole result
      // is refused.
      return false;
    }
    if (!out.empty()) out += '/';
    out += seg;
    return true;
  });
  if (parent_seen || out.empty()) return std::nullopt;
  return out;
}

bool is_canonical_rel_path(std::string_view key) {
  // An embedded NUL is refused outright, since the path would be cut there when passed as a C
  // string.
  if (key.find('\0') != std::string_view::npos) return false;
  auto n = normalize_rel_path(key);
  // Canonical means normalisation changes nothing: "a/b" passes, while "a//b", "/a", "a/" and
  // "a\b" fail.
  return n && *n == key;
}

// Trims Unicode spaces, and a blank value takes the fallback. The fallback is returned as given,
// without normalising, only when the chosen text fails to normalise, for example because of "..".
std::string trimmed_rel_path(std::string_view value, std::string_view fallback) {
  std::string_view trimmed = trim_unicode_space(value);
  std::string_view taken = trimmed.empty() ? fallback : trimmed;
  auto n = normalize_rel_path(taken);
  return n ? *n : std::string(fallback);
}

// Performs no check: empty segments are skipped, but "." and ".." are appended as they are. Only a
// canonical key therefore yields a path below sync_root.
std::filesystem::path local_abs_path(const std::filesystem::path& sync_root, std::string_view local_path) {
  std::filesystem::path out = sync_root;
  for_each_segment(local_path, [&](std::string_view seg) {
    if (!seg.empty()) out /= std::filesystem::path(std::string(seg));
    return true;
  });
  return out;
}

// Refuses a non-canonical key with the same message and EINVAL as confined_join, then joins.
CoreResult<std::filesystem::path> confined_join_canonical(const std::filesystem::path& root, std::string_view rel_key) {
  auto canonical = normalize_rel_path(rel_key);
  if (!canonical || *canonical != rel_key)
    return err(CoreError::io("chemin relatif refusé : " + std::string(rel_key), EINVAL));
  return confined_join(root, rel_key);
}

CoreResult<std::filesystem::path> confined_join(const std::filesystem::path& root, std::string_view rel_key) {
  if (!is_canonical_rel_path(rel_key)) return err(refused_key(rel_key));
  std::filesystem::path cur = root;
  std::vector<std::string_view> segs;
  for_each_segment(rel_key, [&](std::string_view seg) {
    segs.push_back(seg);
    return true;
  });
  // Once a component is missing, later ones are appended without lstat. A missing key or parent is
  // therefore not an error, and the planned path is returned.
  bool missing = false;
  for (size_t i = 0; i < segs.size(); ++i) {
    cur /= std::filesystem::path(std::string(segs[i]));
    if (missing) continue;  // below a missing folder nothing exists either
    // lstat does not follow links, so a link at any level is seen as Symlink and refused with
    // ELOOP.
    auto meta = fs::lstat_meta(cur);
    if (!meta.ok()) return err(std::move(meta).error());
    if (!meta.value()) {
      missing = true;
      continue;
    }
    const fs::FileMeta& m = *meta.value();
    if (m.type == fs::FileType::Symlink) return err(refused_link(cur));
    // A non-folder before the last component gives ENOTDIR. The last component may be any type
    // except a link.
    if (i + 1 < segs.size() && m.type != fs::FileType::Directory) return err(CoreError::io_errno(ENOTDIR));
  }
  return cur;
}

CoreResult<std::filesystem::path> confined_join_create_parents(const std::filesystem::path& root,
                                                               std::string_view rel_key, mode_t dir_mode) {
  if (!is_canonical_rel_path(rel_key)) return err(refused_key(rel_key));
  std::vector<std::string> segs;
  for_each_segment(rel_key, [&](std::string_view seg) {
    segs.emplace_back(seg);
    return true;
  });

  // A nonzero injected_fault result is returned as that errno in place of the real call's outcome.
  if (int e = fs::injected_fault(fs::FsOp::Open, root)) return err(CoreError::io_errno(e));
  // The root itself is opened following links; only the components below it are checked.
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return err(CoreError::io_errno(errno));

  // Every step works relative to the folder handle above it and never follows a link, so the
  // creation cannot leave the root even if a folder is swapped for a link meanwhile.
  std::filesystem::path cur = root;
  // Walks the parent folders only. The last segment is neither created nor opened.
  for (size_t i = 0; i + 1 < segs.size(); ++i) {
    cur /= segs[i];
    int e = fs::injected_fault(fs::FsOp::Mkdir, cur);
    // EEXIST is accepted. Whether the existing name really is a folder is decided by the openat
    // that follows.
    if (e == 0 && ::mkdirat(dir.get(), segs[i].c_str(), dir_mode) != 0) e = errno;
    if (e != 0 && e != EEXIST) return err(CoreError::io_errno(e));
    if (int fe = fs::injected_fault(fs::FsOp::Open, cur)) return err(CoreError::io_errno(fe));
    // O_NOFOLLOW makes openat fail on a link instead of entering it, and O_DIRECTORY makes it fail
    // on anything that is not a folder.
    int next = ::openat(dir.get(), segs[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int oe = errno;
      // With O_DIRECTORY a link is reported as ENOTDIR: tell the two apart for the message.
      struct stat st {};
      if (oe == ELOOP || (oe == ENOTDIR && ::fstatat(dir.get(), segs[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISLNK(st.st_mode)))
        return err(refused_link(cur));
      return err(CoreError::io_errno(oe));
    }
    // The child handle replaces the parent as the base for the next step.
    dir.reset(next);
  }
  cur /= segs.back();
  // For the final name only its absence or a link matters. When it is not found, the path is
  // returned for the caller to create.
  if (int e = fs::injected_fault(fs::FsOp::Stat, cur)) {
    if (!fs::is_not_found_errno(e)) return err(CoreError::io_errno(e));
    return cur;
  }
  struct stat st {};
  // fstatat with AT_SYMLINK_NOFOLLOW inspects the name itself, relative to the last folder opened.
  if (::fstatat(dir.get(), segs.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (fs::is_not_found_errno(errno)) return cur;
    return err(CoreError::io_errno(errno));
  }
  if (S_ISLNK(st.st_mode)) return err(refused_link(cur));
  return cur;
}

// Removes every trailing slash, so "/" becomes empty.
std::string_view strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    // Keeps letters, digits and "-._~". Every other byte, including each byte of a multi-byte
    // UTF-8 character, becomes %XX. Example: "a b/é" gives "a%20b%2F%C3%A9".
    bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
                b == '_' || b == '~';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      // High nibble first, in upper-case hex.
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

// No file_id means no link. Trailing slashes of the base are removed before the query part is
// appended, with both ids percent-encoded.
std::optional<std::string> web_document_link(std::string_view web_base_url, std::string_view space_id,
                                             const std::optional<std::string>& file_id) {
  if (!file_id) return std::nullopt;
  std::string out(strip_trailing_slashes(web_base_url));
  out += "/documents?space=";
  out += percent_encode(space_id);
  out += "&file=";
  out += percent_encode(*file_id);
  return out;
}

}  // namespace norvane::core
