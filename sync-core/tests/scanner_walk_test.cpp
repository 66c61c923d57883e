// The scanner's folder walk on worker threads: whatever runs ahead (listings asked for by other
// listings, deferred when the walk is too far behind, folders listed in parts), the walk hands
// out every entry once, in the order of a walk made by one thread.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "norvane/core/unique_fd.hpp"
#include "scanner_internal.hpp"

namespace norvane::core::scan_detail {
namespace {

namespace stdfs = std::filesystem;

class FolderWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "nv-walk-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    root_ = tmpl;
    // Wide and deep: 12 folders of 0 to 11 files, two of them with subfolders of their own, an
    // ignored name and a dot folder (never entered).
    for (int f = 0; f < 12; ++f) {
      const stdfs::path d = root_ / ("d" + std::to_string(f));
      stdfs::create_directories(d);
      for (int i = 0; i < f; ++i) std::ofstream(d / ("f" + std::to_string(i))) << i;
    }
    stdfs::create_directories(root_ / "d3" / "x" / "y" / "z");
    std::ofstream(root_ / "d3" / "x" / "y" / "z" / "leaf") << "leaf";
    stdfs::create_directories(root_ / "d7" / "sub");
    std::ofstream(root_ / "d7" / "sub" / "a.tmp") << "ignored";
    stdfs::create_directories(root_ / ".hidden" / "never");
    std::ofstream(root_ / "top") << "top";
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }

  // "rel/name" of every entry the system lists, in the order of a walk by one thread.
  std::vector<std::string> sequential() const {
    std::vector<std::string> out;
    std::function<void(const std::string&)> visit = [&](const std::string& rel) {
      std::vector<std::string> folders;
      for (const auto& e : stdfs::directory_iterator(rel.empty() ? root_ : root_ / rel)) {
        const std::string name = e.path().filename().string();
        const std::string child = rel.empty() ? name : rel + "/" + name;
        out.push_back(child);
        if (e.is_directory() && name.front() != '.') folders.push_back(child);
      }
      for (auto it = folders.rbegin(); it != folders.rend(); ++it) visit(*it);
    };
    visit("");
    return out;
  }

  stdfs::path root_;
};

TEST_F(FolderWalkTest, EveryEntryOnceInTheOrderOfASingleThreadedWalk) {
  struct Case {
    int64_t budget;
    size_t chunk;
  };
  const std::vector<std::string> expected = sequential();
  for (const Case& c : {Case{FolderWalk::kListedAheadBudget, FolderWalk::kListingChunk}, Case{0, 4096}, Case{1, 4096},
                        Case{16, 3}, Case{1, 1}}) {
    SCOPED_TRACE("budget " + std::to_string(c.budget) + ", chunk " + std::to_string(c.chunk));
    for (int round = 0; round < 20; ++round) {
      UniqueFd fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(fd.valid());
      std::vector<std::string> seen;
      {
        FolderWalk walk(4, fd.get(), root_.string(), c.budget, c.chunk);
        walk.run([&](ListingJob& listing) {
          EXPECT_FALSE(listing.deferred());
          EXPECT_LE(listing.entries().size(), c.chunk);
          for (const WalkEntry& e : listing.entries())
            seen.push_back(listing.rel().empty() ? e.name : listing.rel() + "/" + e.name);
        });
      }
      ASSERT_EQ(seen, expected) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace norvane::core::scan_detail
