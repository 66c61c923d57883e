// Records and queries of the index, one group of cases per query family.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <limits>
#include <string_view>

#include "index_fixture.hpp"

using namespace norvane::core;
using norvane::core::test_support::IndexTest;
using norvane::core::test_support::kFixedNow;

namespace {

// Keeps the rows' keys in the order they were returned, so a single comparison checks both which
// rows came back and their order.
std::vector<std::string> keys(const std::vector<LocalFile>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.local_path);
  return out;
}

using Keys = std::vector<std::string>;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Row mapping

TEST_F(IndexTest, MapLocalFileRow) {
  // Each case is one literal row in the select order; `error` is a fragment of the expected
  // Db text, or null when the row maps.
  struct Case {
    const char* name;
    const char* row;
    const char* error;
    SyncState sync = SyncState::Idle;
    PinState pin = PinState::Unpinned;
  };
  // Error indexes follow the select order: 0 local_path, 1 space_id, 4 sha256, 6 version, 7
  // size_bytes, 9 sync_state, 11 updated_at, 12 pin_state, then 13 to 16 inode, ctime_ns, device
  // and birth_ns. An unknown state text still maps: a bad sync_state reads as Error and a bad
  // pin_state as Unpinned. A state that is NULL or an integer fails like any other column of the
  // wrong type.
  const Case cases[] = {
      {"plain row", "'a','s',NULL,NULL,NULL,NULL,0,0,0,'idle',NULL,0,'pinned',NULL,NULL,NULL,NULL", nullptr,
       SyncState::Idle, PinState::Pinned},
      {"unknown sync state reads as error",
       "'a','s',NULL,NULL,NULL,NULL,0,0,0,'Idle',NULL,0,'evicted',NULL,NULL,NULL,NULL", nullptr, SyncState::Error,
       PinState::Evicted},
      {"unknown pin state reads as unpinned",
       "'a','s',NULL,NULL,NULL,NULL,0,0,0,'ignored',NULL,0,'pinned ',NULL,NULL,NULL,NULL", nullptr, SyncState::Ignored,
       PinState::Unpinned},
      {"REAL in an integer column", "'a','s',NULL,NULL,NULL,NULL,1.5,0,0,'idle',NULL,0,'pinned',NULL,NULL,NULL,NULL",
       "Invalid column type Real at index: 6"},
      {"integer in a text column", "7,'s',NULL,NULL,NULL,NULL,0,0,0,'idle',NULL,0,'pinned',NULL,NULL,NULL,NULL",
       "Invalid column type Integer at index: 0"},
      {"text in an integer column", "'a','s',NULL,NULL,NULL,NULL,0,'12',0,'idle',NULL,0,'pinned',NULL,NULL,NULL,NULL",
       "Invalid column type Text at index: 7"},
      {"NULL required text", "'a',NULL,NULL,NULL,NULL,NULL,0,0,0,'idle',NULL,0,'pinned',NULL,NULL,NULL,NULL",
       "Invalid column type Null at index: 1"},
      {"NULL required integer", "'a','s',NULL,NULL,NULL,NULL,0,0,0,'idle',NULL,NULL,'pinned',NULL,NULL,NULL,NULL",
       "Invalid column type Null at index: 11"},
      {"NULL state", "'a','s',NULL,NULL,NULL,NULL,0,0,0,NULL,NULL,0,'pinned',NULL,NULL,NULL,NULL",
       "Invalid column type Null at index: 9"},
      {"integer state", "'a','s',NULL,NULL,NULL,NULL,0,0,0,'idle',NULL,0,1,NULL,NULL,NULL,NULL",
       "Invalid column type Integer at index: 12"},
      {"BLOB in an optional text", "'a','s',NULL,NULL,X'00',NULL,0,0,0,'idle',NULL,0,'pinned',NULL,NULL,NULL,NULL",
       "Invalid column type Blob at index: 4"},
      {"invalid UTF-8 text",
       "CAST(X'FF' AS TEXT),'s',NULL,NULL,NULL,NULL,0,0,0,'idle',NULL,0,'pinned',NULL,NULL,NULL,NULL",
       "Invalid UTF-8 text at index: 0"},
      {"text in the inode", "'a','s',NULL,NULL,NULL,NULL,0,0,0,'idle',NULL,0,'pinned','12',NULL,NULL,NULL",
       "Invalid column type Text at index: 13"},
      {"REAL change time", "'a','s',NULL,NULL,NULL,NULL,0,0,0,'idle',NULL,0,'pinned',12,1.5,NULL,NULL",
       "Invalid column type Real at index: 14"},
      {"text in the device", "'a','s',NULL,NULL,NULL,NULL,0,0,0,'idle',NULL,0,'pinned',12,1,'2049',NULL",
       "Invalid column type Text at index: 15"},
      {"REAL birth time", "'a','s',NULL,NULL,NULL,NULL,0,0,0,'idle',NULL,0,'pinned',12,1,2049,1.5",
       "Invalid column type Real at index: 16"},
  };
  for (const auto& c : cases) {
    // A SELECT of literals gives a one-row statement shaped like a local_files read, so the mapper
    // can be fed values the schema would never store.
    auto stmt = conn().prepare(std::string("SELECT ") + c.row);
    ASSERT_TRUE(stmt.ok()) << c.name;
    ASSERT_TRUE(stmt->step().value()) << c.name;
    auto r = map_local_file_row(*stmt);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().kind, CoreErrorKind::Db) << c.name;
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.name << ": " << r.error().text();
      // rfind with position 0 only matches at the start, so this checks that every mapping failure
      // carries the SQLite error prefix.
      EXPECT_EQ(r.error().text().rfind("erreur SQLite: ", 0), 0u) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->sync_state, c.sync) << c.name;
      EXPECT_EQ(r->pin_state, c.pin) << c.name;
    }
  }
}

