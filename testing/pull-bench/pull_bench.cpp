// Pull benchmark (not a test). Two measures, each against the fake Drive API server on loopback:
//
//   (a) first pull of 1 000 files of 4 KiB whose blobs live in azurite, against a reference run by
//       this program on the same blobs: one `curl` process fetching the same signed URLs one after
//       another over one connection. The pull makes two requests per file (download link, blob)
//       and hashes each file before it puts it in place, so a ratio of 3 or less is the goal.
//       Interleaved pairs (each pull into a fresh folder and index, each curl run into a fresh
//       folder), the order alternating; min / median / max of the ratio.
//   (b) idle pull of a space of 20 000 nodes whose files and rows are already in step (built-in
//       blob endpoint: nothing is fetched), repeated: wall time and the number of requests (one
//       spaces list, one tree, one feed page).
//
// The line "download links alone" shows the fake server's own latency per API answer: when its
// sockets lack TCP_NODELAY, every answer written in two parts waits for a delayed ACK (tens of
// milliseconds) and that wait, not the pull, dominates (a).
//
// usage: pull_bench [--files N] [--idle-nodes N]      (PAIRS=n: pairs and idle runs, >= 5)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bench_pairs.hpp"
#include "net_fixtures.hpp"
#include "norvane/app/app.hpp"
#include "norvane/app/cycles.hpp"
#include "norvane/app/pull_cycle.hpp"
#include "norvane/app/push_cycle.hpp"
#include "norvane/app/state.hpp"
#include "norvane/core/hashing.hpp"
#include "norvane/core/index.hpp"
#include "norvane/drive/drive_api.hpp"
#include "norvane/shell/headless/headless_shell.hpp"
#include "norvane/sync/pull_space.hpp"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using namespace norvane;
using Clock = std::chrono::steady_clock;

using bench::die;

