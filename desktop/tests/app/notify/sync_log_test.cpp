// The synchronisation log: bounded append, newest-first reads with their limits, the export file
// (name in local time, lines in UTC, one line per entry whatever the message holds), clearing,
// and the poisoned log lock.
#include <cerrno>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "norvane/testing/files.hpp"

#include "norvane/app/sync_log.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/core/json.hpp"
#include "notify_support.hpp"
#include "support/app_fixture.hpp"

namespace norvane::app {
namespace {

using app::SyncLogEntry;
using app::SyncLogLevel;
using app::testing::AppFixture;
using notify_testing::FixedTime;
using notify_testing::kSomeInstant;

// Parses a command's answer and, if it is not valid JSON, records a non-fatal failure that shows
// the payload and returns an empty json::Value, so the caller's comparisons fail instead of the
// test crashing.
json::Value answer_json(const std::string& payload) {
  auto doc = json::parse(payload);
  EXPECT_TRUE(doc.ok()) << payload;
  return doc.ok() ? doc.value().root() : json::Value();
}

TEST(FormatLogLine, WritesUtcTimeLevelScopeAndEscapedMessage) {
  struct Case {
    SyncLogEntry entry;
    std::string line;
  };
  const Case cases[] = {
      {{0, SyncLogLevel::Info, "pull", "Cycle de réception démarré"},
       "1970-01-01T00:00:00Z [INFO] [pull] Cycle de réception démarré"},
      {{1700000000, SyncLogLevel::Warn, "push", "2 conflit(s)"}, "2023-11-14T22:13:20Z [WARN] [push] 2 conflit(s)"},
      {{1700000000, SyncLogLevel::Error, "push", ""}, "2023-11-14T22:13:20Z [ERROR] [push] "},
      // A time beyond the calendar is written as its seconds.
      {{UINT64_MAX, SyncLogLevel::Info, "pull", "x"}, "18446744073709551615 [INFO] [pull] x"},
      // A file name chosen by someone else must not start a forged entry on a line of its own.
      {{0, SyncLogLevel::Info, "pull", "a.txt\n1970-01-01T00:00:00Z [ERROR] [push] faux"},
       "1970-01-01T00:00:00Z [INFO] [pull] a.txt\\n1970-01-01T00:00:00Z [ERROR] [push] faux"},
      {{0, SyncLogLevel::Info, "pull", "a\r\nb\tc\x1b[31md\x7f"},
       "1970-01-01T00:00:00Z [INFO] [pull] a\\r\\nb\\tc\\u001b[31md\\u007f"},
      // U+0085 (NEL) is a control character; "é" (C3 A9) and "…" are plain text.
      {{0, SyncLogLevel::Info, "pull", "x\xc2\x85y é…"}, "1970-01-01T00:00:00Z [INFO] [pull] x\\u0085y é…"},
      {{0, SyncLogLevel::Info, "pu\nll", "m"}, "1970-01-01T00:00:00Z [INFO] [pu\\nll] m"},
  };
  // The message is streamed on failure so the failing case can be told apart.
  for (const Case& c : cases) EXPECT_EQ(format_log_line(c.entry), c.line) << c.entry.message;
}

// 2001 appends against a bound of 2000 drop only the oldest, "entry 1"; read() keeps append order,
// so the front is "entry 2" and the back "entry 2001".
TEST(SyncLog, KeepsTheNewest2000Entries) {
  AppFixture f;
  for (int i = 1; i <= 2001; ++i) push_sync_log(f.app, SyncLogLevel::Info, "pull", "entry " + std::to_string(i));
  auto log = f.state().sync_logs.read();
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(log.value().size(), 2000u);
  EXPECT_EQ(log.value().front().message, "entry 2");
  EXPECT_EQ(log.value().back().message, "entry 2001");
}

// The fixed clock is declared before the fixture, so it is already set when the entry is stamped
// and is released only after the fixture is destroyed.
TEST(SyncLog, AppendStampsTheClockAndKeepsTheMessageAsGiven) {
  FixedTime t(kSomeInstant, "UTC");
  AppFixture f;
  push_sync_log_owned(f.app, SyncLogLevel::Warn, "push", std::string("ligne 1\nligne 2"));
  auto out = f.call("get_sync_logs");
  ASSERT_TRUE(out.ok) << out.payload;
  // The stored message keeps its raw newline; only JSON encoding turns it into \n here, and the
  // level is written lower-case.
  EXPECT_EQ(out.payload, R"([{"ts":1700000000,"level":"warn","scope":"push","message":"ligne 1\nligne 2"}])");
}

// A fixture built with false is used to append with no state; the append must simply return.
TEST(SyncLog, PushWithoutStateOrWithPoisonedLockIsDropped) {
  AppFixture without(false);
  push_sync_log(without.app, SyncLogLevel::Error, "pull", "no state yet");  // must not crash

  AppFixture f;
  f.state().sync_logs.poison();
  push_sync_log(f.app, SyncLogLevel::Error, "pull", "lost");
  // Appending to a poisoned log neither throws nor clears the poison.
  EXPECT_TRUE(f.state().sync_logs.poisoned());
}

// fill(n) appends the messages "1" to "n", so each entry's message is its append number.
class SyncLogCommands : public ::testing::Test {
 protected:
  void fill(int n) {
    for (int i = 1; i <= n; ++i) push_sync_log(f.app, SyncLogLevel::Info, "pull", std::to_string(i));
  }
  AppFixture f;
};

TEST_F(SyncLogCommands, GetAnswersNewestFirstWithinTheLimit) {
  // Answers are newest first, so index i holds 2001 - i; with limit 3 that is "2001", "2000",
  // "1999".
  fill(2001);  // the log holds "2" .. "2001"
  struct Case {
    const char* args;
    size_t count;
  };
  // A missing or null limit gives 200, a limit above the 2000 held entries gives them all, and 0
  // gives an empty array.
  const Case cases[] = {
      {"{}", 200},           {R"({"limit":null})", 200}, {R"({"limit":5000})", 2000}, {R"({"limit":2000})", 2000},
      {R"({"limit":0})", 0}, {R"({"limit":3})", 3},
  };
  for (const Case& c : cases) {
    auto out = f.call("get_sync_logs", c.args);
    ASSERT_TRUE(out.ok) << c.args << " " << out.payload;
    json::Value v = answer_json(out.payload);
    ASSERT_EQ(v.size(), c.count) << c.args;
    for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i]["message"], std::to_string(2001 - i)) << c.args;
  }
}