TEST(IndexStates, TextsRoundTrip) {
  const char* sync[] = {"idle",     "pending_upload", "pending_download", "uploading", "downloading",
                        "conflict", "error",          "ignored"};
  // The casts tie each text to the enum's numeric order, so reordering SyncState or PinState
  // breaks this round trip.
  for (int i = 0; i < 8; ++i) {
    EXPECT_STREQ(to_text(static_cast<SyncState>(i)), sync[i]);
    EXPECT_EQ(sync_state_from_text(sync[i]), static_cast<SyncState>(i));
  }
  const char* pin[] = {"pinned", "unpinned", "evicted"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_STREQ(to_text(static_cast<PinState>(i)), pin[i]);
    EXPECT_EQ(pin_state_from_text(pin[i]), static_cast<PinState>(i));
  }
  // The *_from_text forms match case-sensitively and fall back to Error or Unpinned for any other
  // text, including the empty one; parse_sync_state is the strict form and answers nothing
  // instead.
  EXPECT_EQ(sync_state_from_text(""), SyncState::Error);
  EXPECT_EQ(pin_state_from_text("EVICTED"), PinState::Unpinned);
  EXPECT_FALSE(parse_sync_state("Idle").has_value());
}

// ---------------------------------------------------------------------------------------------
// local_files

