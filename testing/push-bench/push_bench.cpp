// Push benchmark (not a test). Pushes FILES new files of SIZE bytes through the sync core's
// scanner and queue processor with a DriveClient, against the fake Drive API server and azurite
// on loopback, and compares the time with a reference: the same number of blob uploads of the
// same size made by one `curl` process (keep-alive, sequential) to signed URLs of the same
// azurite. The push does three requests per file (intent, PUT, completion) and hashes every file
// twice (scan and upload); the reference makes the PUT alone.
//
// Each pair starts an empty azurite and fake server and uses fresh files and a fresh index, so
// nothing is "already known"; which side goes first alternates from pair to pair, and the ratio
// is taken per pair (min / median / max printed). The index lives in WORK_DIR (default: a
// temporary folder on disk, not a tmpfs), as it would on the user's disk.
//
// usage: push_bench [--files N] [--size BYTES] [--keep] [WORK_DIR]      (PAIRS=n: pairs, >= 5)
#include <fcntl.h>
#include <openssl/rand.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "bench_pairs.hpp"
#include "net_fixtures.hpp"
#include "norvane/core/index.hpp"
#include "norvane/core/queue.hpp"
#include "norvane/core/scanner.hpp"
#include "norvane/drive/drive_client.hpp"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using norvane::drive::DriveClient;
using norvane::drive::DriveClientOptions;

using norvane::bench::die;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// FILES files of SIZE random bytes in folders of 100.
std::vector<std::string> make_files(const stdfs::path& dir, int files, size_t size) {
  std::vector<std::string> rel;
  std::string buf(size, '\0');
  for (int i = 0; i < files; ++i) {
    std::string name = "d";
    name += std::to_string(i / 100);
    name += "/f";
    name += std::to_string(i);
    name += ".bin";
    stdfs::create_directories((dir / name).parent_path());
    RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(buf.size()));
    std::ofstream(dir / name, std::ios::binary) << buf;
    rel.push_back(name);
  }
  return rel;
}

DriveClient make_client(const std::string& base, const std::string& token) {
  auto c = DriveClient::create(base, token, DriveClientOptions{});
  if (!c.ok()) die("DriveClient: " + c.error().text);
  return std::move(c).value();
}

