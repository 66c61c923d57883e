#include "norvane/core/user_dirs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>

#include "norvane/core/error.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/core/unique_fd.hpp"

namespace norvane::core {
namespace {

std::optional<std::filesystem::path> absolute(const EnvLookup& env, const char* name) {
  std::optional<std::string> v = env(name);
  if (!v || v->empty()) return std::nullopt;
  std::filesystem::path p(*v);
  if (!p.is_absolute()) return std::nullopt;  // the XDG rule: relative values are ignored
  return p;
}

struct Rule {
  const char* var;
  const char* under_home;
  const char* what;
};

Rule rule_of(UserDir which) {
  switch (which) {
    case UserDir::Data: return {"XDG_DATA_HOME", ".local/share", "data"};
    case UserDir::Config: return {"XDG_CONFIG_HOME", ".config", "configuration"};
    case UserDir::State: return {"XDG_STATE_HOME", ".local/state", "state"};
    case UserDir::Cache: return {"XDG_CACHE_HOME", ".cache", "cache"};
    case UserDir::Runtime: break;
  }
  return {"XDG_RUNTIME_DIR", nullptr, "runtime"};
}

std::atomic<bool> g_owner_set{false};
std::atomic<uid_t> g_owner{0};

uid_t expected_owner() { return g_owner_set.load() ? g_owner.load() : ::geteuid(); }

std::string refused(const std::filesystem::path& dir, const std::string& why) {
  return "Dossier refusé : « " + dir.string() + " » " + why;
}

std::string unusable(const std::filesystem::path& dir, const std::string& detail) {
  return "Dossier inutilisable : « " + dir.string() + " » : " + detail;
}

constexpr const char* kLink = "est un lien, pas un vrai dossier";
constexpr const char* kNotFolder = "n'est pas un dossier";

// As many links as the system follows in one path before it answers ELOOP.
constexpr int kMaxLinks = 40;

// Where to look for an entry: an open folder and a name in it.
struct Place {
  UniqueFd folder;  // O_PATH
  std::string name;
};

// Splits `path` (relative to `from`, or absolute) into its folder, opened, and its last name.
// Links among the folders are followed as for any path the user gives; the last name is not.
// A final '/' is left out, so "disk/data/" names "data" itself, which is judged.
Result<Place, int> place_of(int from, std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::filesystem::path p(path);
  std::string name = p.filename().string();
  std::filesystem::path folder = p.parent_path();
  if (name.empty()) {  // "/" itself
    name = ".";
    folder = p;
  }
  if (folder.empty()) folder = ".";
  UniqueFd fd(::openat(from, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return err(errno);
  return Place{std::move(fd), std::move(name)};
}

// Opens the folder at `dir`, following a link in its place only when the link is the user's own,
// and each further link the same way (a data folder kept on another disk): the link's text is read
// from the link whose owner was judged, and the folder at the end is opened without following
// anything more, so a link put there meanwhile is refused rather than followed.
Result<UniqueFd, std::string> open_own_folder(const std::filesystem::path& dir) {
  auto at = place_of(AT_FDCWD, dir.string());
  if (!at.ok()) return err(unusable(dir, os_error_text(at.error())));
  Place place = std::move(at).value();
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::fstatat(place.folder.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return err(unusable(dir, os_error_text(errno)));
    if (!S_ISLNK(st.st_mode)) break;
    if (st.st_uid != expected_owner() || links == kMaxLinks) return err(refused(dir, kLink));
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlinkat(place.folder.get(), place.name.c_str(), target.data(), target.size());
    if (n < 0) return err(unusable(dir, os_error_text(errno)));
    if (static_cast<size_t>(n) >= target.size()) return err(unusable(dir, os_error_text(ENAMETOOLONG)));
    target.resize(static_cast<size_t>(n));
    auto next = place_of(place.folder.get(), std::move(target));
    if (!next.ok()) return err(unusable(dir, os_error_text(next.error())));
    place = std::move(next).value();
  }
  int e = fs::injected_fault(fs::FsOp::Open, dir);
  UniqueFd fd(e == 0 ? ::openat(place.folder.get(), place.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                     : -1);
  if (e == 0 && !fd.valid()) e = errno;
  if (e == ELOOP) return err(refused(dir, kLink));
  if (e == ENOTDIR) return err(refused(dir, kNotFolder));
  if (e != 0) return err(unusable(dir, os_error_text(e)));
  return fd;
}

}  // namespace

void set_expected_owner_for_tests(std::optional<uid_t> uid) {
  if (uid) g_owner.store(*uid);
  g_owner_set.store(uid.has_value());
}

Result<Unit, std::string> ensure_own_dir(const std::filesystem::path& dir) {
  auto meta = fs::lstat_meta(dir);
  if (!meta.ok()) return err(unusable(dir, meta.error().detail));
  if (meta.value()) {
    const fs::FileType type = meta.value()->type;
    if (type != fs::FileType::Directory && type != fs::FileType::Symlink) return err(refused(dir, kNotFolder));
  } else if (auto made = fs::create_dir_private(dir); !made.ok()) {
    return err(unusable(dir, made.error().detail));
  }
  // Judged and tightened through one descriptor of the folder itself.
  NV_TRY(UniqueFd fd, open_own_folder(dir));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(unusable(dir, os_error_text(errno)));
  if (!S_ISDIR(st.st_mode)) return err(refused(dir, kNotFolder));
  if (st.st_uid != expected_owner())
    return err(refused(dir, "appartient à un autre utilisateur (uid " + std::to_string(st.st_uid) + ")"));
  const mode_t mode = st.st_mode & 07777;
  const mode_t private_mode = mode & ~static_cast<mode_t>(077);
  if (private_mode != mode && ::fchmod(fd.get(), private_mode) != 0)
    return err(refused(dir, "reste accessible à d'autres utilisateurs (" + os_error_text(errno) + ")"));
  return Unit{};
}

Result<std::filesystem::path, std::string> user_dir(UserDir which, const EnvLookup& env) {
  const Rule r = rule_of(which);
  if (auto p = absolute(env, r.var)) return *p;
  if (which == UserDir::Runtime) {
    auto cache = user_dir(UserDir::Cache, env);
    if (cache.ok()) return cache;
    return err(std::string("no per-user runtime folder: neither XDG_RUNTIME_DIR, XDG_CACHE_HOME nor HOME is set"));
  }
  if (auto home = absolute(env, "HOME")) return *home / r.under_home;
  return err(std::string("no per-user ") + r.what + " folder: neither " + r.var + " nor HOME is set");
}

}  // namespace norvane::core
