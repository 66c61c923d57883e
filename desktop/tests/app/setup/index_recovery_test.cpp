// Opening the index at start-up: a file SQLite calls damaged is moved aside with its companions
// under one id and replaced by a fresh index; anything else is left alone; a recovery that fails
// half-way puts every file back.
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "norvane/testing/files.hpp"

#include "norvane/app/index_recovery.hpp"
#include "norvane/core/clock.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/core/index.hpp"
#include "norvane/shell/logging.hpp"
#include "support/app_fixture.hpp"

namespace norvane::app {
namespace {

namespace cfs = core::fs;
namespace stdfs = std::filesystem;

constexpr int64_t kNow = 1714555800;  // 2024-05-01 09:30:00 UTC
// The stamp expected in backup names while the clock returns kNow.
constexpr const char* kStamp = "20240501T093000Z";
// A fixed 32-character id, given through new_id where a test needs a backup name known in advance.
constexpr const char* kId = "0123456789abcdef0123456789abcdef";

// Truncates and writes the bytes as given; the stream closes at the end of the function, so the
// file is complete when put returns.
void put(const stdfs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Name -> content of every entry of the folder ("<dir>" for folders).
std::map<std::string, std::string> entries(const stdfs::path& dir) {
  // Keyed by name in a sorted map, so two snapshots compare equal only when the folder holds the
  // same names with the same contents.
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir))
    out[e.path().filename().string()] = e.is_directory() ? "<dir>" : norvane::testing::read_file(e.path());
  return out;
}

// Opening also migrates, so an index that opens reports every migration; a failed open records a
// test failure and yields an empty list.
std::vector<int64_t> versions_of(const stdfs::path& index) {
  auto conn = core::open_and_migrate(index.string());
  EXPECT_TRUE(conn.ok()) << conn.error().text();
  if (!conn.ok()) return {};
  auto v = core::applied_versions(conn.value());
  return v.ok() ? v.value() : std::vector<int64_t>{};
}

std::vector<int64_t> all_versions() {
  std::vector<int64_t> out;
  for (const auto& m : core::migrations()) out.push_back(m.version);
  return out;
}

// Each test gets its own folder with data/ holding the index path; the clock is fixed so backup
// names carry kStamp, and logs go only to a file so log() reads the exact records.
struct Recovery : ::testing::Test {
  Recovery() : dir(testing::fresh_dir("recovery")), index(dir / "data" / core::kIndexFileName) {
    stdfs::create_directories(index.parent_path());
    core::set_clock_for_tests([] { return kNow; });
    shell::LogConfig c;
    c.dir = dir / "logs";
    c.stream = shell::LogConfig::Stream::None;
    shell::init_logging(c);
  }
  // Clock and logging are reset before the folder goes, so later tests neither see kNow nor log
  // into a removed folder.
  ~Recovery() override {
    shell::init_logging(shell::LogConfig{});
    core::set_clock_for_tests(nullptr);
    stdfs::remove_all(dir);
  }
  std::string log() { return norvane::testing::read_file(dir / "logs" / "norvane-drive.log"); }
  std::map<std::string, std::string> data() { return entries(index.parent_path()); }
  // Text that SQLite does not accept as a database, plus -wal and -shm files whose contents are
  // easy to recognise after a move.
  void damage_with_companions() {
    put(index, "this is not an SQLite database, only text long enough to have a header");
    put(stdfs::path(index.string() + "-wal"), "old write-ahead log");
    put(stdfs::path(index.string() + "-shm"), "old shared memory");
  }