TEST_F(IndexTest, UpsertWritesEveryColumnAndGetReadsItBack) {
  // Every field is set, including edge values: the largest int64 size, a negative mtime and
  // non-ASCII text in both the key and the error.
  LocalFile full = file("docs/é.txt");
  full.file_id = "f-1";
  full.folder_id = "d-1";
  full.sha256 = std::string(64, 'a');
  full.etag = "\"etag\"";
  full.version = 7;
  full.size_bytes = std::numeric_limits<int64_t>::max();
  full.mtime = -5;
  full.sync_state = SyncState::Conflict;
  full.pin_state = PinState::Pinned;
  full.last_error = "refusé";
  full.updated_at = 42;
  full.inode = -1;  // the inode 2^64 - 1, kept as its bit pattern
  full.ctime_ns = 1'700'000'000'123'456'789;
  full.device = -2;
  full.birth_ns = 1'600'000'000'000'000'001;
  put(full);
  EXPECT_EQ(get_local_file(conn(), "docs/é.txt").value(), full);

  // Replacing the row writes every column as given: unset values clear the stored ones.
  LocalFile bare = file("docs/é.txt", "space-2");
  put(bare);
  EXPECT_EQ(get_local_file(conn(), "docs/é.txt").value(), bare);
  // Writing the same key again replaced the row instead of adding a second one.
  EXPECT_EQ(page_local_files(conn(), -1, 0)->size(), 1u);
}

TEST_F(IndexTest, GetComparesKeysByteForByte) {
  put(file("Docs/Report.txt"));
  EXPECT_TRUE(get_local_file(conn(), "Docs/Report.txt")->has_value());
  // Keys are not case-folded or trimmed, so a different case or a trailing space names a different
  // key.
  EXPECT_FALSE(get_local_file(conn(), "docs/report.txt")->has_value());
  EXPECT_FALSE(get_local_file(conn(), "Docs/Report.txt ")->has_value());
}

TEST_F(IndexTest, PagingInByteOrder) {
  // Inserted out of order, so any order seen below comes from the query and not from insertion.
  for (const char* k : {"c", "a", "b", "B", "é", "z", "a/b"}) put(file(k));
  struct Case {
    int64_t limit, offset;
    Keys expected;
  };
  // In byte order uppercase comes before lowercase ('B' is 0x42, 'a' is 0x61), 'a' comes before
  // its extension 'a/b', and 'é' comes last because its first UTF-8 byte 0xC3 is above every ASCII
  // byte. A limit of -1 means no limit; {2, 1} skips 'B' and takes two; {3, 5} gives only the last
  // two rows; an offset at the end or a limit of 0 gives an empty page.
  const Case cases[] = {
      {-1, 0, {"B", "a", "a/b", "b", "c", "z", "é"}}, {2, 1, {"a", "a/b"}}, {3, 5, {"z", "é"}}, {10, 7, {}}, {0, 0, {}},
  };
  for (const auto& c : cases) {
    auto rows = page_local_files(conn(), c.limit, c.offset);
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    EXPECT_EQ(keys(*rows), c.expected) << "limit " << c.limit << " offset " << c.offset;
  }

  // Keyset paging walks the same order.
  Keys walked;
  std::optional<std::string> after;
  // Each page starts strictly after the last key of the previous page, and an empty page ends the
  // walk: with 7 rows and pages of 3 the pages hold 3, 3, 1 and then 0 rows.
  for (;;) {
    auto page = page_local_files_after(conn(), after, 3);
    ASSERT_TRUE(page.ok()) << page.error().text();
    if (page->empty()) break;
    for (const auto& r : *page) walked.push_back(r.local_path);
    after = page->back().local_path;
  }
  EXPECT_EQ(walked, cases[0].expected);
}

TEST_F(IndexTest, PagingFailsWholeOnOneBadRow) {
  for (const char* k : {"a", "b", "c"}) put(file(k));
  // Storing 2.5 in size_bytes (column 7) through raw SQL makes row 'b' impossible to map.
  raw("UPDATE local_files SET size_bytes = 2.5 WHERE local_path = 'b'");
  auto rows = page_local_files(conn(), 100000, 0);
  ASSERT_FALSE(rows.ok());
  EXPECT_NE(rows.error().text().find("Invalid column type Real at index: 7"), std::string::npos) << rows.error().text();
  EXPECT_TRUE(page_local_files(conn(), 1, 0).ok());  // the bad row lies beyond this page
}