// A negative number, a fraction or a string is refused; rfind at position 0 checks that the error
// text starts with the given prefix.
TEST_F(SyncLogCommands, GetRefusesALimitThatIsNotACount) {
  fill(3);
  for (const char* args : {R"({"limit":-1})", R"({"limit":1.5})", R"({"limit":"5"})"}) {
    auto out = f.call("get_sync_logs", args);
    EXPECT_FALSE(out.ok) << args;
    EXPECT_EQ(out.payload.rfind("invalid args `limit` for command `get_sync_logs`: ", 0), 0u) << out.payload;
  }
}

// Emptiness is checked before the folder is made, so a failed export leaves no logs folder behind.
TEST_F(SyncLogCommands, EmptyLogExportFailsAndCreatesNothing) {
  auto out = f.call("export_sync_logs");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.payload, "Journal vide : lancez d'abord une synchronisation");
  EXPECT_FALSE(std::filesystem::exists(f.state().data_dir / "logs"));
}

// Each scope sets its own clock, so the two entries get different times and the first clock is
// restored before the second is set.
TEST_F(SyncLogCommands, ExportWritesOneLinePerEntryOldestFirst) {
  {
    FixedTime t(0, "UTC");
    push_sync_log(f.app, SyncLogLevel::Info, "pull", "Cycle de réception démarré");
  }
  {
    FixedTime t(kSomeInstant, "UTC");
    push_sync_log(f.app, SyncLogLevel::Error, "push", "échec : b.txt\r\nforgé");
    auto out = f.call("export_sync_logs");
    ASSERT_TRUE(out.ok) << out.payload;
    // The name is built from local time as yyyymmdd-hhmmss; under UTC it matches the 22:13:20 in
    // the line.
    const auto file = f.state().data_dir / "logs" / "norvane-drive-sync-20231114-221320.log";
    EXPECT_EQ(answer_json(out.payload), file.string());
    // Lines come oldest first, each ending in a newline, and the CR LF inside the message is
    // escaped so the entry cannot start a second line.
    EXPECT_EQ(norvane::testing::read_file(file),
              "1970-01-01T00:00:00Z [INFO] [pull] Cycle de réception démarré\n"
              "2023-11-14T22:13:20Z [ERROR] [push] échec : b.txt\\r\\nforgé\n");
  }
  // The export leaves the log, and its raw message, as they were.
  auto out = f.call("get_sync_logs");
  ASSERT_TRUE(out.ok);
  // Index 0 of the answer is the newest entry, with its CR LF still raw.
  EXPECT_EQ(answer_json(out.payload)[0]["message"], "échec : b.txt\r\nforgé");
}

