// The random walk, the replay of recorded steps, and the shrinking of a failing list.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "world.hpp"

namespace norvane::model {

// ---- steps as data

json::Value Step::to_json() const {
  json::Value v = json::Value::array();
  v.push_back(op);
  for (const auto& a : args) v.push_back(a);
  return v;
}

std::optional<Step> Step::from_json(const json::Value& v) {
  if (!v.is_array() || v.empty() || !v[0].is_string()) return std::nullopt;
  Step s;
  s.op = v[0].get<std::string>();
  for (size_t i = 1; i < v.size(); ++i) {
    if (!v[i].is_string()) return std::nullopt;
    s.args.push_back(v[i].get<std::string>());
  }
  return s;
}

std::string Step::text() const {
  auto t = json::dump_compact(to_json());
  return t.ok() ? t.value() : op;
}

json::Value steps_to_json(const std::vector<Step>& steps) {
  json::Value v = json::Value::array();
  for (const auto& s : steps) v.push_back(s.to_json());
  return v;
}

std::optional<std::vector<Step>> steps_from_json(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc.ok() || !doc.value().root().is_array()) return std::nullopt;
  std::vector<Step> out;
  for (const auto& v : doc.value().root()) {
    auto s = Step::from_json(v);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

namespace {

// ---- the random walk

class Walk {
 public:
  Walk(const World& w, uint64_t seed) : w_(w), rng_(seed), seed_(seed) {}

  Step next(size_t index) {
    index_ = index;
    for (;;) {
      if (auto s = pick()) return *s;
    }
  }

 private:
  template <typename T>
  const T& any(const std::vector<T>& v) {
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng_)];
  }
  int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  // A content tag unique to this seed and step, of a random length (or of `same_size`).
  std::string content(std::optional<uint64_t> same_size = std::nullopt) {
    std::string tag = "s" + std::to_string(seed_) + "-" + std::to_string(index_) + "-" + std::to_string(tags_++);
    size_t len;
    if (same_size && *same_size >= tag.size()) {
      len = *same_size;
    } else {
      const int kind = between(0, 9);
      len = kind < 7 ? between(24, 300) : kind < 9 ? between(1000, 80000) : between(200000, 400000);
    }
    return tag + "|" + std::to_string(len);
  }
  // A path that no file of the walk has had yet.
  std::string fresh_path() {
    static const std::vector<std::string> folders = {"/", "/a/", "/b/", "/a/c/"};
    return any(folders) + "f" + std::to_string(names_++) + ".txt";
  }
  const SpaceInfo& space() { return any(w_.spaces()); }
  // Most cycles change few files: kill points are taken among the first changes.
  std::string kill() { return chance(0.3) ? std::to_string(between(1, chance(0.7) ? 6 : 40)) : std::string(); }
  // A cycle's kill point: now and then just after a download's or a move's rename (pull) or just
  // after the server completed an upload (push), before the row that records it.
  std::string cycle_kill(bool pull) {
    if (chance(0.1)) return pull ? "rename:" + std::to_string(between(1, 3)) : std::string("complete");
    return kill();
  }

  // The user's files: none of the temporary names, and nothing in a dot-folder (an application's
  // settings and its own files there are not the user's to change).
  static bool user_name(const std::string& key) {
    return key.find(".part") == std::string::npos && key.find("/.") == std::string::npos;
  }

  // A name no file of the walk has had yet, in the folder of `key` (which exists: a folder made
  // now would take the inode number an `inode_reuse` wants to hand on).
  std::string fresh_name_beside(const std::string& key) {
    return key.substr(0, key.rfind('/') + 1) + "f" + std::to_string(names_++) + ".txt";
  }

  // The chained actions. A synchronised file (the same content on both sides, its row at rest)
  // renamed while the colleague takes its new name, its move refused once it waited and the user
  // edited it; or an application's empty file in a dot-folder the index follows, beside a
  // synchronised empty file the user deletes.
  std::optional<Step> chained(bool stray, const std::vector<LocalEntry>& mine) {
    const SpaceInfo& s = space();
    if (stray) {
      Step step{"empty_stray", {s.id, fresh_path(), "/.config/LOCK" + std::to_string(names_++), content()}};
      if (chance(0.5)) step.args.push_back("secret");
      return step;
    }
    const std::vector<std::string> synced = synced_paths(s, mine);
    if (synced.empty()) return std::nullopt;
    return Step{"refused_move", {s.id, any(synced), fresh_path(), content(), content()}};
  }

  // The server paths of a space's files that are synchronised here (the same content on both
  // sides, the row at rest).
  std::vector<std::string> synced_paths(const SpaceInfo& s, const std::vector<LocalEntry>& mine) {
    std::vector<std::string> synced;
    const auto rows = w_.rows();
    for (const auto& f : w_.remote_files(s.id)) {
      const std::string key = w_.key_of(s.id, f.path);
      const bool same = std::any_of(mine.begin(), mine.end(),
                                    [&](const LocalEntry& e) { return e.key == key && e.sha256 == f.sha256; });
      const bool at_rest = std::any_of(rows.begin(), rows.end(), [&](const core::LocalFile& r) {
        return r.local_path == key && r.file_id == f.id && r.sync_state == core::SyncState::Idle &&
               r.pin_state != core::PinState::Evicted;
      });
      if (same && at_rest) synced.push_back(f.path);
    }
    return synced;
  }

  // The chained actions about names: the same rename on both sides, a copy plus a rename in one
  // scan, rename chains of files and folders, a new save under a name whose delete waits, a server
  // swap met by an edit here, a file that comes to a freed name, a save keeping a backup.
  std::optional<Step> names(int r, const std::vector<LocalEntry>& mine) {
    const SpaceInfo& s = space();
    const std::vector<std::string> synced = synced_paths(s, mine);
    if (r < 142) {
      if (synced.empty()) return std::nullopt;
      return Step{
          "same_rename",
          {s.id, any(synced), fresh_path(), chance(0.5) ? content() : std::string(), chance(0.5) ? "pull" : "push"}};
    }
    if (r < 144) {  // copies named to sort before and after the new name, in its folder
      if (synced.empty()) return std::nullopt;
      const std::string& from = any(synced);
      const std::string dir = from.substr(0, from.rfind('/') + 1), n = std::to_string(names_++) + ".txt";
      Step step{"copy_rename", {s.id, from, dir + "n-" + n}};
      for (const char* prefix : {"0-", "a-", "m-", "z-"})
        if (step.args.size() == 3 || chance(0.5)) step.args.push_back(dir + prefix + n);
      return step;
    }
    if (r < 146) {
      if (synced.size() < 2) return std::nullopt;
      const std::string& a = any(synced);
      const std::string& b = any(synced);
      if (a == b) return std::nullopt;
      return Step{"rename_chain", {s.id, a, b, fresh_path(), chance(0.3) ? content() : std::string()}};
    }
    if (r < 148) {  // two folders of the user's
      std::vector<std::string> folders;
      for (const auto& e : mine) {
        auto rp = w_.remote_of(e.key);
        if (!rp || rp->first != s.id) continue;
        const std::string dir = rp->second.substr(0, rp->second.rfind('/'));
        if (!dir.empty() && std::find(folders.begin(), folders.end(), dir) == folders.end()) folders.push_back(dir);
      }
      if (folders.size() < 2) return std::nullopt;
      const std::string& old_folder = any(folders);
      const std::string& new_folder = any(folders);
      auto inside = [](const std::string& x, const std::string& y) { return x == y || x.rfind(y + "/", 0) == 0; };
      if (inside(old_folder, new_folder) || inside(new_folder, old_folder)) return std::nullopt;
      return Step{"folder_chain", {s.id, old_folder, old_folder + "-d" + std::to_string(names_++), new_folder}};
    }
    if (r < 150) {
      if (synced.empty()) return std::nullopt;
      return Step{"delete_waits", {s.id, any(synced), content()}};
    }
    if (r < 152) {
      if (synced.size() < 2) return std::nullopt;
      const std::string& a = any(synced);
      const std::string& b = any(synced);
      if (a == b) return std::nullopt;
      return Step{"swap_edit", {s.id, a, b, content()}};
    }
    if (r > 154) {  // a save keeping a backup; now and then met by the colleague's edit, twice, the backup deleted
      if (synced.empty()) return std::nullopt;
      Step step{"backup_save",
                {s.id, any(synced), chance(0.5) ? ".bak" : "~", chance(0.5) ? content() : std::string(), content(),
                 chance(0.4) ? content() : std::string()}};
      if (!step.args[5].empty() && chance(0.3)) step.args.push_back("now");
      if (chance(0.3)) step.args.push_back("drop");
      return step;
    }
    // A freed file (or one to free now), and a file coming to its name.
    std::vector<std::string> targets = synced;
    for (const auto& row : w_.rows())
      if (row.space_id == s.id && row.pin_state == core::PinState::Evicted)
        if (auto rp = w_.remote_of(row.local_path)) targets.push_back(rp->second);
    if (targets.empty()) return std::nullopt;
    const std::string& target = any(targets);
    static const std::vector<std::string> ways = {"save", "editor", "copy", "rename"};
    const std::string& how = any(ways);
    if (how == "save" || how == "editor") return Step{"freed_name", {s.id, target, how, content()}};
    std::vector<std::string> sources;
    for (const auto& e : mine)
      if (auto rp = w_.remote_of(e.key); rp && rp->first == s.id && rp->second != target) sources.push_back(rp->second);
    if (sources.empty()) return std::nullopt;
    return Step{"freed_name", {s.id, target, how, any(sources)}};
  }

  std::optional<Step> pick() {
    const int r = between(0, 156);
    auto local = w_.local_files();
    std::vector<LocalEntry> mine;
    for (auto& e : local)
      if (user_name(e.key)) mine.push_back(e);

    if (r >= 140) return names(r, mine);
    if (r >= 136) return chained(r >= 138, mine);
    if (r >= 132) {  // a file deleted, and an unrelated one saved that gets its inode number
      if (mine.empty()) return std::nullopt;
      const LocalEntry& e = any(mine);
      return Step{"inode_reuse", {e.key, fresh_name_beside(e.key), content()}};
    }

    // The walk keeps the spaces small (a long run stays fast): past a few dozen files, new files
    // give way to deletions.
    constexpr size_t kEnough = 60;
    if (r < 12 && mine.size() > kEnough) return Step{"local_delete", {any(mine).key}};
    if (r < 12) {  // a new local file
      const SpaceInfo& s = space();
      return Step{"local_write", {s.folder + fresh_path(), content()}};
    }
    if (r < 22) {  // an edit, half of them of the same size
      if (mine.empty()) return std::nullopt;
      const LocalEntry& e = any(mine);
      return Step{"local_write", {e.key, chance(0.5) ? content(e.size) : content()}};
    }
    if (r < 28) {
      if (mine.empty()) return std::nullopt;
      return Step{"local_delete", {any(mine).key}};
    }
    if (r < 34) {  // a rename, possibly to another folder of the same space
      if (mine.empty()) return std::nullopt;
      const LocalEntry& e = any(mine);
      auto rp = w_.remote_of(e.key);
      if (!rp) return std::nullopt;
      return Step{"local_rename", {e.key, w_.key_of(rp->first, fresh_path())}};
    }
    if (r < 36) {  // a case-only rename
      if (mine.empty()) return std::nullopt;
      const LocalEntry& e = any(mine);
      std::string to = e.key;
      size_t slash = to.rfind('/');
      char& c = to[slash + 1];
      c = (c == 'f') ? 'F' : (c == 'F' ? 'f' : c);
      if (to == e.key) return std::nullopt;
      return Step{"local_rename", {e.key, to}};
    }
    if (r < 38) {
      if (mine.size() < 2) return std::nullopt;
      const LocalEntry& a = any(mine);
      const LocalEntry& b = any(mine);
      if (a.key == b.key) return std::nullopt;
      return Step{"local_swap", {a.key, b.key}};
    }

    const SpaceInfo& s = space();
    auto remote = w_.remote_files(s.id);
    if (r < 48 && remote.size() > kEnough / 2) return Step{"remote_delete", {s.id, any(remote).path}};
    if (r < 48) return Step{"remote_write", {s.id, fresh_path(), content()}};
    if (r < 49) {  // a file named as another file's temporary download used to be
      if (remote.empty()) return std::nullopt;
      return Step{"remote_write", {s.id, any(remote).path + ".nv.part", content()}};
    }
    if (r < 59) {
      if (remote.empty()) return std::nullopt;
      const auto& f = any(remote);
      return Step{"remote_write",
                  {s.id, f.path, chance(0.5) ? content(static_cast<uint64_t>(f.size_bytes)) : content()}};
    }
    if (r < 64) {
      if (remote.empty()) return std::nullopt;
      return Step{"remote_delete", {s.id, any(remote).path}};
    }
    if (r < 69) {
      if (remote.empty()) return std::nullopt;
      return Step{"remote_move", {s.id, any(remote).path, fresh_path()}};
    }
    if (r < 70) {
      if (remote.size() < 2) return std::nullopt;
      const auto& a = any(remote);
      const auto& b = any(remote);
      if (a.path == b.path) return std::nullopt;
      return Step{"remote_swap", {s.id, a.path, b.path}};
    }
    if (r < 72) {  // a local delete over a remote edit this client never saw
      std::vector<fake::RemoteFile> both;
      for (const auto& f : remote)
        for (const auto& e : mine)
          if (e.key == w_.key_of(s.id, f.path)) both.push_back(f);
      if (both.empty()) return std::nullopt;
      return Step{"delete_then_remote_edit", {s.id, any(both).path, content()}};
    }
    if (r < 74)  // both sides create one path; the user then moves his file away and writes anew
      return Step{"both_create", {s.id, fresh_path(), content(), content(), fresh_path(), content()}};
    if (r < 76) {  // the colleague moves and edits a file the user renamed the same way
      std::vector<fake::RemoteFile> synced;
      for (const auto& f : remote)
        for (const auto& e : mine)
          if (e.key == w_.key_of(s.id, f.path) && e.sha256 == f.sha256) synced.push_back(f);
      if (synced.empty()) return std::nullopt;
      return Step{"move_onto_copy", {s.id, any(synced).path, fresh_path(), content()}};
    }
    if (r < 88) return Step{"pull", {cycle_kill(true)}};
    if (r < 102) return Step{"push", {cycle_kill(false)}};

    auto rows = w_.rows();
    if (r < 108) {
      std::vector<std::string> keys;
      for (const auto& row : rows)
        if (row.sync_state == core::SyncState::Idle && row.pin_state == core::PinState::Unpinned)
          keys.push_back(row.local_path);
      if (keys.empty()) return std::nullopt;
      return Step{"evict", {any(keys), kill()}};
    }
    if (r < 116) {
      if (rows.empty()) return std::nullopt;
      static const std::vector<std::string> ops = {"pin", "unpin", "rehydrate", "rehydrate"};
      const std::string& op = any(ops);
      std::vector<std::string> keys;
      for (const auto& row : rows)
        if (op != "rehydrate" || row.pin_state == core::PinState::Evicted) keys.push_back(row.local_path);
      if (keys.empty()) return std::nullopt;
      return Step{op, {any(keys)}};
    }
    // Another account signs in for a while; the user edits one of the first's files, half the time
    // just before the switch, so that the edit waits in the queue.
    if (r >= 130) {
      std::vector<LocalEntry> first;
      for (const auto& e : mine)
        if (e.key.rfind(w_.spaces().front().folder + "/", 0) == 0) first.push_back(e);
      if (first.empty()) return Step{"account_switch", {}};
      Step s{"account_switch", {any(first).key, content()}};
      if (chance(0.5)) s.args.push_back("waiting");
      return s;
    }
    // A fault of any kind the server offers, on any route the engine uses.
    std::vector<std::string> routes = {"spaces",          "tree",   "changes", "download-url", "upload-intent",
                                       "upload-complete", "delete", "move"};
    if (w_.builtin_blobs()) {
      routes.push_back("blob-get");
      routes.push_back("blob-put");
    }
    static const std::vector<std::string> kinds = {"status500", "status502", "status503", "status429", "status401",
                                                   "status403", "status404", "status409", "drop",      "timeout",
                                                   "stall",     "truncate",  "etag",      "no-etag"};
    std::string kind = any(kinds);
    const int times = between(1, 3);
    // A stalled answer holds one of the fake server's few handler threads for minutes, even
    // after the client gave up: a handful of them would leave the server unable to answer at all,
    // which tests the server, not the engine.
    if (kind == "stall") {
      if (stalls_ + times > kMaxStalls) return std::nullopt;
      stalls_ += times;
    }
    return Step{"fault", {any(routes), kind, std::to_string(times)}};
  }

  const World& w_;
  std::mt19937_64 rng_;
  uint64_t seed_;
  size_t index_ = 0;
  uint64_t tags_ = 0;
  uint64_t names_ = 0;
  static constexpr int kMaxStalls = 3;
  int stalls_ = 0;
};

// Runs `steps` (or, with `walk`, the steps it chooses) and checks after each.
RunResult run(const Options& options, const std::vector<Step>* steps, bool walk) {
  RunResult result;
  std::string error;
  auto world = World::create(options, error);
  if (!world) {
    result.failure = Failure{0, "engine", error};
    return result;
  }
  std::optional<Walk> chooser;
  if (walk) chooser.emplace(*world, options.seed);
  const size_t total = walk ? static_cast<size_t>(options.steps) : steps->size();
  for (size_t i = 0; i <= total; ++i) {
    Step step;
    if (i == total) {
      if (!walk) break;
      step = Step{"quiet", {}};  // the walk always ends converged
    } else if (walk) {
      step = (options.quiet_every > 0 && i > 0 && i % static_cast<size_t>(options.quiet_every) == 0) ? Step{"quiet", {}}
                                                                                                     : chooser->next(i);
    } else {
      step = (*steps)[i];
    }
    result.steps.push_back(step);
    if (options.verbose) std::fprintf(stderr, "  %zu %s\n", i, step.text().c_str());
    auto failure = world->apply(step, i);
    if (!failure) failure = world->check(i);
    if (failure) {
      result.failure = std::move(failure);
      result.tally = world->tally();
      return result;
    }
  }
  result.tally = world->tally();
  return result;
}

}  // namespace