  stdfs::path dir;
  stdfs::path index;
};

TEST(IndexRecoveryNames, FollowTheBackupAndFailedPatterns) {
  // A backup of a damaged index carries the clock's stamp and the id; a fresh index that failed is
  // set aside under the id only.
  EXPECT_EQ(corrupt_index_name("norvane-drive.sqlite3", kNow, kId),
            std::string("norvane-drive.sqlite3.corrupt-") + kStamp + "-" + kId);
  EXPECT_EQ(recovery_failed_index_name("norvane-drive.sqlite3", kId),
            std::string("norvane-drive.sqlite3.recovery-failed-") + kId);
}

TEST(IndexRecoveryDecision, OnlyCorruptAndNotADatabaseByPrimaryCode) {
  const std::pair<core::CoreError, bool> cases[] = {
      {core::CoreError::db("database disk image is malformed", 11), true},
      {core::CoreError::db("file is not a database", 26), true},
      {core::CoreError::db("malformed (extended)", 11 | (1 << 8)), true},
      {core::CoreError::db("database is locked", 5), false},
      {core::CoreError::db("unable to open database file", 14), false},
      {core::CoreError::db("disk I/O error", 10), false},
      {core::CoreError::db("no SQLite code", 0), false},
      {core::CoreError::io("not a database", 26), false},
  };
  // 11 | (1 << 8) is 267, whose low byte is still 11, so an extended code counts by its primary
  // code; locked, cannot-open, I/O and code 0 are not damage, and an io error is refused even when
  // it carries 26.
  for (const auto& [e, expected] : cases) EXPECT_EQ(is_recoverable_index_failure(e), expected) << e.debug();
}

TEST_F(Recovery, AnIntactIndexIsOpenedAndMigratedAsItIs) {
  // The first open creates and migrates an index where none was.
  ASSERT_TRUE(open_index_with_recovery(index).ok());
  EXPECT_EQ(versions_of(index), all_versions());
  // Left with its companions, as after a crash: the copies taken before the open are dropped.
  auto held = core::open_and_migrate(index.string());
  ASSERT_TRUE(held.ok());
  // held keeps its connection open, so the -wal file stays beside the index for the second open.
  ASSERT_TRUE(stdfs::exists(index.string() + "-wal"));
  ASSERT_TRUE(open_index_with_recovery(index).ok());
  // Assigning an error drops the held connection, closing it.
  held = err(core::CoreError::db("closed"));
  // Companions left by a live connection are not damage: no backup is made and nothing about
  // SQLite is logged.
  for (const auto& [name, _] : data()) EXPECT_EQ(name.find(".corrupt-"), std::string::npos) << name;
  EXPECT_EQ(log().find("SQLite"), std::string::npos);
}

TEST_F(Recovery, AFileThatIsNotADatabaseIsMovedAsideWithItsCompanionsUnderOneId) {
  damage_with_companions();
  // SQLite refuses the file and leaves the companions where they are (as when another
  // connection still holds them); the fresh index is SQLite's own.
  int opens = 0;
  IndexRecoveryOptions o;
  // The first open is refused as not a database; the second, on the same path after the move,
  // creates and migrates a real index.
  o.open = [&](const stdfs::path& p) -> core::CoreStatus {
    if (++opens == 1) return err(core::CoreError::db("file is not a database", 26));
    auto conn = core::open_and_migrate(p.string());
    if (!conn.ok()) return err(conn.error());
    return Unit{};
  };
  ASSERT_TRUE(open_index_with_recovery(index, o).ok());

  std::string id;
  // The id is not fixed here, so it is read back from the backup's name as 32 lowercase hex
  // digits.
  const std::regex backup_name(std::string("norvane-drive\\.sqlite3\\.corrupt-") + kStamp + "-([0-9a-f]{32})");
  for (const auto& [name, _] : data()) {
    std::smatch m;
    if (std::regex_match(name, m, backup_name)) id = m[1];
  }
  ASSERT_FALSE(id.empty()) << "no backup among the files";
  const std::string backup = std::string("norvane-drive.sqlite3.corrupt-") + kStamp + "-" + id;
  auto files = data();
  // rfind at position 0 is a prefix test: the backup starts with the damaged file's text.
  EXPECT_EQ(files[backup].rfind("this is not an SQLite database", 0), 0u);
  // The companions were moved under the same backup name with their own suffix, contents
  // unchanged.
  EXPECT_EQ(files[backup + "-wal"], "old write-ahead log");
  EXPECT_EQ(files[backup + "-shm"], "old shared memory");
  EXPECT_EQ(versions_of(index), all_versions()) << "a fresh, migrated index";

  const std::string text = log();
  // The error record names the full backup path and ends with the SQLite text; the warning about
  // the fresh index must come after it.
  const std::string error =
      "[ERROR][norvane_drive_desktop_lib] SQLite initialization failed; preserving the index at " +
      (index.parent_path() / backup).string() + ": erreur SQLite: file is not a database\n";
  const std::string warning =
      "[WARN][norvane_drive_desktop_lib] A fresh local Drive index was created after SQLite recovery\n";
  EXPECT_NE(text.find(error), std::string::npos) << text;
  EXPECT_NE(text.find(warning), std::string::npos) << text;
  EXPECT_LT(text.find(error), text.find(warning));
}

TEST_F(Recovery, WithSQLiteItselfTheDamagedFileGoesAsideAndNoStaleCompanionStays) {
  // SQLite's own failed open already consumes an unusable write-ahead log when it closes; what
  // is left of the damaged files goes aside under one name, and the fresh index stands alone.
  damage_with_companions();
  // No open is injected, so SQLite itself meets the damaged file.
  ASSERT_TRUE(open_index_with_recovery(index).ok());
  EXPECT_EQ(versions_of(index), all_versions());
  std::string backup;
  for (const auto& [name, content] : data()) {
    if (name.find(".corrupt-") == std::string::npos) continue;
    // The shortest name containing .corrupt- is the index's own backup, since each companion's
    // backup adds a suffix to it.
    if (backup.empty() || name.size() < backup.size()) backup = name;
  }
  ASSERT_FALSE(backup.empty());
  EXPECT_EQ(data()[backup].rfind("this is not an SQLite database", 0), 0u);
  // Besides the fresh index, every file must carry the backup's name as a prefix, so no old -wal
  // or -shm stays beside it unmoved.
  for (const auto& [name, content] : data()) {
    if (name == core::kIndexFileName) continue;
    EXPECT_EQ(name.rfind(backup, 0), 0u) << name << ": a file beside the fresh index that is not part of the backup";
  }
  EXPECT_NE(log().find("A fresh local Drive index was created after SQLite recovery"), std::string::npos);
}

// A damaged index whose write-ahead log still holds a committed change: SQLite's failed open
// checks the log into the damaged file and deletes it, with its shared-memory file, when the
// connection closes. The preserved companions are the files as they were found.
TEST_F(Recovery, TheCompanionsAreKeptAsFoundWhenTheFailedOpenConsumesThem) {
  const stdfs::path source = dir / "source.sqlite3";
  auto writer = core::Connection::open(source.string());
  ASSERT_TRUE(writer.ok());
  // TRUNCATE empties the log once the first rows are in the file, and wal_autocheckpoint=0 keeps
  // the later UPDATE from being copied in, so that change exists only in the -wal file.
  ASSERT_TRUE(writer.value()
                  .exec("PRAGMA journal_mode=WAL; CREATE TABLE t1(x TEXT); INSERT INTO t1 VALUES ('aaaa'), ('bbbb');"
                        "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA wal_autocheckpoint=0;"
                        "UPDATE t1 SET x = 'cccc' WHERE x = 'aaaa';")
                  .ok());
  // The files as a crash would leave them: the change only in the log.
  for (const char* suffix : {"", "-wal", "-shm"}) stdfs::copy_file(source.string() + suffix, index.string() + suffix);
  // The files were copied while the writer was open; assigning an error now closes it.
  writer = err(core::CoreError::db("closed"));
  std::string bytes = norvane::testing::read_file(index);
  const size_t schema = bytes.find("CREATE TABLE t1");
  ASSERT_NE(schema, std::string::npos);
  // One changed byte in the schema text makes the schema unreadable while the file still starts as
  // a database.
  bytes[schema] = 'X';  // "malformed database schema"
  put(index, bytes);
  // The log and shared-memory bytes are taken before recovery, because the failed open may change
  // or remove them.
  const std::string wal = norvane::testing::read_file(index.string() + "-wal");
  const std::string shm = norvane::testing::read_file(index.string() + "-shm");
  ASSERT_FALSE(wal.empty());

  IndexRecoveryOptions fixed;
  // A fixed id makes the backup's name known in advance.
  fixed.new_id = [] { return std::optional<std::string>(kId); };
  ASSERT_TRUE(open_index_with_recovery(index, fixed).ok());
  const std::string backup = std::string(core::kIndexFileName) + ".corrupt-" + kStamp + "-" + kId;
  auto files = data();
  // The backup companions hold the bytes found before the open, not what SQLite left after it.
  EXPECT_EQ(files[backup + "-wal"], wal);
  EXPECT_EQ(files[backup + "-shm"], shm);
  EXPECT_NE(log().find("erreur SQLite: malformed database schema"), std::string::npos) << log();
  EXPECT_EQ(versions_of(index), all_versions());
}

TEST_F(Recovery, AMalformedDatabaseIsRecoveredWithoutCompanions) {
  ASSERT_TRUE(open_index_with_recovery(index).ok());
  // Keep the header, break the schema page.
  std::string bytes = norvane::testing::read_file(index);
  // The index must be larger than 4096 bytes so the overwrite below leaves later pages intact.
  ASSERT_GT(bytes.size(), 4096u);
  // The first 100 bytes, the SQLite file header, stay; the rest of the first 4096 bytes are
  // overwritten.
  for (size_t i = 100; i < 4096; ++i) bytes[i] = '\xff';
  put(index, bytes);
  // Without companions, recovery has only the index file to move.
  stdfs::remove(stdfs::path(index.string() + "-wal"));
  stdfs::remove(stdfs::path(index.string() + "-shm"));

  ASSERT_TRUE(open_index_with_recovery(index).ok());
  EXPECT_NE(log().find("erreur SQLite: database disk image is malformed"), std::string::npos) << log();
  size_t backups = 0;
  for (const auto& [name, content] : data()) {
    if (name.find(".corrupt-") == std::string::npos) continue;
    ++backups;
    // The backup holds the damaged bytes, and there is only one because no companion existed.
    EXPECT_EQ(content, bytes) << name;
  }
  EXPECT_EQ(backups, 1u);
  EXPECT_EQ(versions_of(index), all_versions());
}

TEST_F(Recovery, NothingIsMovedForOtherFailures) {
  // A folder in place of the index: SQLite cannot open it, which is no damage of ours to undo.
  stdfs::create_directory(index);
  // Opening a folder fails with an error that does not count as damage.
  auto r = open_index_with_recovery(index);
  ASSERT_FALSE(r.ok());
  // Errors that are not recovered come back as the SQLite text with this prefix.
  EXPECT_EQ(r.error().rfind("erreur SQLite: ", 0), 0u) << r.error();
  EXPECT_EQ(data(), (std::map<std::string, std::string>{{core::kIndexFileName, "<dir>"}}));
  // Removed so the next cases start with no index.
  stdfs::remove(index);

  // A busy index, and a damaged one that is not there (nothing to preserve).
  put(index, "held by someone else");
  IndexRecoveryOptions busy;
  // A locked database is not damage, so the file stays and the error is returned as is.
  busy.open = [](const stdfs::path&) -> core::CoreStatus { return err(core::CoreError::db("database is locked", 5)); };
  r = open_index_with_recovery(index, busy);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "erreur SQLite: database is locked");
  stdfs::remove(index);