TEST_F(IndexTest, FindByDigestLooksInOneSpace) {
  const std::string h1(64, '1'), h2(64, '2');
  // Builds a row with the given space and digest.
  auto with = [&](const char* path, const char* space, const std::string& h) {
    LocalFile f = file(path, space);
    f.sha256 = h;
    return f;
  };
  put(with("s1/b", "s1", h1));
  put(with("s1/a", "s1", h1));
  put(with("s1/c", "s1", h2));
  put(with("s2/a", "s2", h1));
  put(file("s1/d", "s1"));  // no digest
  // Only the s1 rows with h1 match, in key order although s1/b was inserted first; s2/a has the
  // same digest but is in another space.
  EXPECT_EQ(keys(find_local_files_by_digest(conn(), "s1", h1).value()), (Keys{"s1/a", "s1/b"}));
  // h2 exists only in s1, so asking for it in s2 gives an empty list, not an error.
  EXPECT_EQ(keys(find_local_files_by_digest(conn(), "s2", h2).value()), Keys{});
}

TEST_F(IndexTest, DeleteSetPinAndCount) {
  LocalFile a = file("a");
  a.sync_state = SyncState::PendingUpload;
  put(a);
  put(file("b"));

  // Moving the clock lets the pin update's updated_at be told apart from the time of the insert.
  set_now(kFixedNow + 10);
  EXPECT_TRUE(set_pin_state(conn(), "a", PinState::Pinned).value());
  auto row = get_local_file(conn(), "a").value();
  EXPECT_EQ(row->pin_state, PinState::Pinned);
  EXPECT_EQ(row->updated_at, kFixedNow + 10);
  // A missing key answers false and inserts nothing, as the row count still being 2 shows.
  EXPECT_FALSE(set_pin_state(conn(), "missing", PinState::Pinned).value());
  EXPECT_EQ(page_local_files(conn(), -1, 0)->size(), 2u);

  EXPECT_EQ(count_files_in_state(conn(), SyncState::PendingUpload).value(), 1);
  EXPECT_EQ(count_files_in_state(conn(), SyncState::Idle).value(), 1);
  EXPECT_EQ(count_files_in_state(conn(), SyncState::Error).value(), 0);

  // Delete answers whether a row was removed: true the first time, false once the row is gone.
  EXPECT_TRUE(delete_local_file(conn(), "a").value());
  EXPECT_FALSE(delete_local_file(conn(), "a").value());
  EXPECT_EQ(count_files_in_state(conn(), SyncState::PendingUpload).value(), 0);
}

TEST_F(IndexTest, SpaceRowsComeInKeyOrderForOneSpaceOnly) {
  put(file("s1/b", "s1"));
  put(file("s1/a", "s1"));
  put(file("other/x", "s2"));
  put(file("s1/B", "s1"));
  // Only s1 rows come back, in byte order, so 's1/B' comes before 's1/a'.
  EXPECT_EQ(keys(space_local_files(conn(), "s1").value()), (Keys{"s1/B", "s1/a", "s1/b"}));
  EXPECT_EQ(keys(space_local_files(conn(), "none").value()), Keys{});
}

