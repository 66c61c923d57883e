// The guard in front of every write of the pull, over real temporary trees.
#include "norvane/sync/safe_destination.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "norvane/core/fs.hpp"
#include "norvane/testing/fresh_dir.hpp"

namespace norvane::download_test {
namespace {

namespace stdfs = std::filesystem;

// Creates the missing parents first, so a case can place a file anywhere in its tree.
void touch(const stdfs::path& p, const std::string& content = "x") {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

// Each case gets a fresh base holding root, so links and folders beside root can model
// destinations that escape it.
struct Tree {
  stdfs::path base;  // holds "root" and things beside it
  stdfs::path root() const { return base / "root"; }
};

struct GuardCase {
  const char* name;
  // Builds the tree; answers the (sync root, destination) to check.
  std::function<std::pair<stdfs::path, stdfs::path>(const Tree&)> arrange;
  // The expected error is computed from the tree because several messages include absolute paths
  // inside it.
  std::function<std::optional<std::string>(const Tree&)> expected;  // none: success
  std::function<void(const Tree&)> after;                           // further checks
};

// Lets gtest print a failing parameter by its name rather than as raw bytes.
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

std::optional<std::string> ok(const Tree&) { return std::nullopt; }

const GuardCase kGuardCases[] = {
    {"missing parents are created",
     [](const Tree& t) {
       // On success the guard has created docs/a/b, which the after check confirms.
       return std::pair{t.root(), t.root() / "docs/a/b/c.txt"};
     },
     ok, [](const Tree& t) { EXPECT_TRUE(stdfs::is_directory(t.root() / "docs/a/b")); }},
    {"existing file may be replaced",
     [](const Tree& t) {
       touch(t.root() / "docs/c.txt");
       return std::pair{t.root(), t.root() / "docs/c.txt"};
     },
     ok,
     {}},
    {"root given with a trailing slash",
     [](const Tree& t) {
       // A root with a trailing slash must still be seen as containing the destination.
       return std::pair{stdfs::path(t.root().string() + "/"), t.root() / "docs/x.txt"};
     },
     ok, [](const Tree& t) { EXPECT_TRUE(stdfs::is_directory(t.root() / "docs")); }},
    {"root that is itself a link",
     [](const Tree& t) {
       // A root reached through a link is accepted. Only links below the root are refused.
       stdfs::create_symlink(t.root(), t.base / "via-link");
       return std::pair{t.base / "via-link", t.base / "via-link/docs/x.txt"};
     },
     ok,
     {}},
    {"folder on the way is a link",
     [](const Tree& t) {
       stdfs::create_directories(t.base / "elsewhere");
       stdfs::create_directories(t.root() / "docs");
       // The error names the first link under the root, docs/sub. The after check shows that
       // nothing, not even "deeper", was created inside elsewhere.
       stdfs::create_directory_symlink(t.base / "elsewhere", t.root() / "docs/sub");
       return std::pair{t.root(), t.root() / "docs/sub/deeper/x.txt"};
     },
     [](const Tree& t) { return "lien symbolique interdit dans le chemin : " + (t.root() / "docs/sub").string(); },
     [](const Tree& t) { EXPECT_TRUE(stdfs::is_empty(t.base / "elsewhere")); }},
    {"folder on the way is a dangling link",
     [](const Tree& t) {
       stdfs::create_directories(t.root());
       // A dangling link is refused too, and its missing target "not-yet" is not created by
       // following it.
       stdfs::create_directory_symlink(t.base / "not-yet", t.root() / "docs");
       return std::pair{t.root(), t.root() / "docs/x.txt"};
     },
     [](const Tree& t) { return "lien symbolique interdit dans le chemin : " + (t.root() / "docs").string(); },
     [](const Tree& t) { EXPECT_FALSE(stdfs::exists(t.base / "not-yet")); }},
    {"destination is a link",
     [](const Tree& t) {
       touch(t.base / "secret.txt", "secret");
       stdfs::create_directories(t.root() / "docs");
       stdfs::create_symlink(t.base / "secret.txt", t.root() / "docs/x.txt");
       return std::pair{t.root(), t.root() / "docs/x.txt"};
     },
     [](const Tree&) { return std::string("destination symbolique interdite"); },
     {}},
    {"destination beside the root",
     [](const Tree& t) {
       return std::pair{t.root(), t.base / "beside/x.txt"};
     },
     [](const Tree&) { return std::string("destination hors du dossier de synchronisation"); },
     [](const Tree& t) { EXPECT_FALSE(stdfs::exists(t.base / "beside")); }},
    {"destination in a folder whose name starts like the root",
     [](const Tree& t) {
       // "root-other" shares the string prefix "root", so containment must be judged by path
       // component, not by string prefix.
       return std::pair{t.root(), t.base / "root-other/x.txt"};
     },
     [](const Tree&) { return std::string("destination hors du dossier de synchronisation"); },
     {}},
    {"root itself",
     [](const Tree& t) {
       // The root itself is refused with the "résolue" message, and the after check shows that
       // nothing was created in it.
       return std::pair{t.root(), t.root()};
     },
     [](const Tree&) { return std::string("destination résolue hors du dossier de synchronisation"); },
     [](const Tree& t) { EXPECT_TRUE(stdfs::is_empty(t.root())); }},
    {"folder exists as a file",
     [](const Tree& t) {
       // docs is a regular file, so creating it as a folder fails with ENOTDIR.
       touch(t.root() / "docs");
       return std::pair{t.root(), t.root() / "docs/x.txt"};
     },
     [](const Tree&) { return std::string("mkdir impossible : Not a directory (os error 20)"); },
     {}},
    {"vanished root is not recreated",
     [](const Tree& t) {
       // With the root removed, the guard fails with ENOENT instead of recreating the root.
       stdfs::remove_all(t.root());
       return std::pair{t.root(), t.root() / "docs/x.txt"};
     },
     [](const Tree&) { return std::string("mkdir impossible : No such file or directory (os error 2)"); },
     [](const Tree& t) { EXPECT_FALSE(stdfs::exists(t.root())); }},
};

class SafeDestination : public ::testing::TestWithParam<GuardCase> {};

TEST_P(SafeDestination, Table) {
  const GuardCase& c = GetParam();
  // Each case runs in its own fresh folder, which is removed at the end of the case.
  Tree t{norvane::testing::fresh_dir("guard")};
  stdfs::create_directories(t.root());
  auto [root, dest] = c.arrange(t);
  auto r = sync::ensure_safe_destination(root, dest);
  auto want = c.expected(t);
  if (want) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), *want);
  } else {
    EXPECT_TRUE(r.ok()) << r.error();
  }
  if (c.after) c.after(t);
  stdfs::remove_all(t.base);
}

