// The path rules and the UTF-8 toolkit on any text: canonical keys, trimmed folder names, the
// confined join under a real root that holds links pointing out of it, and the strict decoder.
//   - a normalised key is canonical and normalises to itself;
//   - a confined join that succeeds names a place under the root, reached without a link;
//   - the lossy copy is valid UTF-8 and equals the input exactly when the input is valid;
//   - trimming returns a part of its input and is idempotent.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "norvane/core/paths.hpp"
#include "norvane/core/utf8.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace norvane::core;

void check(bool ok) {
  if (!ok) std::abort();
}

// root/a/f (file), root/a/b/ (folder), root/out -> / and root/a/up -> .. (links leading out).
const stdfs::path& fuzz_root() {
  static const stdfs::path root = [] {
    std::string tmpl = (stdfs::temp_directory_path() / "nv-fuzz-root-XXXXXX").string();
    check(::mkdtemp(tmpl.data()) != nullptr);
    stdfs::path r = stdfs::canonical(tmpl);
    stdfs::create_directories(r / "a" / "b");
    check(::close(::creat((r / "a" / "f").c_str(), 0600)) == 0);
    stdfs::create_symlink("/", r / "out");
    stdfs::create_symlink("..", r / "a" / "up");
    return r;
  }();
  return root;
}

void check_confined(const stdfs::path& root, std::string_view key) {
  auto joined = confined_join(root, key);
  if (!joined.ok()) return;
  const std::string& p = joined.value().native();
  check(p.size() > root.native().size() + 1);
  check(p.compare(0, root.native().size(), root.native()) == 0 && p[root.native().size()] == '/');
  // Every existing component after the root is a real folder or the final entry, never a link.
  stdfs::path cur = root;
  for (const auto& part : joined.value().lexically_relative(root)) {
    check(part != ".." && part != ".");
    cur /= part;
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) break;  // the rest does not exist yet
    check(!S_ISLNK(st.st_mode));
  }
}

void check_utf8(std::string_view text) {
  const std::string lossy = lossy_utf8(text);
  check(is_valid_utf8(lossy));
  check(is_valid_utf8(text) == (lossy == text));
  size_t i = 0;
  while (i < text.size()) {
    const Utf8Step step = decode_utf8_at(text, i);
    check(step.len >= 1 && step.len <= 4 && i + step.len <= text.size());
    if (step.cp) check(*step.cp <= 0x10FFFF && !(*step.cp >= 0xD800 && *step.cp <= 0xDFFF));
    i += step.len;
  }
  const std::string_view trimmed = trim_unicode_space(text);
  check(trimmed.empty() ||
        (trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size()));
  check(trim_unicode_space(trimmed) == trimmed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool has_nul = text.find('\0') != std::string_view::npos;

  if (auto key = normalize_rel_path(text)) {
    check(!key->empty());
    check(normalize_rel_path(*key) == key);
    if (!has_nul) check(is_canonical_rel_path(*key));
  }
  if (is_canonical_rel_path(text)) check(normalize_rel_path(text) == std::string(text));

  const std::string folder = trimmed_rel_path(text, "fallback-id");
  check(folder == "fallback-id" || is_canonical_rel_path(folder) || has_nul);

  check_confined(fuzz_root(), text);
  check_utf8(text);

  const std::string encoded = percent_encode(text);
  for (char c : encoded) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~' || c == '%';
    check(unreserved);
  }
  (void)local_abs_path(fuzz_root(), text);
  return 0;
}