TEST_F(IndexTest, ChangePinStateAnswersThePreviousStateAndAsksForTheCopyWhenLeavingEviction) {
  struct Case {
    PinState before;
    SyncState state_before;
    PinState pin;
    SyncState state_after;
  };
  // Leaving Evicted, for either pin, sets PendingDownload; every other change keeps the sync
  // state. Each case answers the pin state from before the change and stamps updated_at with the
  // clock.
  const Case cases[] = {
      {PinState::Evicted, SyncState::Idle, PinState::Pinned, SyncState::PendingDownload},
      {PinState::Evicted, SyncState::Idle, PinState::Unpinned, SyncState::PendingDownload},
      {PinState::Unpinned, SyncState::PendingUpload, PinState::Pinned, SyncState::PendingUpload},
      {PinState::Pinned, SyncState::Conflict, PinState::Unpinned, SyncState::Conflict},
  };
  // Every case reuses key 'a'; put replaces the previous row, and the clock goes back to kFixedNow
  // at the end of each pass.
  for (const Case& c : cases) {
    LocalFile f = file("a");
    f.pin_state = c.before;
    f.sync_state = c.state_before;
    put(f);
    set_now(kFixedNow + 7);
    auto r = change_pin_state(conn(), "a", c.pin);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value(), std::optional<PinState>(c.before));
    auto row = get_local_file(conn(), "a").value();
    EXPECT_EQ(row->pin_state, c.pin);
    EXPECT_EQ(row->sync_state, c.state_after);
    EXPECT_EQ(row->updated_at, kFixedNow + 7);
    set_now(kFixedNow);
  }
  // A missing key answers nullopt, not an error, and no transaction is left open after any of the
  // calls.
  EXPECT_EQ(change_pin_state(conn(), "missing", PinState::Pinned).value(), std::nullopt);
  EXPECT_FALSE(conn().in_transaction());

  // Inside the caller's transaction it nests instead of failing, and commits with it.
  {
    auto tx = Transaction::begin(conn());
    ASSERT_TRUE(tx.ok());
    // The last case left 'a' Unpinned, so Unpinned is the previous state answered here.
    EXPECT_EQ(change_pin_state(conn(), "a", PinState::Pinned).value(), std::optional<PinState>(PinState::Unpinned));
    ASSERT_TRUE(tx.value().commit().ok());
  }
  EXPECT_EQ(get_local_file(conn(), "a").value()->pin_state, PinState::Pinned);
}

// ---------------------------------------------------------------------------------------------
// sync_cursors

TEST_F(IndexTest, SyncCursorsReadZeroUntilStoredThenTheLastStored) {
  // A space with nothing stored reads as 0, not as an error; keys are case-sensitive, so 'S1'
  // reads 0 even after 's1' is set.
  EXPECT_EQ(get_sync_cursor(conn(), "s1").value(), 0);
  ASSERT_TRUE(set_sync_cursor(conn(), "s1", 42).ok());
  ASSERT_TRUE(set_sync_cursor(conn(), "s2", 7).ok());
  ASSERT_TRUE(set_sync_cursor(conn(), "s1", 40).ok());  // stored as given, even when lower
  EXPECT_EQ(get_sync_cursor(conn(), "s1").value(), 40);
  EXPECT_EQ(get_sync_cursor(conn(), "s2").value(), 7);
  EXPECT_EQ(get_sync_cursor(conn(), "S1").value(), 0);
}

// ---------------------------------------------------------------------------------------------
// sync_queue