// Case names become test names by replacing every non-alphanumeric character with '_', so "root
// itself" becomes "root_itself".
INSTANTIATE_TEST_SUITE_P(Guard, SafeDestination, ::testing::ValuesIn(kGuardCases), [](const auto& info) {
  std::string n;
  for (char ch : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
});

// A metadata read that fails for another reason than "not found" is an error, not a free pass.
TEST(SafeDestinationFaults, InspectionFailuresAreReported) {
  Tree t{norvane::testing::fresh_dir("guard-faults")};
  stdfs::create_directories(t.root() / "docs");
  touch(t.root() / "docs/x.txt");
  using core::fs::FsOp;
  {
    // EIO on the stat of the docs folder is reported as a path inspection error. The next block
    // shows that EIO on the destination itself gets its own message.
    core::fs::ScopedFsFaults hook(
        [&](FsOp op, const stdfs::path& p) { return op == FsOp::Stat && p == t.root() / "docs" ? EIO : 0; });
    auto r = sync::ensure_safe_destination(t.root(), t.root() / "docs/x.txt");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "inspection chemin impossible : Input/output error (os error 5)");
  }
  {
    core::fs::ScopedFsFaults hook(
        [&](FsOp op, const stdfs::path& p) { return op == FsOp::Stat && p == t.root() / "docs/x.txt" ? EIO : 0; });
    auto r = sync::ensure_safe_destination(t.root(), t.root() / "docs/x.txt");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "inspection destination impossible : Input/output error (os error 5)");
  }
  stdfs::remove_all(t.base);
}

TEST(FillText, ReplacesPlaceholdersInOrder) {
  // fill_text fills each "{}" left to right. Placeholders beyond the arguments stay as they are,
  // and an inserted "{}" is not expanded again.
  EXPECT_EQ(sync::fill_text("a {} b {} c", {"1", "2"}), "a 1 b 2 c");
  EXPECT_EQ(sync::fill_text("{} {}", {"only"}), "only {}");
  EXPECT_EQ(sync::fill_text("{}", {"{}"}), "{}");
}

}  // namespace
}  // namespace norvane::download_test
