/*
 * Checks sha256_file and sha256_hex against digests of a fixed byte pattern at sizes 0, 65536 and
 * 65537. default_file_hasher must give the same FileDigest, which holds the hex text and the byte
 * count. Paths that are not regular files fail with an Io error and a specific errno. A Read
 * failure injected through ScopedFsFaults partway through the file must fail the whole digest.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "index_fixture.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/core/hashing.hpp"

namespace norvane::core {
namespace {

namespace stdfs = std::filesystem;
using test_support::TempDir;

// Bytes (i * 31 + 7) mod 256: no run of equal bytes that a buffer bug could hide in.
void write_pattern(const stdfs::path& p, size_t n) {
  std::string bytes(n, '\0');
  // The & 0xFF is the mod 256: byte 1 is 31 + 7 = 38, and byte 9 is 286 - 256 = 30.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(n));
}

TEST(Sha256File, MatchesAnIndependentDigestAroundTheBufferSize) {
  // Digests computed with coreutils sha256sum over the same bytes.
  struct Case {
    size_t size;
    const char* sha256;
  } cases[] = {
      {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {65536, "ef4636928161808e87035fa51983821677527ccd9661991c5d0126a778b2268a"},
      {65537, "74f3260f4a9adaf7271c910ba2d111dbae7a176afb487e1b7f655897eadf1093"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    stdfs::path p = dir.path() / ("f" + std::to_string(c.size));
    write_pattern(p, c.size);
    auto d = sha256_file(p);
    ASSERT_TRUE(d.ok()) << d.error().text();
    // FileDigest compares both the hex text and the size, so a wrong byte count fails even when
    // the hex matches.
    EXPECT_EQ(d.value(), (FileDigest{c.sha256, c.size}));
    EXPECT_EQ(default_file_hasher()(p).value(), d.value());
  }
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256File, RefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir dir;
  const stdfs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    stdfs::path path;
    int err_no;
  } cases[] = {
      {fifo, EINVAL},         // no writer: a blocking open would never return
      {"/dev/zero", EINVAL},  // a device: reading it would never end
      {dir.path(), EISDIR},
      {dir.path() / "missing", ENOENT},
  };
  for (const auto& c : cases) {
    auto r = sha256_file(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().kind, CoreErrorKind::Io);
    EXPECT_EQ(r.error().os_errno, c.err_no) << c.path << ": " << r.error().text();
  }
}

TEST(Sha256File, ReadFailureMidwayGivesNoDigest) {
  TempDir dir;
  const stdfs::path p = dir.path() / "big";
  // A file of 196608 bytes, so there is still data to read when the second Read fails.
  write_pattern(p, 3 * 65536);
  int reads = 0;
  // reads only counts Read ops, because && stops before ++reads for any other op; only the second
  // Read gets EIO and every other op succeeds.
  fs::ScopedFsFaults faults(
      [&](fs::FsOp op, const stdfs::path&) { return op == fs::FsOp::Read && ++reads == 2 ? EIO : 0; });
  auto r = sha256_file(p);
  ASSERT_FALSE(r.ok());
  // The failure is reported as an error carrying the message and errno number, and no digest is
  // returned.
  EXPECT_EQ(r.error().text(), "erreur E/S: Input/output error (os error 5)");
}

}  // namespace
}  // namespace norvane::core
