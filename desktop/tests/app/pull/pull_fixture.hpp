#pragma once
// End-to-end pull scenarios on the shared cycle fixture (support/sync_fixture.hpp): one pull cycle
// on this thread and what it left: files, index rows, cursor, progress record, log lines,
// notifications, requests.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "norvane/core/hashing.hpp"
#include "norvane/sync/pull_space.hpp"
#include "support/sync_fixture.hpp"

namespace norvane::pull_test {

namespace stdfs = std::filesystem;
using fake::Route;

using norvane::testing::read_file;
using norvane::testing::set_mtime;
using norvane::testing::tree_of;
using norvane::testing::write_file;

inline ino_t inode_of(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class PullTest : public sync_test::SyncCycleTest {
 protected:
  // The base address ends with two slashes here: they are dropped before the paths are added.
  PullTest() { base_url_suffix = "//"; }

  // One cycle from start to end on this thread, with the record reset as a start resets it.
  void pull() { (void)pull_record(); }

  sync::PullProgress progress() { return fx.state().pull_progress.read().value(); }

  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    const auto entries = fx.state().sync_logs.read().value();
    for (const auto& e : entries) out.push_back(e.message);
    return out;
  }
  bool logged(const std::string& line) {
    auto lines = log_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  size_t count(Route r) { return drive->requests(r).size(); }
};

}  // namespace norvane::pull_test