  IndexRecoveryOptions gone;
  // The index no longer exists; damage reported for a missing file leaves nothing to move, so the
  // error is returned and no preserving record is written.
  gone.open = [](const stdfs::path&) -> core::CoreStatus {
    return err(core::CoreError::db("file is not a database", 26));
  };
  r = open_index_with_recovery(index, gone);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "erreur SQLite: file is not a database");
  EXPECT_TRUE(data().empty());
  EXPECT_EQ(log().find("preserving"), std::string::npos);
}

TEST_F(Recovery, AFailedMoveIsUndoneInReverseOrder) {
  struct Case {
    const char* name;
    cfs::FsOp op;
    const char* failing_suffix;  // the operation on a path that ends so fails
  };
  // Unlink fails on -shm, and rename fails on a path ending in the id, which only the index's own
  // backup name does since companion names end in -wal or -shm.
  const Case cases[] = {{"the -shm left by SQLite", cfs::FsOp::Unlink, "-shm"},
                        {"the index file itself", cfs::FsOp::Rename, kId}};
  for (const Case& c : cases) {
    damage_with_companions();
    const auto before = data();
    cfs::ScopedFsFaults faults([&](cfs::FsOp op, const stdfs::path& to) {
      const std::string s = to.string();
      const std::string suffix = c.failing_suffix;
      // EACCES for the chosen operation on a path with the chosen ending, and 0, no injected
      // error, for every other call.
      return op == c.op && s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0
                 ? EACCES
                 : 0;
    });
    IndexRecoveryOptions fixed;
    fixed.new_id = [] { return std::optional<std::string>(kId); };
    fixed.open = [](const stdfs::path&) -> core::CoreStatus {
      return err(core::CoreError::db("file is not a database", 26));
    };
    auto r = open_index_with_recovery(index, fixed);
    ASSERT_FALSE(r.ok()) << c.name;
    // EACCES is reported as its system message with the number 13.
    EXPECT_EQ(r.error(), "Permission denied (os error 13)") << c.name;
    // Every move made before the failure is reversed, so the folder matches the snapshot exactly.
    EXPECT_EQ(data(), before) << c.name << ": every file back at its name, nothing else";
    // The preserving record is written before the moves start, so it is in the log even when they
    // are undone.
    EXPECT_NE(log().find("preserving the index at"), std::string::npos) << c.name;
  }
}

