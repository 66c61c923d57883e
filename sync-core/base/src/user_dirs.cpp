#include "norvane/core/user_dirs.hpp"

#include <optional>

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

}  // namespace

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
