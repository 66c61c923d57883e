// Update packages made by the system's tar and gzip, as a publisher makes them.
#include "norvane/update/package.hpp"

#include <sys/stat.h>

#include <cstddef>

#include <gtest/gtest.h>

#include "norvane/testing/fresh_dir.hpp"
#include "tools.hpp"

namespace norvane::update {
namespace {

namespace fs = std::filesystem;
using norvane::testing::fresh_dir;
using norvane::testing::run_tool;

// Each test stages bin/norvane-drive with mode 0755; out is where the program is extracted to and
// must not exist unless extraction succeeded.
class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fresh_dir("package");
    stage = dir / "stage";
    fs::create_directories(stage / "bin");
    norvane::testing::write_file(stage / "bin/norvane-drive", program);
    fs::permissions(stage / "bin/norvane-drive", fs::perms(0755));
    out = dir / "staged-program";
  }
  // tar -czf of `entries` (paths inside stage), in one of tar's formats.
  fs::path pack(const std::vector<std::string>& entries, const std::string& format = "gnu") {
    fs::path archive = dir / "package.tar.gz";
    // Any earlier archive is removed first so tar always writes a new one.
    fs::remove(archive);
    std::vector<std::string> args = {"tar", "--format=" + format, "-C", stage.string(), "-czf", archive.string()};
    args.insert(args.end(), entries.begin(), entries.end());
    // EXPECT_TRUE instead of ASSERT_TRUE because ASSERT macros cannot be used in a function
    // returning a path.
    EXPECT_TRUE(run_tool(args));
    return archive;
  }

  // 70,000 bytes plus a 14-character tail, so the program spans many tar blocks and a lost tail
  // would show in the byte comparison.
  const std::string program = std::string(70000, 'x') + "end of program";
  fs::path dir, stage, out;
};

TEST_F(PackageTest, TheProgramComesOutWholeAndExecutable) {
  struct Case {
    std::vector<std::string> entries;
    std::string format;
  };
  // pax: extended headers before the entry (times, and the path when it is long).
  const Case cases[] = {
      {{"bin/norvane-drive"}, "gnu"}, {{"."}, "gnu"}, {{"bin/norvane-drive"}, "pax"}, {{"."}, "ustar"}};
  for (const auto& c : cases) {
    fs::remove(out);
    auto r = extract_program(pack(c.entries, c.format), out, 1 << 20);
    ASSERT_TRUE(r.ok()) << c.format << ": " << r.error();
    EXPECT_EQ(norvane::testing::read_file(out), program);
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // The 07777 mask keeps the setuid, setgid and sticky bits, so the mode must be exactly 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
}

TEST_F(PackageTest, AnythingBesideTheProgramMakesThePackageInvalid) {
  fs::create_directories(stage / "share");
  norvane::testing::write_file(stage / "share/extra", "x");
  // The symlink points outside the stage, so it is an entry that must be refused and never
  // created.
  fs::create_symlink("/etc/passwd", stage / "bin/link");
  struct Case {
    std::vector<std::string> entries;
    std::string says;
  };
  const Case cases[] = {
      {{"bin/norvane-drive", "share/extra"}, "entrée inattendue dans l'archive : « share/extra »"},
      {{"bin/norvane-drive", "bin/link"}, "entrée inattendue dans l'archive : « bin/link »"},
      {{"share"}, "entrée inattendue"},
      {{"bin/link"}, "entrée inattendue"},
  };
  for (const auto& c : cases) {
    auto r = extract_program(pack(c.entries), out, 1 << 20);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.says), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(out)) << "a refused package leaves nothing behind";
  }
  // The stage is rebuilt with an empty bin, so the archive has the directory but no program.
  fs::remove_all(stage / "bin");
  fs::create_directories(stage / "bin");
  auto empty = extract_program(pack({"bin"}), out, 1 << 20);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "l'archive ne contient pas « bin/norvane-drive »");
}

TEST_F(PackageTest, DamagedTruncatedOrOversizedArchivesFail) {
  fs::path archive = pack({"bin/norvane-drive"});
  std::string whole = norvane::testing::read_file(archive);
  struct Case {
    std::string bytes;
    uint64_t cap;
  };
  std::string plain_tar;
  ASSERT_TRUE(run_tool({"tar", "-C", stage.string(), "-cf", (dir / "plain.tar").string(), "bin/norvane-drive"}));
  plain_tar = norvane::testing::read_file(dir / "plain.tar");
  // Cases: half of the gzip file, a tar that was never compressed, and the whole archive with a
  // 1000-byte cap, below the 70,014-byte program.
  const Case cases[] = {
      {whole.substr(0, whole.size() / 2), 1 << 20},  // truncated download
      {plain_tar, 1 << 20},                          // not compressed
      {whole, 1000},                                 // program above the cap
  };
  for (const auto& c : cases) {
    norvane::testing::write_file(archive, c.bytes);
    auto r = extract_program(archive, out, c.cap);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(PackageTest, NeverWritesThroughAnExistingName) {
  fs::path archive = pack({"bin/norvane-drive"});
  // out is a dangling symlink to victim; extraction must refuse the existing name and must not
  // create victim by following the link.
  fs::create_symlink(dir / "victim", out);
  EXPECT_FALSE(extract_program(archive, out, 1 << 20).ok());
  EXPECT_FALSE(fs::exists(dir / "victim"));
}

// The updater's own tests use headers alone; a real program of this machine passes too, and an ELF
// file that is not a program does not.
TEST(CheckProgram, ARealProgramPassesAnObjectFileDoesNot) {
  // /proc/self/exe resolves to the running test binary, an executable built for this machine.
  auto real = check_program(fs::read_symlink("/proc/self/exe"));
  EXPECT_TRUE(real.ok()) << real.error();
  fs::path dir = fresh_dir("check-program");
  std::string object = norvane::testing::elf_program("object");
  // Writing ET_REL at the type field's first byte turns the built ELF file into a relocatable
  // object file.
  object[offsetof(Elf64_Ehdr, e_type)] = ET_REL;
  norvane::testing::write_file(dir / "object.o", object);
  auto r = check_program(dir / "object.o");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "le programme de l'archive n'est pas un exécutable ELF");
}

}  // namespace
}  // namespace norvane::update
