#include <gtest/gtest.h>

#include <map>
#include <string>

#include "norvane/core/user_dirs.hpp"

namespace norvane::core {
namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

struct Case {
  const char* name;
  UserDir which;
  std::map<std::string, std::string> env;
  std::string expected;  // the folder, or the error text
  bool ok;
};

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
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok)
      EXPECT_EQ(r.value(), std::filesystem::path(c.expected));
    else
      EXPECT_EQ(r.error(), c.expected);
  }
}

}  // namespace
}  // namespace norvane::core