TEST_F(IndexTest, EnqueueAndQueuedChecks) {
  std::optional<std::string> none;
  // The op type is followed by three optional texts; the first is the path that is_op_queued
  // matches against.
  auto id1 = enqueue_op(conn(), "upload", std::string("a"), std::string("space/a"), std::string(R"({"space_id":"s"})"));
  auto id2 = enqueue_op(conn(), "delete", std::string("b"), none, none);
  auto id3 = enqueue_op(conn(), "upload", none, none, none);
  ASSERT_TRUE(id1.ok() && id2.ok() && id3.ok());
  // Ids grow with each enqueue.
  EXPECT_LT(*id1, *id2);
  EXPECT_LT(*id2, *id3);

  // Ids are never reused, even after the newest row is removed.
  ASSERT_TRUE(delete_queue_op(conn(), *id3).ok());
  EXPECT_GT(enqueue_op(conn(), "mkdir", none, none, none).value(), *id3);

  auto bad = enqueue_op(conn(), "rename", std::string("a"), none, none);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().sqlite_primary(), kSqliteConstraint);
  // The CHECK on op_type refuses 'rename' at insert, and the error text starts with SQLite's own
  // constraint message.
  EXPECT_EQ(bad.error().text().rfind("erreur SQLite: CHECK constraint failed", 0), 0u) << bad.error().text();

  struct Case {
    const char* op;
    const char* path;
    bool queued;
  };
  // A match needs both the op type and the exact path. The only op without a path was deleted or
  // has no path, so '' matches nothing.
  const Case cases[] = {{"upload", "a", true},
                        {"delete", "b", true},
                        {"delete", "a", false},
                        {"upload", "A", false},
                        {"upload", "", false}};
  for (const auto& c : cases) EXPECT_EQ(is_op_queued(conn(), c.op, c.path).value(), c.queued) << c.op << " " << c.path;

  // Not yet due still counts as queued.
  raw("UPDATE sync_queue SET next_attempt_at = 9999999999");
  EXPECT_TRUE(is_op_queued(conn(), "upload", "a").value());
  // Three rows remain (id1, id2 and the mkdir op), whether or not they are due.
  EXPECT_EQ(queue_len(conn()).value(), 3);

  auto op = conn().prepare("SELECT created_at, retry_count FROM sync_queue WHERE id = ?1");
  ASSERT_TRUE(op->bind(1, *id1).ok());
  ASSERT_TRUE(op->step().value());
  // created_at comes from the fixed clock and retry_count starts at 0.
  EXPECT_EQ(op->get_int64(0).value(), kFixedNow);
  EXPECT_EQ(op->get_int64(1).value(), 0);

  EXPECT_TRUE(delete_queue_op(conn(), 123456).ok());  // absent id: no error
}

TEST_F(IndexTest, NextDueOpOrder) {
  std::optional<std::string> none;
  // id1 is moved 100 seconds into the future, so at kFixedNow only id2 is due.
  auto id1 = enqueue_op(conn(), "upload", std::string("one"), none, std::string("{}")).value();
  auto id2 = enqueue_op(conn(), "move", std::string("two"), std::string("r/two"), none).value();
  raw("UPDATE sync_queue SET next_attempt_at = " + std::to_string(kFixedNow + 100) +
      " WHERE id = " + std::to_string(id1));

  auto due = next_due_op(conn(), kFixedNow).value();
  ASSERT_TRUE(due.has_value());
  // The only due op comes back whole, with its unset payload read back as nullopt.
  EXPECT_EQ(*due, (QueuedOp{id2, "move", "two", "r/two", std::nullopt, 0, 0, kFixedNow}));

  // Once both are due the smaller id comes first, whatever the times.
  due = next_due_op(conn(), kFixedNow + 100).value();
  ASSERT_TRUE(due.has_value());
  EXPECT_EQ(due->id, id1);
  // The payload given at enqueue is read back as the same text.
  EXPECT_EQ(due->payload, "{}");

  ASSERT_TRUE(delete_queue_op(conn(), id1).ok());
  ASSERT_TRUE(delete_queue_op(conn(), id2).ok());
  EXPECT_FALSE(next_due_op(conn(), kFixedNow + 100).value().has_value());

  // A count stored as REAL is refused rather than truncated.
  auto id3 = enqueue_op(conn(), "upload", std::string("x"), none, none).value();
  raw("UPDATE sync_queue SET retry_count = 1.5 WHERE id = " + std::to_string(id3));
  EXPECT_FALSE(next_due_op(conn(), kFixedNow).ok());
}