TEST_F(SyncLogCommands, ExportNamesTheFileInLocalTimeAndReplacesOneOfTheSameSecond) {
  // The POSIX zone "<+02>-2" is two hours ahead of UTC, so 22:13:20Z becomes 00:13:20 the next day
  // in the file name, while the lines stay in UTC.
  FixedTime t(kSomeInstant, "<+02>-2");  // local time 2023-11-15 00:13:20
  push_sync_log(f.app, SyncLogLevel::Info, "pull", "un");
  ASSERT_TRUE(f.call("export_sync_logs").ok);
  push_sync_log(f.app, SyncLogLevel::Info, "pull", "deux");
  // Same clock second, same file name: the second export overwrites the first, and it holds both
  // entries only because the log does.
  auto out = f.call("export_sync_logs");
  ASSERT_TRUE(out.ok) << out.payload;
  const auto file = f.state().data_dir / "logs" / "norvane-drive-sync-20231115-001320.log";
  EXPECT_EQ(answer_json(out.payload), file.string());
  EXPECT_EQ(norvane::testing::read_file(file),
            "2023-11-14T22:13:20Z [INFO] [pull] un\n"
            "2023-11-14T22:13:20Z [INFO] [pull] deux\n");
  size_t files = 0;
  // Counting the folder's entries shows that the second export made no other file.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file.parent_path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(SyncLogCommands, ExportReportsFolderAndWriteFailures) {
  fill(1);
  const auto logs = f.state().data_dir / "logs";
  {
    // The fault callback returns an errno for an operation and a path, or 0 to let it through;
    // here only making the logs folder fails.
    core::fs::ScopedFsFaults faults([&](core::fs::FsOp op, const std::filesystem::path& p) {
      return op == core::fs::FsOp::Mkdir && p == logs ? EACCES : 0;
    });
    auto out = f.call("export_sync_logs");
    EXPECT_FALSE(out.ok);
    // The failure text is the French prefix, the system message and the errno value in brackets
    // (13 for EACCES).
    EXPECT_EQ(out.payload, "dossier logs impossible : Permission denied (os error 13)");
  }
  {
    core::fs::ScopedFsFaults faults(
        [](core::fs::FsOp op, const std::filesystem::path&) { return op == core::fs::FsOp::Write ? ENOSPC : 0; });
    auto out = f.call("export_sync_logs");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.payload, "écriture du journal impossible : No space left on device (os error 28)");
  }
}

// Clearing answers JSON null; afterwards the list is empty and export fails as it does on a log
// never filled.
TEST_F(SyncLogCommands, ClearEmptiesTheLog) {
  fill(5);
  auto cleared = f.call("clear_sync_logs");
  ASSERT_TRUE(cleared.ok);
  EXPECT_EQ(cleared.payload, "null");
  EXPECT_EQ(f.call("get_sync_logs").payload, "[]");
  EXPECT_EQ(f.call("export_sync_logs").payload, "Journal vide : lancez d'abord une synchronisation");
}

// Each of the three commands fails on the poisoned lock with the shared text, and export makes no
// folder before it fails.
TEST_F(SyncLogCommands, PoisonedLogFailsEveryCommandWithThePoisonedText) {
  fill(2);
  f.state().sync_logs.poison();
  for (const char* name : {"get_sync_logs", "export_sync_logs", "clear_sync_logs"}) {
    auto out = f.call(name);
    EXPECT_FALSE(out.ok) << name;
    EXPECT_EQ(out.payload, core::kPoisonedLockText) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(f.state().data_dir / "logs"));
}

}  // namespace
}  // namespace norvane::app