double secs_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string content_of(int i, size_t size) {
  std::string s(size, '\0');
  uint32_t x = 0x9E3779B9u ^ static_cast<uint32_t>(i);
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// A running-application stand-in: headless shell, shared state in `dir`.
struct Bench {
  explicit Bench(const stdfs::path& dir, const std::string& base, const std::string& token)
      : app(shell, app::AppContext{}, app::RunOptions{}, app::CycleBodies(&app::run_pull_cycle, &app::run_push_cycle)) {
    stdfs::create_directories(dir / "data");
    stdfs::create_directories(dir / "root");
    root = dir / "root";
    data = dir / "data";
    auto cfg = core::client_config_default();
    cfg.api_base_url = base;
    cfg.sync_root = root;
    auto state = std::make_unique<app::AppState>(data, cfg, app::AppPreferences{});
    (void)state->access_token.with([&](std::optional<std::string>& t) { t = token; });
    app.manage(std::move(state));
  }

  sync::PullProgress pull() {
    (void)app.state()->pull_progress.with([](sync::PullProgress& p) {
      p = sync::PullProgress{};
      p.running = true;
      p.phase = "listing";
    });
    app::CycleEnd end(app, app::CycleDirection::Pull);
    app::run_pull_cycle_with(app, end, app::PullSettings{});
    return app.state()->pull_progress.read().value();
  }

  shell::headless::HeadlessShell shell;
  app::AppHandle app;
  stdfs::path root, data;
};

int run_child(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) die("cannot start " + argv[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void bench_download(const stdfs::path& work, int files, int pairs) {
  auto az = testing::shared_azurite();
  if (!az.ok()) die(az.error());
  auto started = testing::start_fake_drive(az.value());
  if (!started.ok()) die(started.error());
  auto drive = std::move(started).value();
  const std::string token = drive->add_user({"bench@example.test", "secret", "Bench"});
  drive->add_space({"sp1", "Bench", "bench"});
  std::vector<std::string> ids;
  for (int i = 0; i < files; ++i) {
    auto id = drive->put_file(
        {"sp1", "/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".bin", content_of(i, 4096)});
    if (!id.ok()) die(id.error());
    ids.push_back(id.value());
  }

  // Reference: the signed URLs (asked for before any clock starts), fetched by one curl process
  // into a fresh folder each time.
  auto api = drive::HttpClient::create(drive::HttpClientOptions::api(std::chrono::seconds(30)));
  if (!api.ok()) die(api.error().text);
  const drive::ApiTarget target{drive->base_url(), token};
  std::vector<std::string> links;
  const auto links_t0 = Clock::now();
  for (const std::string& id : ids) {
    auto link = drive::post_download_url(api.value(), target, {id});
    if (!link.ok()) die(link.error().text());
    links.push_back(link.value().download_url);
  }
  const double links_secs = secs_since(links_t0);
  auto curl_run = [&](int pair) {
    const stdfs::path dir = work / ("curl" + std::to_string(pair));
    stdfs::create_directories(dir);
    const stdfs::path cfg = work / ("curl" + std::to_string(pair) + ".cfg");
    {
      std::ofstream out(cfg);
      for (size_t i = 0; i < links.size(); ++i) {
        out << "url = \"" << links[i] << "\"\n";
        out << "output = \"" << (dir / ("f" + std::to_string(i))).string() << "\"\n";
      }
    }
    const auto t0 = Clock::now();
    if (run_child({"curl", "--silent", "--show-error", "--fail", "--config", cfg.string()}) != 0) die("curl failed");
    return secs_since(t0);
  };
  size_t requests = 0;
  auto pull_run = [&](int pair) {
    Bench b(work / ("pull" + std::to_string(pair)), drive->base_url(), token);
    drive->clear_requests();
    const auto t0 = Clock::now();
    const sync::PullProgress p = b.pull();
    const double secs = secs_since(t0);
    if (p.phase != "done" || p.downloaded_files != static_cast<uint64_t>(files))
      die("pull ended " + p.phase + " with " + std::to_string(p.downloaded_files) +
          " downloads: " + p.last_error.value_or(""));
    requests = drive->requests().size();
    return secs;
  };
  bench::Pairs result;
  for (int i = 0; i < pairs; ++i) {
    double ours = 0, ref = 0;
    if (bench::Pairs::ours_first(i)) {
      ours = pull_run(i);
      ref = curl_run(i);
    } else {
      ref = curl_run(i);
      ours = pull_run(i);
    }
    result.add(ours, ref);
    std::printf("pair %d: pull %.3f s (%zu requests), curl %.3f s, ratio %.2f\n", i + 1, ours, requests, ref,
                ours / ref);
  }
  result.print("(a) first pull of " + std::to_string(files) + " files of 4 KiB (fake Drive API + azurite, loopback)",
               "pull (download link + blob per file)", "curl GET loop (blobs only, keep-alive)", "<= 3");
  std::printf("  (the download links alone, one client: %.3f s, %.1f ms each)\n\n", links_secs,
              1000.0 * links_secs / files);
}

void bench_idle(const stdfs::path& work, int nodes, int pairs) {
  auto started = testing::start_fake_drive();  // built-in blobs: nothing is fetched anyway
  if (!started.ok()) die(started.error());
  auto drive = std::move(started).value();
  const std::string token = drive->add_user({"bench@example.test", "secret", "Bench"});
  drive->add_space({"sp1", "Idle", "idle"});

  Bench b(work / "idle", drive->base_url(), token);
  auto db = core::open_and_migrate((b.data / core::kIndexFileName).string());
  if (!db.ok()) die(db.error().text());
  {
    auto tx = core::Transaction::begin(db.value());
    if (!tx.ok()) die(tx.error().text());
    for (int i = 0; i < nodes; ++i) {
      const std::string rel = "/d" + std::to_string(i / 200) + "/n" + std::to_string(i) + ".txt";
      const std::string content = "node " + std::to_string(i);
      auto id = drive->put_file({"sp1", rel, content});
      if (!id.ok()) die(id.error());
      const stdfs::path local = b.root / ("idle" + rel);
      stdfs::create_directories(local.parent_path());
      std::ofstream(local, std::ios::binary) << content;
      core::LocalFile row;
      row.local_path = "idle" + rel;
      row.space_id = "sp1";
      row.file_id = id.value();
      row.sha256 = core::sha256_hex(content);
      row.version = 1;
      row.size_bytes = static_cast<int64_t>(content.size());
      if (!core::upsert_local_file(db.value(), row).ok()) die("seeding the index failed");
    }
    if (!tx.value().commit().ok()) die("seeding the index failed");
  }
  if (!core::set_sync_cursor(db.value(), "sp1", drive->last_event_id()).ok()) die("cursor");

  std::vector<double> times;
  for (int i = 0; i < pairs; ++i) {
    drive->clear_requests();
    const auto t0 = Clock::now();
    const sync::PullProgress p = b.pull();
    times.push_back(secs_since(t0));
    if (p.phase != "done" || p.skipped_files != static_cast<uint64_t>(nodes))
      die("idle pull ended " + p.phase + ": " + p.last_error.value_or(""));
  }
  std::sort(times.begin(), times.end());
  std::printf("(b) idle pull over %d nodes (all up to date), %d runs\n", nodes, pairs);
  std::printf(
      "  time min / median / max: %.3f / %.3f / %.3f s  (last run: %zu requests: %zu spaces, %zu tree, "
      "%zu changes, %zu download links)\n",
      times.front(), bench::median(times), times.back(), drive->requests().size(),
      drive->requests(fake::Route::Spaces).size(), drive->requests(fake::Route::Tree).size(),
      drive->requests(fake::Route::Changes).size(), drive->requests(fake::Route::DownloadUrl).size());
}

}  // namespace

int main(int argc, char** argv) {
  int files = 1000;
  int nodes = 20000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--files") == 0)
      files = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--idle-nodes") == 0)
      nodes = std::atoi(argv[i + 1]);
    else
      die(std::string("unknown argument ") + argv[i]);
  }
  std::string tmpl = (stdfs::temp_directory_path() / "norvane-pull-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) die("mkdtemp failed");
  const stdfs::path work = tmpl;
  const int pairs = bench::pairs_wanted();
  std::printf("pull benchmark: %d interleaved pairs, work folder %s\n\n", pairs, work.c_str());
  bench_download(work, files, pairs);
  bench_idle(work, nodes, pairs);
  std::error_code ec;
  stdfs::remove_all(work, ec);
  return 0;
}
