// Folder scanner benchmark. Builds its own trees in a temporary folder and measures each scan
// against a reference command run by the same program on the same tree (warm page cache for
// both), then prints the ratios:
//   (a) unchanged rescan of 100 000 files in 1 000 folders vs `find ROOT -printf '%s %T@\n'`,
//       and the scan's peak RSS;
//   (b) first scan of 20 000 files of 4 KiB vs `find ROOT -type f -print0 | xargs -0 sha256sum`;
//   (c) first scan of 10 000 files of 4 KiB into an index that already holds 100 000 rows of
//       another space, per file, vs (b) per file.
// Every measured command (the scans included) runs as a child process timed by the parent, so
// both sides pay the same start-up and the peak RSS is the scan's own.
//
// usage: scan_bench [--keep] [WORK_DIR]
//        scan_bench --scan DB SYNC_ROOT FOLDER SPACE_ID   (the child side; prints the counts)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
#include <sstream>
#include <string>
#include <vector>

#include "norvane/core/index.hpp"
#include "norvane/core/scanner.hpp"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using norvane::core::Connection;

[[noreturn]] void die(const std::string& msg) {
  std::cerr << "scan_bench: " << msg << "\n";
  std::exit(1);
}

int child_scan(char** argv) {
  auto conn = norvane::core::open_and_migrate(argv[0]);
  if (!conn.ok()) die(conn.error().text());
  auto r = norvane::core::scan_sync_root(conn.value(), argv[1], argv[2], argv[3]);
  if (!r.ok()) die(r.error().text());
  const auto& s = r.value();
  std::cout << "scanned=" << s.scanned << " new=" << s.new_files << " modified=" << s.modified_files
            << " unchanged=" << s.unchanged_files << " ignored=" << s.ignored << " queued=" << s.queued
            << " errors=" << s.errors.size() << "\n";
  for (const auto& e : s.errors) std::cout << "  " << e << "\n";
  return 0;
}

// ---- trees ----

void write_file(const std::string& path, const char* data, size_t n) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot create " + path);
  if (::write(fd, data, n) != static_cast<ssize_t>(n)) die("short write " + path);
  ::close(fd);
}

// `folders` folders of `per_folder` files under dir; `size` 0 gives a short unique text per file,
// otherwise that many pseudo-random bytes.
void build_tree(const stdfs::path& dir, int folders, int per_folder, size_t size) {
  stdfs::create_directories(dir);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  std::string buf(size, '\0');
  for (int f = 0; f < folders; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "d%04d", f);
    stdfs::path d = dir / name;
    stdfs::create_directory(d);
    for (int i = 0; i < per_folder; ++i) {
      char fname[32];
      std::snprintf(fname, sizeof fname, "/f%05d.dat", i);
      std::string p = d.string() + fname;
      if (size == 0) {
        std::string text = "file " + std::to_string(f) + "/" + std::to_string(i) + "\n";
        write_file(p, text.data(), text.size());
      } else {
        for (size_t k = 0; k + 8 <= size; k += 8) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          std::memcpy(&buf[k], &x, 8);
        }
        write_file(p, buf.data(), buf.size());
      }
    }
  }
}

// ---- timed children ----

struct Run {
  double secs = 0;
  long maxrss_kb = 0;
  std::string out;
};

Run run(const std::vector<std::string>& args, const stdfs::path& out_file) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) die("cannot start " + args[0]);
  int status = 0;
  struct rusage ru {};
  if (wait4(pid, &status, 0, &ru) < 0) die("wait4 failed");
  auto t1 = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(args[0] + " failed");
  Run r;
  r.secs = std::chrono::duration<double>(t1 - t0).count();
  r.maxrss_kb = ru.ru_maxrss;
  std::ifstream in(out_file);
  std::stringstream ss;
  ss << in.rdbuf();
  r.out = ss.str();
  return r;
}

Run shell(const std::string& cmd, const stdfs::path& out_file) { return run({"/bin/sh", "-c", cmd}, out_file); }

