/*
 * Tests the helpers that turn sync keys into paths and links. normalize_rel_path and
 * trimmed_rel_path give the canonical key form, and is_canonical_rel_path checks it.
 * local_abs_path joins without checks. confined_join and confined_join_create_parents refuse keys
 * that could leave the root, reporting an errno, and are run on a temporary tree with links that
 * point outside. ScopedFsFaults injects failures into stat and mkdir. percent_encode and
 * web_document_link build the web link of a file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "index_fixture.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/core/index.hpp"
#include "norvane/core/paths.hpp"

namespace norvane::core {
namespace {

namespace stdfs = std::filesystem;
using test_support::TempDir;

// Marks inputs that have no canonical form.
constexpr std::nullopt_t kUnset = std::nullopt;

// The escaped second input reads a, two backslashes, b, backslash, dot, backslash, c.txt. Each
// backslash becomes a slash and the empty and dot segments drop out, giving a/b/c.txt. Any '..'
// segment refuses the whole path rather than being resolved, and segments are never trimmed.
TEST(RelPath, NormalizeTable) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"a/b/c.txt", "a/b/c.txt"},
      {"a\\\\b\\.\\c.txt", "a/b/c.txt"},
      {"//a//b/", "a/b"},
      {"./a/./b/.", "a/b"},
      {"..", kUnset},
      {"a/../b", kUnset},
      {"a/b/..", kUnset},
      {"a\\..\\b", kUnset},
      {"", kUnset},
      {"/", kUnset},
      {".", kUnset},
      {"./.", kUnset},
      {"C:/x", "C:/x"},
      {"C:\\x", "C:/x"},
      {"a/.../b", "a/.../b"},
      {"a/. /b", "a/. /b"},
      {" a / B ", " a / B "},
      {"\xC2\xA0nbsp", "\xC2\xA0nbsp"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_rel_path(c.in), c.out) << "[" << c.in << "]";
}

TEST(RelPath, TrimmedTable) {
  // These four count as white space at either end of the value; a zero-width space and invalid
  // bytes do not.
  const std::string nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80", nel = "\xC2\x85", lsep = "\xE2\x80\xA8";
  struct Case {
    std::string value, fallback, out;
  } cases[] = {
      {"Projets", "id-1", "Projets"},
      {"  Projets\t\n", "id-1", "Projets"},
      {nbsp + "Projets" + ideo, "id-1", "Projets"},
      {nel + lsep + "Équipe" + nbsp, "id-1", "Équipe"},
      {"   ", "a\\b", "a/b"},          // blank value: the fallback, normalised
      {"", " x ", " x "},              // the fallback itself is never trimmed
      {"..", "a\\..\\b", "a\\..\\b"},  // no canonical form: the fallback exactly
      {"  a b  ", "f", "a b"},         // inner spaces stay
      {"Mes Documents\\2024", "f", "Mes Documents/2024"},
      {"\xE2\x80\x8B"
       "zw",
       "f",
       "\xE2\x80\x8B"
       "zw"},  // U+200B is not white space
      {"\xC3"
       " x",
       "f",
       "\xC3"
       " x"},               // invalid UTF-8 is not white space either
      {" / ", "f/", "f/"},  // "/" is not blank but has no canonical form
  };
  // A blank value gives the fallback normalised. A value that trims to something with no canonical
  // form gives the fallback exactly as passed: " / " yields "f/", although "f/" would normalise to
  // "f".
  for (const auto& c : cases) EXPECT_EQ(trimmed_rel_path(c.value, c.fallback), c.out) << "[" << c.value << "]";
}

// Empty segments are dropped, but '..' and backslashes stay as segment text.
TEST(RelPath, LocalAbsPathAppendsSegmentsUnchecked) {
  const stdfs::path root = "/srv/sync";
  EXPECT_EQ(local_abs_path(root, ""), root);
  EXPECT_EQ(local_abs_path(root, "///"), root);
  EXPECT_EQ(local_abs_path(root, "a//b/"), root / "a" / "b");
  EXPECT_EQ(local_abs_path(root, "../x"), root / ".." / "x");
  EXPECT_EQ(local_abs_path(root, "a\\b"), root / "a\\b");
}

TEST(RelPath, CanonicalKeys) {
  // Only exact '.' and '..' segments are refused, so .../..a is canonical; a NUL byte makes a key
  // non-canonical.
  for (const char* k : {"a", "a/b", "C:/x", ".../..a"}) EXPECT_TRUE(is_canonical_rel_path(k)) << k;
  for (const std::string& k :
       std::vector<std::string>{"", "/a", "a/", "a//b", "./a", "a/..", "a\\b", std::string("a\0b", 3)})
    EXPECT_FALSE(is_canonical_rel_path(k)) << k;
}

class ConfinedJoinTest : public ::testing::Test {
 protected:
  // Builds root/docs/a.txt and outside/secret.txt, plus two links from inside the root to outside:
  // the folder link root/escape and the file link docs/link.txt.
  void SetUp() override {
    root_ = dir_.path() / "root";
    outside_ = dir_.path() / "outside";
    stdfs::create_directories(root_ / "docs");
    stdfs::create_directories(outside_);
    std::ofstream(root_ / "docs" / "a.txt") << "a";
    std::ofstream(outside_ / "secret.txt") << "s";
    stdfs::create_directory_symlink(outside_, root_ / "escape");
    stdfs::create_symlink(outside_ / "secret.txt", root_ / "docs" / "link.txt");
  }
  TempDir dir_;
  stdfs::path root_, outside_;
};

// Keys that fail the canonical check give EINVAL. A link on the way or at the end gives ELOOP, and
// a file used as a folder gives ENOTDIR. Every refusal is an Io error.
TEST_F(ConfinedJoinTest, RefusesKeysThatCouldLeaveTheRoot) {
  struct Case {
    std::string key;
    int err_no;
  } cases[] = {
      {"..", EINVAL},
      {"docs/../../outside/secret.txt", EINVAL},
      {"/etc/passwd", EINVAL},
      {"docs\\a.txt", EINVAL},
      {"docs//a.txt", EINVAL},
      {"", EINVAL},
      {"escape/secret.txt", ELOOP},  // a link on the way
      {"escape", ELOOP},             // the final component is a link
      {"docs/link.txt", ELOOP},
      {"docs/a.txt/x", ENOTDIR},  // a file where a folder should be
  };
  for (const auto& c : cases) {
    auto r = confined_join(root_, c.key);
    ASSERT_FALSE(r.ok()) << c.key;
    EXPECT_EQ(r.error().kind, CoreErrorKind::Io) << c.key;
    EXPECT_EQ(r.error().os_errno, c.err_no) << c.key << ": " << r.error().text();
  }
}

// Missing components are accepted, and a link is refused only below the root, not as the root
// itself.
TEST_F(ConfinedJoinTest, AcceptsExistingAndMissingPathsUnderTheRoot) {
  EXPECT_EQ(confined_join(root_, "docs/a.txt").value(), root_ / "docs" / "a.txt");
  EXPECT_EQ(confined_join(root_, "new/deeper/f.txt").value(), root_ / "new" / "deeper" / "f.txt");
  // The root itself may be a link the user chose.
  stdfs::create_directory_symlink(root_, dir_.path() / "root-link");
  EXPECT_EQ(confined_join(dir_.path() / "root-link", "docs/a.txt").value(),
            dir_.path() / "root-link" / "docs" / "a.txt");
}

TEST_F(ConfinedJoinTest, MetadataFailureIsAnErrorNotAMissingPath) {
  // Every stat fails with EIO, which must come back as the error rather than as a missing file.
  fs::ScopedFsFaults faults([](fs::FsOp op, const stdfs::path&) { return op == fs::FsOp::Stat ? EIO : 0; });
  auto r = confined_join(root_, "docs/a.txt");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_errno, EIO);
}

TEST_F(ConfinedJoinTest, CreatingParentsNeverFollowsALink) {
  auto made = confined_join_create_parents(root_, "n1/n2/f.txt");
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_EQ(made.value(), root_ / "n1" / "n2" / "f.txt");
  EXPECT_TRUE(stdfs::is_directory(root_ / "n1" / "n2"));
  // Only the parent folders are made; the target itself is not created.
  EXPECT_FALSE(stdfs::exists(made.value()));

  auto via_link = confined_join_create_parents(root_, "escape/sub/f.txt");
  ASSERT_FALSE(via_link.ok());
  EXPECT_EQ(via_link.error().os_errno, ELOOP);
  // The refused link leaves nothing created on its far side.
  EXPECT_FALSE(stdfs::exists(outside_ / "sub"));

  EXPECT_EQ(confined_join_create_parents(root_, "docs/link.txt").error().os_errno, ELOOP);
  EXPECT_EQ(confined_join_create_parents(root_, "a/../b").error().os_errno, EINVAL);
  EXPECT_EQ(confined_join_create_parents(root_, "docs/a.txt/x").error().os_errno, ENOTDIR);

  // Every mkdir now fails with ENOSPC, and that errno is returned.
  fs::ScopedFsFaults faults([](fs::FsOp op, const stdfs::path&) { return op == fs::FsOp::Mkdir ? ENOSPC : 0; });
  EXPECT_EQ(confined_join_create_parents(root_, "n3/f.txt").error().os_errno, ENOSPC);
}

TEST(WebLinks, PercentEncodeTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a b", "a%20b"},
      {"a/b", "a%2Fb"},
      {"a&b", "a%26b"},
      {"~-._", "~-._"},
      {"é", "%C3%A9"},
      {"AZaz09", "AZaz09"},
      {"?=#%+", "%3F%3D%23%25%2B"},
      {"", ""},
      {std::string("\0\xff", 2), "%00%FF"},
  };
  // Letters, digits and - . _ ~ pass through. Every other byte, NUL and each byte of a multi-byte
  // character included, becomes % followed by two upper-case hex digits.
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

TEST(WebLinks, DocumentLinkTable) {
  LocalFile row;
  row.local_path = "a.txt";
  row.space_id = "space 1";
  row.file_id = "f/1&x";
  // Trailing slashes of the base are dropped before /documents is added, so a base of only slashes
  // gives a relative link. Space and file ids are percent-encoded.
  EXPECT_EQ(web_document_link("https://app.example//", row),
            "https://app.example/documents?space=space%201&file=f%2F1%26x");
  EXPECT_EQ(web_document_link("https://app.example", row),
            "https://app.example/documents?space=space%201&file=f%2F1%26x");
  EXPECT_EQ(web_document_link("//", row), "/documents?space=space%201&file=f%2F1%26x");
  // Without a file id there is no link.
  row.file_id.reset();
  EXPECT_EQ(web_document_link("https://app.example", row), std::nullopt);
}

}  // namespace
}  // namespace norvane::core