TEST_F(Recovery, AFreshIndexThatDoesNotOpenIsSetAsideAndTheDamagedFilesReturn) {
  damage_with_companions();
  const auto before = data();
  int opens = 0;
  IndexRecoveryOptions o;
  o.new_id = [] { return std::optional<std::string>(kId); };
  o.open = [&](const stdfs::path& p) -> core::CoreStatus {
    // The first open reports damage; the second, on the fresh index, writes its three files and
    // then fails with an I/O error.
    if (++opens == 1) return err(core::CoreError::db("file is not a database", 26));
    // The fresh index got as far as its files before failing.
    put(p, "fresh");
    put(stdfs::path(p.string() + "-wal"), "fresh log");
    put(stdfs::path(p.string() + "-shm"), "fresh shm");
    return err(core::CoreError::db("disk I/O error", 10));
  };
  auto r = open_index_with_recovery(index, o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "erreur SQLite: disk I/O error");
  // No third open is tried after the fresh index fails.
  EXPECT_EQ(opens, 2);

  auto expected = before;
  // The failed fresh files go under the recovery-failed name with the id and no stamp, and the
  // damaged files are back under their own names.
  const std::string failed = std::string(core::kIndexFileName) + ".recovery-failed-" + kId;
  expected[failed] = "fresh";
  expected[failed + "-wal"] = "fresh log";
  expected[failed + "-shm"] = "fresh shm";
  EXPECT_EQ(data(), expected);
  // The fresh index never opened, so the warning about one is never logged.
  EXPECT_EQ(log().find("A fresh local Drive index"), std::string::npos);
}

}  // namespace
}  // namespace norvane::app