// Quotes a value for a curl config file.
std::string config_quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// The reference: FILES PUTs by one curl process. Intents (untimed) give the signed URLs.
double reference_run(norvane::fake::FakeDrive& drive, const std::string& token, const stdfs::path& work, int run,
                     int files, size_t size) {
  const std::string space = "ref" + std::to_string(run);
  drive.add_space({space, "Référence " + std::to_string(run), space});
  const stdfs::path dir = work / space;
  const auto rel = make_files(dir, files, size);
  DriveClient client = make_client(drive.base_url(), token);
  const stdfs::path config = work / (space + ".curlrc");
  {
    std::ofstream cfg(config);
    cfg << "silent\nshow-error\nheader = \"x-ms-blob-type: BlockBlob\"\n"
        << "header = \"Content-Type: application/octet-stream\"\n"
        << "write-out = \"%{http_code}\\n\"\n";
    for (const auto& r : rel) {
      norvane::core::UploadIntentRequest req;
      req.space_id = space;
      req.path = "/" + r;
      req.size_bytes = static_cast<int64_t>(size);
      req.sha256 = std::string(64, '0');
      auto intent = client.request_upload_intent(req);
      if (!intent.ok() || !intent.value().upload_url) die("reference intent: " + intent.error().message);
      cfg << "upload-file = " << config_quoted((dir / r).string()) << "\n"
          << "url = " << config_quoted(*intent.value().upload_url) << "\n"
          << "output = \"/dev/null\"\n";
    }
  }
  const stdfs::path out = work / (space + ".out");
  std::vector<std::string> args = {"curl", "--config", config.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const auto t0 = Clock::now();
  if (posix_spawnp(&pid, "curl", &fa, nullptr, argv.data(), environ) != 0) die("cannot start curl");
  int status = 0;
  waitpid(pid, &status, 0);
  const double secs = seconds_since(t0);
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("curl failed");
  std::ifstream codes(out);
  int created = 0;
  for (std::string line; std::getline(codes, line);) created += line == "201";
  if (created != files)
    die("curl: " + std::to_string(created) + " of " + std::to_string(files) + " uploads answered 201");
  return secs;
}

struct PushTimes {
  double total = 0;
  double scan = 0;
  double op[5] = {0, 0, 0, 0, 0};  // time spent in each remote operation, in the interface's order
};

// Forwards to the DriveClient and adds up the time spent in each operation.
class TimedRemote final : public norvane::core::DriveRemote {
 public:
  TimedRemote(DriveClient& inner, PushTimes& t) : inner_(inner), t_(t) {}
  norvane::core::RemoteResult<norvane::core::UploadIntentResponse> request_upload_intent(
      const norvane::core::UploadIntentRequest& r) override {
    return timed(0, [&] { return inner_.request_upload_intent(r); });
  }
  norvane::core::RemoteResult<std::optional<std::string>> put_blob(const std::string& url, const std::string& type,
                                                                   const stdfs::path& file) override {
    return timed(1, [&] { return inner_.put_blob(url, type, file); });
  }
  norvane::core::RemoteStatus complete_upload(const norvane::core::UploadCompleteRequest& r) override {
    return timed(2, [&] { return inner_.complete_upload(r); });
  }
  norvane::core::RemoteStatus delete_remote_file(const std::string& id) override {
    return timed(3, [&] { return inner_.delete_remote_file(id); });
  }
  norvane::core::RemoteStatus move_remote_file(const std::string& id, const std::string& path) override {
    return timed(4, [&] { return inner_.move_remote_file(id, path); });
  }

 private:
  template <typename F>
  std::invoke_result_t<F> timed(int i, F f) {
    const auto t0 = Clock::now();
    auto r = f();
    t_.op[i] += seconds_since(t0);
    return r;
  }
  DriveClient& inner_;
  PushTimes& t_;
};

// The push: scan of the space's folder, then the queue until it is empty, through one DriveClient.
PushTimes push_run(norvane::fake::FakeDrive& drive, const std::string& token, const stdfs::path& work, int run,
                   int files, size_t size) {
  const std::string space = "push" + std::to_string(run);
  drive.add_space({space, "Envoi " + std::to_string(run), space});
  const stdfs::path root = work / ("root" + std::to_string(run));
  make_files(root / space, files, size);
  auto conn = norvane::core::open_and_migrate((work / ("index" + std::to_string(run) + ".sqlite3")).string());
  if (!conn.ok()) die(conn.error().text());

  PushTimes t;
  const auto t0 = Clock::now();
  auto scan = norvane::core::scan_sync_root(conn.value(), root, space, space);
  if (!scan.ok()) die(scan.error().text());
  t.scan = seconds_since(t0);
  DriveClient client = make_client(drive.base_url(), token);
  TimedRemote remote(client, t);
  uint64_t uploaded = 0;
  for (;;) {
    auto q = norvane::core::process_queue(conn.value(), root, remote, {space});
    if (!q.ok()) die(q.error().text());
    if (!q.value().lines.empty()) die("queue: " + q.value().lines.front());
    uploaded += q.value().uploaded;
    if (q.value().processed == 0) break;
  }
  t.total = seconds_since(t0);
  if (scan.value().queued != static_cast<uint64_t>(files) || uploaded != static_cast<uint64_t>(files)) {
    die("push: queued " + std::to_string(scan.value().queued) + ", uploaded " + std::to_string(uploaded));
  }
  if (drive.files(space).size() != static_cast<size_t>(files)) die("push: the server does not hold every file");
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 1000;
  size_t size = 4096;
  bool keep = false;
  std::string work_arg;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) {
      files = std::atoi(argv[++i]);
    } else if (a == "--size" && i + 1 < argc) {
      size = static_cast<size_t>(std::atol(argv[++i]));
    } else if (a == "--keep") {
      keep = true;
    } else if (!a.empty() && a[0] != '-') {
      work_arg = a;
    } else {
      die("usage: push_bench [--files N] [--size BYTES] [--keep] [WORK_DIR]   (PAIRS=n: pairs, >= 5)");
    }
  }
  if (files <= 0) die("--files must be positive");
  const int pairs = norvane::bench::pairs_wanted();

  stdfs::path work;
  if (work_arg.empty()) {
    std::string tmpl = (stdfs::temp_directory_path() / "nv-push-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) die("mkdtemp");
    work = tmpl;
  } else {
    work = work_arg;
    stdfs::create_directories(work);
  }

  std::printf(
      "push of %d files of %zu bytes through scan + queue vs the same PUTs by one curl process; "
      "%d interleaved pairs, index in %s\n",
      files, size, pairs, work.c_str());
  norvane::bench::Pairs result;
  for (int r = 0; r < pairs; ++r) {
    // azurite slows down as it holds more blobs: each pair starts an empty one
    auto az = norvane::testing::AzuriteProcess::start();
    if (!az.ok()) die("azurite: " + az.error());
    auto drive = norvane::testing::start_fake_drive(az.value()->info());
    if (!drive.ok()) die("fake drive: " + drive.error());
    const std::string token = drive.value()->add_user({"bench@example.test", "secret", "Bench"});
    double ref = 0;
    PushTimes push;
    if (norvane::bench::Pairs::ours_first(r)) {
      push = push_run(*drive.value(), token, work, r, files, size);
      ref = reference_run(*drive.value(), token, work, r, files, size);
    } else {
      ref = reference_run(*drive.value(), token, work, r, files, size);
      push = push_run(*drive.value(), token, work, r, files, size);
    }
    auto violations = drive.value()->violations();
    if (!violations.empty()) die("fake server violations: " + violations.front());
    drive.value()->stop();
    result.add(push.total, ref);
    std::printf(
        "pair %d: curl %.3f s (%.0f files/s)  push %.3f s (%.0f files/s; scan %.3f s, intent %.3f s, "
        "PUT %.3f s, completion %.3f s)  ratio %.2f\n",
        r + 1, ref, files / ref, push.total, files / push.total, push.scan, push.op[0], push.op[1], push.op[2],
        push.total / ref);
  }
  result.print("push of " + std::to_string(files) + " files of " + std::to_string(size) + " bytes",
               "push (scan + queue: intent, PUT, completion)", "curl PUT loop (one process, keep-alive)", "<= 3");

  if (!keep) {
    std::error_code ec;
    stdfs::remove_all(work, ec);
  }
  return 0;
}
