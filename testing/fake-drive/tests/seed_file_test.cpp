// Seeding the fake server from a file: what a seed holds lands on the server, and a seed with a
// mistake seeds nothing and says where the mistake is.
#include "seed_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "net_fixtures.hpp"

namespace norvane::fake {
namespace {

namespace fs = std::filesystem;

// Fixture for seeding tests: each test gets an empty scratch directory and a freshly started fake
// drive, and TearDown deletes the directory afterwards.
class SeedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart. Tests in one process reuse the same
    // name, which works because TearDown removes the directory after each test.
    dir = fs::temp_directory_path() / ("nv-seed-" + std::to_string(::getpid()));
    // Payloads named by a seed's `file` entries, such as files/logo.png, live here, next to
    // seed.json.
    fs::create_directories(dir / "files");
    auto d = norvane::testing::start_fake_drive();
    // An ASSERT in SetUp ends the test before its body runs, so no test reaches `drive` while it
    // is still null.
    ASSERT_TRUE(d.ok()) << d.error();
    drive = std::move(d).value();
  }
  void TearDown() override { fs::remove_all(dir); }

  // Writes the text byte for byte, since binary mode stops newline translation. The temporary
  // stream is flushed and closed at the end of the statement, before the path is returned for
  // seed_from_file.
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  }

  fs::path dir;
  std::unique_ptr<FakeDrive> drive;
};

TEST_F(SeedFileTest, AccountsSpacesAndFilesOfEveryKindLand) {
  // The explicit length of 10 keeps the trailing zero bytes, which a constructor taking a plain C
  // string would cut off.
  write("files/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  // One seed uses all three content sources (`text`, `file` and `generated_bytes`) and leaves s1's
  // type and sync_policy unset.
  auto counts = seed_from_file(*drive, write("seed.json", R"({
    "users": [{"email": "demo@example.test", "password": "pw", "display_name": "Démo"}],
    "spaces": [{"id": "s1", "name": "Équipe", "slug": "equipe"},
               {"id": "s2", "name": "Direction", "slug": "direction", "type": "dpo",
                "sensitivity": "dpo_restricted", "sync_policy": "web_only"}],
    "files": [{"space_id": "s1", "path": "/a.txt", "text": "bonjour"},
              {"space_id": "s1", "path": "/img/logo.png", "file": "files/logo.png", "version": 3},
              {"space_id": "s2", "path": "/big.bin", "generated_bytes": 100001}]
  })"));
  ASSERT_TRUE(counts.ok()) << counts.error();
  EXPECT_EQ(counts.value().users, 1);
  EXPECT_EQ(counts.value().spaces, 2);
  EXPECT_EQ(counts.value().files, 3);

  auto spaces = drive->spaces();
  ASSERT_EQ(spaces.size(), 2u);
  // This relies on spaces() listing the spaces in seed order, so index 0 is s1, which named no
  // type or policy.
  EXPECT_EQ(spaces[0].type, "team");  // the server's defaults where the seed says nothing
  EXPECT_EQ(spaces[0].sync_policy, "allowed");
  EXPECT_EQ(spaces[1].sync_policy, "web_only");
  EXPECT_EQ(spaces[1].sensitivity, "dpo_restricted");

  auto text = drive->file_at("s1", "/a.txt");
  ASSERT_TRUE(text);
  EXPECT_EQ(drive->content(text->id).value(), "bonjour");
  auto png = drive->file_at("s1", "/img/logo.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->version, 3);
  EXPECT_EQ(drive->content(png->id).value(), std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  auto big = drive->file_at("s2", "/big.bin");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size_bytes, 100001);
  // Generated content is recomputed from the key "space/path" and the length rather than stored in
  // the test, so the server must derive it the same way.
  EXPECT_EQ(drive->content(big->id).value(), generated_bytes("s2/big.bin", 100001));
}

// Every case must fail, must name its mistake, and must leave no space behind, even when a valid
// space came before the faulty entry.
TEST_F(SeedFileTest, AMistakeSeedsNothingAndSaysWhere) {
  struct Case {
    std::string seed;
    const char* says;
  };
  // A valid space, so that each file case fails on the file entry itself and not on a missing
  // space.
  const std::string space = R"("spaces": [{"id": "s1", "name": "N", "slug": "n"}])";
  for (const Case& c : {
           Case{R"({"users": [{"email": "a", "password": "b", "display_name": "c", "pasword": "x"}]})",
                "a user: unknown key `pasword` at line 1"},
           Case{R"({"users": [{"email": "a", "password": "b"}]})", "missing field `display_name`"},
           Case{R"({"spaces": {}})", "`spaces` is not a list"},
           Case{R"({"space": []})", "the seed: unknown key `space`"},
           Case{("{" + space + R"(, "files": [{"space_id": "s1", "path": "/a", "text": "x", "generated_bytes": 2}]})"),
                "needs exactly one of `text`, `file`, `generated_bytes`"},
           Case{("{" + space + R"(, "files": [{"space_id": "s9", "path": "/a", "text": "x"}]})"),
                "names an unknown space s9"},
           Case{("{" + space + R"(, "files": [{"space_id": "s1", "path": "a", "text": "x"}]})"),
                "does not begin with '/'"},
           Case{("{" + space + R"(, "files": [{"space_id": "s1", "path": "/a", "file": "files/none"}]})"),
                "cannot read"},
           Case{R"({"users": []} {})", "seed.json: "},
       }) {
    SCOPED_TRACE(c.seed);
    // Each round overwrites the same seed.json, which the last case needs because it expects the
    // file name in the message.
    auto r = seed_from_file(*drive, write("seed.json", c.seed));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.says), std::string::npos) << r.error();
    // Since every case seeds nothing, the drive is still empty when the next round starts, so this
    // check holds on every round.
    EXPECT_TRUE(drive->spaces().empty());
  }
}

}  // namespace
}  // namespace norvane::fake