TEST_F(IndexTest, MarkRetryBackOff) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t stored;
    int64_t delay;
    int64_t count_after;
  };
  // The delay is 2^(count + 1) seconds, doubling from 2 until it is capped at 900; count 9 is the
  // first to reach the cap (1024 > 900), and counts of 63, 64 and int64 max also give 900.
  // Negative counts give 1 second. The count goes up by one, except at int64 max, where it stays
  // the same. next_attempt_at becomes the clock plus the delay, and retry_delay_secs gives the
  // same delay from the stored count alone.
  const Case cases[] = {
      {0, 2, 1},     {1, 4, 2},     {2, 8, 3},     {7, 256, 8}, {8, 512, 9},   {9, 900, 10},      {15, 900, 16},
      {19, 900, 20}, {63, 900, 64}, {64, 900, 65}, {-1, 1, 0},  {-40, 1, -39}, {kMax, 900, kMax}, {kMin, 1, kMin + 1},
  };
  std::optional<std::string> none;
  for (const auto& c : cases) {
    auto id = enqueue_op(conn(), "upload", std::string("f"), none, none).value();
    // Set through raw SQL so any starting count can be tried, including negative and extreme ones.
    raw("UPDATE sync_queue SET retry_count = " + std::to_string(c.stored) + " WHERE id = " + std::to_string(id));
    auto r = mark_retry(conn(), id);
    ASSERT_TRUE(r.ok()) << c.stored << ": " << r.error().text();
    auto stmt = conn().prepare("SELECT retry_count, next_attempt_at FROM sync_queue WHERE id = ?1");
    ASSERT_TRUE(stmt->bind(1, id).ok());
    ASSERT_TRUE(stmt->step().value());
    EXPECT_EQ(stmt->get_int64(0).value(), c.count_after) << "stored " << c.stored;
    EXPECT_EQ(stmt->get_int64(1).value(), kFixedNow + c.delay) << "stored " << c.stored;
    EXPECT_EQ(retry_delay_secs(c.stored), c.delay);
  }

  // An absent id fails and changes nothing.
  auto before = queue_len(conn()).value();
  auto r = mark_retry(conn(), 999999);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, CoreErrorKind::Db);
  EXPECT_EQ(queue_len(conn()).value(), before);
}

// ---------------------------------------------------------------------------------------------
// Re-download request

TEST_F(IndexTest, RequestRehydrateOutcomes) {
  // The rows differ only in pin state; updated_at of 5 makes the new stamp written on success
  // visible.
  auto row = [&](const char* path, PinState pin) {
    LocalFile f = file(path);
    f.file_id = "id";
    f.sha256 = std::string(64, 'f');
    f.pin_state = pin;
    f.updated_at = 5;
    return f;
  };
  put(row("evicted.txt", PinState::Evicted));
  put(row("pinned.txt", PinState::Pinned));
  put(row("unpinned.txt", PinState::Unpinned));
  set_now(kFixedNow + 7);

  // Only an Evicted row is accepted. It becomes Unpinned and PendingDownload, stamped with the
  // current clock, and the rest of the row is unchanged. The updated row is both returned and
  // stored.
  auto ok = request_rehydrate(conn(), "evicted.txt");
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  LocalFile expected = row("evicted.txt", PinState::Unpinned);
  expected.sync_state = SyncState::PendingDownload;
  expected.updated_at = kFixedNow + 7;
  EXPECT_EQ(ok.value(), expected);
  EXPECT_EQ(get_local_file(conn(), "evicted.txt").value(), expected);

  struct Case {
    const char* path;
    RehydrateErrorKind kind;
    const char* text;
  };
  // evicted.txt is refused the second time because the first request already made it Unpinned.
  // Keys are case-sensitive, so 'Evicted.txt' is unknown.
  const Case cases[] = {
      {"evicted.txt", RehydrateErrorKind::NotEvicted, "le fichier n'est pas « libéré » : rien à re-télécharger"},
      {"pinned.txt", RehydrateErrorKind::NotEvicted, "le fichier n'est pas « libéré » : rien à re-télécharger"},
      {"unpinned.txt", RehydrateErrorKind::NotEvicted, "le fichier n'est pas « libéré » : rien à re-télécharger"},
      {"Evicted.txt", RehydrateErrorKind::UnknownFile, "fichier inconnu de l'index : Evicted.txt"},
  };
  for (const auto& c : cases) {
    auto r = request_rehydrate(conn(), c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().kind, c.kind) << c.path;
    EXPECT_EQ(r.error().text(), c.text) << c.path;
  }
  // Refused requests changed nothing.
  EXPECT_EQ(get_local_file(conn(), "pinned.txt").value(), row("pinned.txt", PinState::Pinned));

  // With the table dropped, the request fails as an Engine error whose text wraps the SQLite
  // message.
  raw("DROP TABLE local_files");
  auto broken = request_rehydrate(conn(), "evicted.txt");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind, RehydrateErrorKind::Engine);
  EXPECT_EQ(broken.error().text(), "erreur moteur : erreur SQLite: no such table: local_files");
}