std::string quoted(const stdfs::path& p) { return "'" + p.string() + "'"; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void remove_db(const stdfs::path& db) {
  for (const char* suffix : {"", "-wal", "-shm"}) stdfs::remove(db.string() + suffix);
}

Connection open_db(const stdfs::path& db) {
  auto c = norvane::core::open_and_migrate(db.string());
  if (!c.ok()) die(c.error().text());
  return std::move(c).value();
}

void exec(Connection& c, const std::string& sql) {
  auto r = c.exec(sql);
  if (!r.ok()) die(r.error().text());
}

void expect(const Run& r, const std::string& what) {
  if (r.out.find(what) == std::string::npos) die("unexpected scan result (wanted " + what + "): " + r.out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--scan") == 0) {
    if (argc != 6) die("usage: scan_bench --scan DB SYNC_ROOT FOLDER SPACE_ID");
    return child_scan(argv + 2);
  }
  bool keep = false;
  stdfs::path work;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--keep") == 0) {
      keep = true;
    } else {
      work = argv[i];
    }
  }
  if (work.empty()) {
    std::string tmpl = (stdfs::temp_directory_path() / "nv-scan-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) die("mkdtemp failed");
    work = tmpl;
  }
  stdfs::create_directories(work);
  const std::string self = stdfs::canonical("/proc/self/exe").string();
  const stdfs::path out = work / "out.txt";
  const stdfs::path devnull = "/dev/null";

  // (a) unchanged rescan
  std::cout << "building (a): 100000 files in 1000 folders…" << std::endl;
  const stdfs::path root_a = work / "a";
  build_tree(root_a / "docs", 1000, 100, 0);
  const stdfs::path db_a = work / "a.sqlite3";
  remove_db(db_a);
  expect(run({self, "--scan", db_a.string(), root_a.string(), "docs", "space-a"}, out), "new=100000");
  {
    // As after a queue run: every row synchronised, nothing queued.
    Connection c = open_db(db_a);
    exec(c, "UPDATE local_files SET sync_state = 'idle', file_id = 'f' || rowid; DELETE FROM sync_queue");
  }
  const std::string find_a = "find " + quoted(root_a / "docs") + " -printf '%s %T@\\n' > /dev/null";
  std::vector<double> ref_a, scan_a;
  long rss_a = 0;
  shell(find_a, devnull);
  run({self, "--scan", db_a.string(), root_a.string(), "docs", "space-a"}, out);
  for (int i = 0; i < 5; ++i) {
    ref_a.push_back(shell(find_a, devnull).secs);
    Run r = run({self, "--scan", db_a.string(), root_a.string(), "docs", "space-a"}, out);
    expect(r, "unchanged=100000 ignored=0 queued=0 errors=0");
    scan_a.push_back(r.secs);
    rss_a = std::max(rss_a, r.maxrss_kb);
  }

  // (b) first scan of 20000 × 4 KiB
  std::cout << "building (b): 20000 files of 4 KiB…" << std::endl;
  const stdfs::path root_b = work / "b";
  build_tree(root_b / "docs", 200, 100, 4096);
  const stdfs::path db_b = work / "b.sqlite3";
  const std::string sha_b = "find " + quoted(root_b / "docs") + " -type f -print0 | xargs -0 sha256sum > /dev/null";
  std::vector<double> ref_b, scan_b;
  shell(sha_b, devnull);
  for (int i = 0; i < 5; ++i) {
    ref_b.push_back(shell(sha_b, devnull).secs);
    remove_db(db_b);
    {
      Connection c = open_db(db_b);  // the index exists before the scan, as in the program
    }
    Run r = run({self, "--scan", db_b.string(), root_b.string(), "docs", "space-b"}, out);
    expect(r, "new=20000 modified=0 unchanged=0 ignored=0 queued=20000 errors=0");
    scan_b.push_back(r.secs);
  }

  // (c) first scan of 10000 files into an index holding 100000 rows of another space
  std::cout << "building (c): 10000 files of 4 KiB, index with 100000 rows of another space…" << std::endl;
  const stdfs::path root_c = work / "c";
  build_tree(root_c / "docs", 100, 100, 4096);
  const stdfs::path db_template = work / "c-template.sqlite3";
  remove_db(db_template);
  {
    Connection c = open_db(db_template);
    exec(c, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
            "INSERT INTO local_files (local_path, space_id, file_id, sha256, size_bytes, mtime, sync_state) "
            "SELECT printf('other/d%04d/f%05d.dat', i / 100, i % 100), 'space-other', 'f' || i, "
            "printf('%064d', i), 4096, 1600000000, 'idle' FROM n");
    exec(c, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const stdfs::path db_c = work / "c.sqlite3";
  std::vector<double> scan_c;
  for (int i = 0; i < 5; ++i) {
    remove_db(db_c);
    stdfs::copy_file(db_template, db_c);
    Run r = run({self, "--scan", db_c.string(), root_c.string(), "docs", "space-c"}, out);
    expect(r, "new=10000 modified=0 unchanged=0 ignored=0 queued=10000 errors=0");
    scan_c.push_back(r.secs);
  }

  const double a_ref = median(ref_a), a_scan = median(scan_a);
  const double b_ref = median(ref_b), b_scan = median(scan_b);
  const double c_scan = median(scan_c);
  const double b_per_file = b_scan / 20000, c_per_file = c_scan / 10000;
  std::printf("\nmedians of 5 runs (each run a fresh process)\n");
  std::printf("(a) unchanged rescan, 100000 files / 1000 folders: scan %.3f s, find -printf %.3f s, ratio %.2f "
              "(goal <= 2)\n",
              a_scan, a_ref, a_scan / a_ref);
  std::printf("    peak RSS of the rescan: %.1f MB (goal < 100)\n", rss_a / 1024.0);
  std::printf("(b) first scan, 20000 x 4 KiB: scan %.3f s, find | xargs sha256sum %.3f s, ratio %.2f (goal <= 1)\n",
              b_scan, b_ref, b_scan / b_ref);
  std::printf("(c) first scan, 10000 x 4 KiB, index with 100000 rows of another space: scan %.3f s, "
              "%.1f us/file vs (b) %.1f us/file, ratio %.2f (goal <= 1.5)\n",
              c_scan, c_per_file * 1e6, b_per_file * 1e6, c_per_file / b_per_file);

  if (!keep) stdfs::remove_all(work);
  return 0;
}
