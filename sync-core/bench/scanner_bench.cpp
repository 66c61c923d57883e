// Folder scanner benchmark. Builds its own trees in a work folder and times each scan against a
// reference command on the same tree, in interleaved pairs (warm page cache for both):
//   (a) unchanged rescan of 100 000 files in 1 000 folders vs `find ROOT -printf '%s %T@\n'`,
//       with the scan's peak RSS;
//   (b) first scan of 20 000 files of 4 KiB vs `find ROOT -type f -print0 | xargs -0 sha256sum`;
//   (c) first scan of 10 000 files of 4 KiB into an index that already holds 100 000 rows of
//       another space, per file, vs (b) per file.
// Every timed command, the scans included, runs as a child process started by this program, so
// both sides pay a process start and the peak RSS is the scan's own. The index lives in the work
// folder, on disk, as it would for the user.
//
// usage: scanner_bench [--keep] [WORK_DIR]           (PAIRS=n in the environment: pairs per measure, >= 5)
//        scanner_bench --scan DB SYNC_ROOT FOLDER SPACE_ID   (the child side; prints the counts)
// Run it through sync-core/bench/scanner_bench.sh, which builds a release tree first.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "bench_pairs.hpp"
#include "norvane/core/index.hpp"
#include "norvane/core/scanner.hpp"

namespace {

namespace stdfs = std::filesystem;
using norvane::bench::die;
using norvane::bench::Pairs;
using norvane::bench::run_child;
using norvane::bench::run_shell;
using norvane::core::Connection;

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
    const stdfs::path d = dir / name;
    stdfs::create_directory(d);
    for (int i = 0; i < per_folder; ++i) {
      char fname[32];
      std::snprintf(fname, sizeof fname, "/f%05d.dat", i);
      const std::string p = d.string() + fname;
      if (size == 0) {
        const std::string text = "file " + std::to_string(f) + "/" + std::to_string(i) + "\n";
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

std::string quoted(const stdfs::path& p) { return "'" + p.string() + "'"; }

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

void expect(const norvane::bench::ChildRun& r, const std::string& what) {
  if (r.out.find(what) == std::string::npos) die("unexpected scan result (wanted " + what + "): " + r.out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--scan") == 0) {
    if (argc != 6) die("usage: scanner_bench --scan DB SYNC_ROOT FOLDER SPACE_ID");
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
    std::string tmpl = (stdfs::temp_directory_path() / "nv-scanner-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) die("mkdtemp failed");
    work = tmpl;
  }
  stdfs::create_directories(work);
  const int pairs = norvane::bench::pairs_wanted();
  const std::string self = stdfs::canonical("/proc/self/exe").string();
  const stdfs::path out = work / "out.txt";
  const stdfs::path devnull = "/dev/null";
  auto scan = [&](const stdfs::path& db, const stdfs::path& root, const char* space) {
    return run_child({self, "--scan", db.string(), root.string(), "docs", space}, out);
  };

  std::printf("scanner benchmark: %d interleaved pairs per measure, work folder %s\n\n", pairs, work.c_str());

  // (a) unchanged rescan
  std::cout << "building (a): 100000 files in 1000 folders…" << std::endl;
  const stdfs::path root_a = work / "a";
  build_tree(root_a / "docs", 1000, 100, 0);
  const stdfs::path db_a = work / "a.sqlite3";
  remove_db(db_a);
  expect(scan(db_a, root_a, "space-a"), "new=100000");
  {
    // As after a queue run: every row synchronised, nothing queued.
    Connection c = open_db(db_a);
    exec(c,
         "UPDATE local_files SET sync_state = 'idle', file_id = 'f' || rowid, updated_at = mtime + 60; "
         "DELETE FROM sync_queue; PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const std::string find_a = "find " + quoted(root_a / "docs") + " -printf '%s %T@\\n' > /dev/null";
  long rss_a = 0;
  run_shell(find_a, devnull);  // warm the caches of both sides
  scan(db_a, root_a, "space-a");
  Pairs a = Pairs::run(
      pairs,
      [&] {
        auto r = scan(db_a, root_a, "space-a");
        expect(r, "unchanged=100000 ignored=0 queued=0 errors=0");
        rss_a = std::max(rss_a, r.maxrss_kb);
        return r.secs;
      },
      [&] { return run_shell(find_a, devnull).secs; });
  a.print("(a) unchanged rescan, 100000 files in 1000 folders", "scan", "find -printf '%s %T@'", "<= 1.25");
  std::printf("  peak RSS of the rescan: %.1f MB (goal < 100)\n\n", rss_a / 1024.0);

  // (b) first scan of 20000 x 4 KiB
  std::cout << "building (b): 20000 files of 4 KiB…" << std::endl;
  const stdfs::path root_b = work / "b";
  build_tree(root_b / "docs", 200, 100, 4096);
  const stdfs::path db_b = work / "b.sqlite3";
  const std::string sha_b = "find " + quoted(root_b / "docs") + " -type f -print0 | xargs -0 sha256sum > /dev/null";
  auto first_scan_b = [&] {
    remove_db(db_b);
    { Connection c = open_db(db_b); }  // the index exists before the scan, as in the program
    auto r = scan(db_b, root_b, "space-b");
    expect(r, "new=20000 modified=0 unchanged=0 ignored=0 queued=20000 errors=0");
    return r.secs;
  };
  run_shell(sha_b, devnull);
  Pairs b = Pairs::run(pairs, first_scan_b, [&] { return run_shell(sha_b, devnull).secs; });
  b.print("(b) first scan, 20000 files of 4 KiB", "scan", "find | xargs sha256sum", "<= 1");
  std::printf("\n");

  // (c) first scan of 10000 files into an index holding 100000 rows of another space
  std::cout << "building (c): 10000 files of 4 KiB, index with 100000 rows of another space…" << std::endl;
  const stdfs::path root_c = work / "c";
  build_tree(root_c / "docs", 100, 100, 4096);
  const stdfs::path db_template = work / "c-template.sqlite3";
  remove_db(db_template);
  {
    Connection c = open_db(db_template);
    exec(c,
         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
         "INSERT INTO local_files (local_path, space_id, file_id, sha256, size_bytes, mtime, sync_state) "
         "SELECT printf('other/d%04d/f%05d.dat', i / 100, i % 100), 'space-other', 'f' || i, "
         "printf('%064d', i), 4096, 1600000000, 'idle' FROM n");
    exec(c, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const stdfs::path db_c = work / "c.sqlite3";
  Pairs c = Pairs::run(
      pairs,
      [&] {
        remove_db(db_c);
        stdfs::copy_file(db_template, db_c);
        auto r = scan(db_c, root_c, "space-c");
        expect(r, "new=10000 modified=0 unchanged=0 ignored=0 queued=10000 errors=0");
        return r.secs / 10000;
      },
      [&] { return first_scan_b() / 20000; });
  c.print("(c) first scan, 10000 files of 4 KiB into an index of 100000 rows, per file", "scan into the full index",
          "first scan (b)", "<= 1.5", 1e6, "us/file");

  if (!keep) stdfs::remove_all(work);
  return 0;
}
