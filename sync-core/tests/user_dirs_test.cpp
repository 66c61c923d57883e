/*
 * Tests how the per-user folders are chosen from the environment, and the checks that make or
 * accept a private folder. user_dir reads variables only through the lookup that env_of builds, so
 * each case sees just the variables it lists and never the process's own. ensure_own_dir runs
 * against real temporary folders. Missing ones are made 0700, open ones tightened, and files,
 * other accounts' folders and links are refused with exact texts. ScopedExpectedOwnerForTests and
 * fs::ScopedFsFaults change the expected owner and make stat fail for as long as they live.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "index_fixture.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/core/user_dirs.hpp"

namespace norvane::core {
namespace {

// The map is captured by value, so the lookup outlives its argument. A name absent from the map
// gives nullopt, while a name mapped to "" gives an empty string, which lets cases check that an
// empty value counts as unset.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// One row per check: the folder kind, the only environment the lookup sees, and either the
// expected path (ok true) or the exact error text (ok false).
struct Case {
  const char* name;
  UserDir which;
  std::map<std::string, std::string> env;
  std::string expected;  // the folder, or the error text
  bool ok;
};

// An XDG variable is used only when absolute and non-empty; otherwise HOME plus a fixed suffix,
// e.g. HOME=/home/u gives /home/u/.local/share for Data. Runtime falls back to the cache folder
// (XDG_CACHE_HOME, then HOME/.cache) and never to TMPDIR; a relative or empty HOME counts as
// unset.
TEST(UserDirs, XdgWhenAbsoluteElseHomeElseAnErrorNeverASharedFolder) {
  const Case cases[] = {
      {"data from XDG", UserDir::Data, {{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/x/data", true},
      {"data from HOME", UserDir::Data, {{"HOME", "/home/u"}}, "/home/u/.local/share", true},
      {"relative XDG ignored",
       UserDir::Data,
       {{"XDG_DATA_HOME", "rel/data"}, {"HOME", "/home/u"}},
       "/home/u/.local/share",
       true},
      {"empty XDG ignored", UserDir::Data, {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share", true},
      {"config from HOME", UserDir::Config, {{"HOME", "/home/u"}}, "/home/u/.config", true},
      {"state from XDG", UserDir::State, {{"XDG_STATE_HOME", "/s"}}, "/s", true},
      {"state from HOME", UserDir::State, {{"HOME", "/home/u"}}, "/home/u/.local/state", true},
      {"cache from HOME", UserDir::Cache, {{"HOME", "/home/u"}}, "/home/u/.cache", true},
      {"runtime from XDG",
       UserDir::Runtime,
       {{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"HOME", "/home/u"}},
       "/run/user/1000",
       true},
      {"runtime falls back to the cache folder", UserDir::Runtime, {{"HOME", "/home/u"}}, "/home/u/.cache", true},
      {"runtime from XDG cache", UserDir::Runtime, {{"XDG_CACHE_HOME", "/c"}}, "/c", true},
      {"data: nothing set", UserDir::Data, {}, "no per-user data folder: neither XDG_DATA_HOME nor HOME is set", false},
      {"data: relative HOME",
       UserDir::Data,
       {{"HOME", "home/u"}},
       "no per-user data folder: neither XDG_DATA_HOME nor HOME is set",
       false},
      {"data: empty HOME",
       UserDir::Data,
       {{"HOME", ""}},
       "no per-user data folder: neither XDG_DATA_HOME nor HOME is set",
       false},
      {"config: nothing set",
       UserDir::Config,
       {},
       "no per-user configuration folder: neither XDG_CONFIG_HOME nor HOME is set",
       false},
      {"state: nothing set",
       UserDir::State,
       {},
       "no per-user state folder: neither XDG_STATE_HOME nor HOME is set",
       false},
      {"cache: nothing set",
       UserDir::Cache,
       {},
       "no per-user cache folder: neither XDG_CACHE_HOME nor HOME is set",
       false},
      {"runtime: nothing set",
       UserDir::Runtime,
       {{"TMPDIR", "/tmp"}},
       "no per-user runtime folder: neither XDG_RUNTIME_DIR, XDG_CACHE_HOME nor HOME is set",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = user_dir(c.which, env_of(c.env));
    // A failed ASSERT ends the test, so value() or error() is never read from the wrong side of
    // the result.
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok)
      EXPECT_EQ(r.value(), std::filesystem::path(c.expected));
    else
      EXPECT_EQ(r.error(), c.expected);
  }
}

// lstat reports a link's own mode rather than its target's. The mask keeps permission, setuid,
// setgid and sticky bits and drops the file type; a failed lstat gives 0, which matches none of
// the modes checked.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(OwnDir, MadeOrTightenedWhenOursRefusedWhenForeignOrNotAFolder) {
  test_support::TempDir tmp;
  const std::filesystem::path base = tmp.path();

  // Missing: made 0700 with its parents.
  const std::filesystem::path fresh = base / "a" / "b" / "app";
  ASSERT_TRUE(ensure_own_dir(fresh).ok());
  EXPECT_EQ(mode_of(fresh), 0700u);
  // The parents made on the way are private too, not only the last folder.
  EXPECT_EQ(mode_of(base / "a"), 0700u);

  // Ours but open to everyone (made before by a careless tool): tightened; a stricter mode stays.
  const std::filesystem::path open_dir = base / "open";
  std::filesystem::create_directory(open_dir);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  // Tightening only removes access: 0777 becomes 0700, but 0500 below stays 0500 instead of being
  // widened to 0700.
  ASSERT_TRUE(ensure_own_dir(open_dir).ok());
  EXPECT_EQ(mode_of(open_dir), 0700u);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0500), 0);
  ASSERT_TRUE(ensure_own_dir(open_dir).ok());
  EXPECT_EQ(mode_of(open_dir), 0500u);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0700), 0);

  // A file in the folder's place: refused.
  std::ofstream(base / "file") << "x";
  auto file = ensure_own_dir(base / "file");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), "Dossier refusé : « " + (base / "file").string() + " » n'est pas un dossier");

  // Another account's folder (mode 0777, as an attacker leaves it): refused, mode untouched.
  const std::filesystem::path theirs = base / "theirs";
  std::filesystem::create_directory(theirs);
  ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
  {
    // As if the program ran as another user: this test's folder is then another account's.
    ScopedExpectedOwnerForTests other(::geteuid() + 1000);
    auto r = ensure_own_dir(theirs);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Dossier refusé : « " + theirs.string() + " » appartient à un autre utilisateur (uid " +
                             std::to_string(::geteuid()) + ")");
  }
  // The refusal changed nothing: the mode set above is still there after the scope ends.
  EXPECT_EQ(mode_of(theirs), 0777u);
  // Only root can hand a folder to another uid, so the check with a truly foreign owner runs only
  // then.
  if (::geteuid() == 0) {
    // As root (CI), a folder truly owned by another uid.
    ASSERT_EQ(::chown(theirs.c_str(), 4321, 4321), 0);
    auto r = ensure_own_dir(theirs);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Dossier refusé : « " + theirs.string() + " » appartient à un autre utilisateur (uid 4321)");
    EXPECT_EQ(mode_of(theirs), 0777u);
  }

  // Failures to look are not taken for a missing folder.
  fs::ScopedFsFaults faults([](fs::FsOp op, const std::filesystem::path&) { return op == fs::FsOp::Stat ? EIO : 0; });
  auto r = ensure_own_dir(fresh);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Dossier inutilisable : « " + fresh.string() + " » : Input/output error (os error 5)");
}

// A user may keep the folder on another disk through a link: followed when every link on the way
// and the folder it leads to are the user's own, the folder passing the same checks as an
// unlinked one. Another account's link, or a link to another account's folder, is refused.
TEST(OwnDir, ALinkIsFollowedOnlyWhenItAndItsFolderAreTheUsersOwn) {
  namespace stdfs = std::filesystem;
  // Cases that need another account's file return false from make when this is false, and are then
  // skipped.
  const bool root = ::geteuid() == 0;  // only root can give a file to another account
  const uid_t other = 4321;
  struct Case {
    const char* name;
    // Makes `link` (and what it leads to under `disk`); returns false when this user cannot.
    std::function<bool(const stdfs::path& link, const stdfs::path& disk)> make;
    // "<missing>" marks the case where the target does not exist and the error comes from the
    // system, not a refusal.
    std::string why;  // "" when accepted, else the end of the refusal after "« link » "
    // When set, that uid is the expected owner during the call, so the user's own link and folder
    // look foreign.
    std::optional<uid_t> expected_owner = std::nullopt;
  };
  auto folder = [](const stdfs::path& p) {
    stdfs::create_directories(p);
    // Every target starts at 0777, so finding 0700 afterwards shows that ensure_own_dir tightened
    // it.
    return ::chmod(p.c_str(), 0777) == 0;  // as another disk's folder often is
  };
  auto give = [&](const stdfs::path& p, bool link) {
    // lchown changes the link itself and chown the folder it leads to.
    return root && (link ? ::lchown(p.c_str(), other, other) : ::chown(p.c_str(), other, other)) == 0;
  };
  const Case cases[] = {
      {"own link to an own folder",
       [&](auto& link, auto& disk) {
         stdfs::create_directory_symlink(disk / "data", link);
         return folder(disk / "data");
       },
       ""},
      {"relative link",
       [&](auto& link, auto& disk) {
         // The link holds a path relative to its own folder, home, so it is resolved from there
         // and not from the working folder.
         stdfs::create_directory_symlink(stdfs::relative(disk / "data", link.parent_path()), link);
         return folder(disk / "data");
       },
       ""},
      {"chain of own links, the last written with a final slash",
       [&](auto& link, auto& disk) {
         stdfs::create_symlink(disk / "hop", link);
         // The final slash makes the last hop name the folder as a directory; it must still
         // resolve to the same checked folder.
         stdfs::create_symlink((disk / "data").string() + "/", disk / "hop");
         return folder(disk / "data");
       },
       ""},
      {"another account's link",
       [&](auto& link, auto& disk) {
         stdfs::create_directory_symlink(disk / "data", link);
         return folder(disk / "data") && give(link, true);
       },
       "est un lien, pas un vrai dossier"},
      {"own link to another account's folder",
       [&](auto& link, auto& disk) {
         stdfs::create_directory_symlink(disk / "data", link);
         return folder(disk / "data") && give(disk / "data", false);
       },
       "appartient à un autre utilisateur (uid 4321)"},
      {"another account's link in the middle of the chain",
       [&](auto& link, auto& disk) {
         stdfs::create_symlink(disk / "hop", link);
         stdfs::create_symlink(disk / "data", disk / "hop");
         return folder(disk / "data") && give(disk / "hop", true);
       },
       "est un lien, pas un vrai dossier"},
      {"own link and folder, seen by another account",
       [&](auto& link, auto& disk) {
         stdfs::create_directory_symlink(disk / "data", link);
         return folder(disk / "data");
       },
       "est un lien, pas un vrai dossier", ::geteuid() + 1000},
      {"own link to a file",
       [&](auto& link, auto& disk) {
         stdfs::create_directories(disk);
         std::ofstream(disk / "data") << "x";
         stdfs::create_symlink(disk / "data", link);
         return true;
       },
       "n'est pas un dossier"},
      {"own link to nothing (a disk not mounted)",
       [&](auto& link, auto& disk) {
         stdfs::create_symlink(disk / "data", link);
         return true;
       },
       "<missing>"},
      {"links in a loop",
       [&](auto& link, auto& disk) {
         stdfs::create_directories(disk);
         stdfs::create_symlink(disk / "b", link);
         // b points back at link, so following the chain never ends on a folder.
         stdfs::create_symlink(link, disk / "b");
         return true;
       },
       "est un lien, pas un vrai dossier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir tmp;
    const stdfs::path link = tmp.path() / "home" / "app";
    const stdfs::path disk = tmp.path() / "disk";
    stdfs::create_directories(link.parent_path());
    stdfs::create_directories(disk);
    // Only a non-root run may fail to build a case.
    if (!c.make(link, disk)) {
      ASSERT_FALSE(root);
      continue;  // another account's file needs root
    }
    // Taken before the call so a refusal can be shown to leave the target's mode alone; 0 when
    // disk/data does not exist.
    const mode_t before = mode_of(disk / "data");
    // Declared outside the scope so the result outlives the ScopedExpectedOwnerForTests installed
    // below.
    Result<Unit, std::string> r = err(std::string());
    {
      // The optional installs the owner override only for cases that name one, and removes it
      // before the checks run as the real user.
      std::optional<ScopedExpectedOwnerForTests> as;
      if (c.expected_owner) as.emplace(*c.expected_owner);
      r = ensure_own_dir(link);
    }
    if (c.why.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      // Acceptance acts on the folder at the end of the links: its 0777 becomes 0700.
      EXPECT_EQ(mode_of(disk / "data"), 0700u) << "the folder it leads to is made private";
      struct stat st {};
      ASSERT_EQ(::lstat(link.c_str(), &st), 0);
      // The link itself is neither replaced nor removed.
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays";
      continue;
    }
    ASSERT_FALSE(r.ok());
    if (c.why == "<missing>") {
      EXPECT_EQ(r.error(), "Dossier inutilisable : « " + link.string() + " » : No such file or directory (os error 2)");
      // A dangling link must not lead to creating a folder where it points.
      EXPECT_FALSE(stdfs::exists(disk / "data")) << "nothing made at the link's end";
    } else {
      EXPECT_EQ(r.error(), "Dossier refusé : « " + link.string() + " » " + c.why);
      EXPECT_EQ(mode_of(disk / "data"), before) << "nothing done through a refused link";
    }
  }
}

// read_own_file refuses a link as the named file with ELOOP, while read_file reads the same path
// by following it.
TEST(OwnFile, ReadWithoutFollowingALink) {
  test_support::TempDir tmp;
  std::ofstream(tmp.path() / "elsewhere.json") << "{}";
  std::filesystem::create_symlink(tmp.path() / "elsewhere.json", tmp.path() / "config.json");
  auto linked = fs::read_own_file(tmp.path() / "config.json");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().os_errno, ELOOP);
  EXPECT_EQ(fs::read_own_file(tmp.path() / "elsewhere.json").value(), "{}");
  EXPECT_EQ(fs::read_file(tmp.path() / "config.json").value(), "{}") << "the plain reader still follows";
}

}  // namespace
}  // namespace norvane::core