RunResult run_random(const Options& options) { return run(options, nullptr, true); }
RunResult run_steps(const Options& options, const std::vector<Step>& steps) { return run(options, &steps, false); }

// Delta debugging over the steps up to the failing one: chunks are dropped while the list still
// fails the same way; a step whose files no longer exist simply does nothing.
std::vector<Step> minimize(const Options& options, const std::vector<Step>& steps, const Failure& failure) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.minimize_seconds);
  Options quiet_opts = options;
  quiet_opts.verbose = false;
  std::vector<Step> best(steps.begin(),
                         steps.begin() + static_cast<std::ptrdiff_t>(std::min(steps.size(), failure.step + 1)));
  auto fails = [&](const std::vector<Step>& candidate) {
    RunResult r = run_steps(quiet_opts, candidate);
    return r.failure && r.failure->kind == failure.kind;
  };
  size_t chunks = 2;
  while (best.size() > 1 && std::chrono::steady_clock::now() < deadline) {
    const size_t size = (best.size() + chunks - 1) / chunks;
    bool reduced = false;
    for (size_t start = 0; start < best.size() && std::chrono::steady_clock::now() < deadline; start += size) {
      std::vector<Step> candidate(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(start));
      candidate.insert(candidate.end(), best.begin() + static_cast<std::ptrdiff_t>(std::min(best.size(), start + size)),
                       best.end());
      if (!candidate.empty() && fails(candidate)) {
        best = std::move(candidate);
        chunks = std::max<size_t>(chunks - 1, 2);
        reduced = true;
        break;
      }
    }
    if (!reduced) {
      if (size == 1) break;
      chunks = std::min(best.size(), chunks * 2);
    }
  }
  return best;
}

}  // namespace norvane::model