// Another connection pins or removes the row between the read and the write: the write must not
// override that change, and the answer must say what the row became. The other connection writes
// just as our UPDATE starts, before it takes its snapshot and the write lock.
namespace {
// Shared with the trace callback: the other connection, the SQL it runs, and a flag so that SQL
// runs at most once.
struct Interleave {
  Connection* other;
  std::string sql;
  bool done = false;
};
// SQLITE_TRACE_STMT callback, called as each statement starts. The first statement whose text
// begins with "UPDATE local_files" makes the other connection run its SQL; later statements do
// nothing because done is set.
int run_meanwhile(unsigned, void* ctx, void* stmt, void*) {
  auto* in = static_cast<Interleave*>(ctx);
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  if (!in->done && sql && std::string_view(sql).starts_with("UPDATE local_files")) {
    in->done = true;
    // Runs on the other connection while this connection's UPDATE is only starting; if that write
    // fails, the current test fails.
    EXPECT_TRUE(in->other->exec(in->sql).ok());
  }
  return 0;
}
}  // namespace

TEST_F(IndexTest, RequestRehydrateDoesNotOverrideAConcurrentChange) {
  struct Case {
    const char* meanwhile;
    RehydrateErrorKind kind;
    std::optional<PinState> after;
  };
  // A pin made meanwhile must end as NotEvicted, with the row left Pinned and Idle; a delete made
  // meanwhile must end as UnknownFile, with no row left.
  const Case cases[] = {
      {"UPDATE local_files SET pin_state = 'pinned'", RehydrateErrorKind::NotEvicted, PinState::Pinned},
      {"DELETE FROM local_files", RehydrateErrorKind::UnknownFile, std::nullopt},
  };
  // A second connection to the same file, opened once and used by both cases.
  auto other = open_and_migrate(db_path_);
  ASSERT_TRUE(other.ok());
  for (const auto& c : cases) {
    LocalFile f = file("r.txt");
    f.pin_state = PinState::Evicted;
    put(f);
    Interleave in{&*other, c.meanwhile};
    // The trace is installed only around the request and cleared right after, so statements from
    // put and from the checks never reach the callback.
    sqlite3_trace_v2(conn().raw(), SQLITE_TRACE_STMT, run_meanwhile, &in);
    auto r = request_rehydrate(conn(), "r.txt");
    sqlite3_trace_v2(conn().raw(), 0, nullptr, nullptr);
    // Checked first, so a run where no matching UPDATE started is reported as that rather than as
    // a wrong result.
    ASSERT_TRUE(in.done);
    ASSERT_FALSE(r.ok()) << c.meanwhile;
    EXPECT_EQ(r.error().kind, c.kind) << c.meanwhile;
    auto now = get_local_file(conn(), "r.txt").value();
    EXPECT_EQ(now.has_value(), c.after.has_value());
    if (now && c.after) {
      EXPECT_EQ(now->pin_state, *c.after);
      // The request's PendingDownload was not written over the other connection's change.
      EXPECT_EQ(now->sync_state, SyncState::Idle);
    }
    // Empties the table so the next case starts only from its own put.
    raw("DELETE FROM local_files");
  }
}
