// Queue processor against the scripted fake remote, on a real index file and a real sync root.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "counting_vfs.hpp"
#include "index_fixture.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/core/hashing.hpp"
#include "norvane/core/queue.hpp"
#include "norvane/testing/fake_remote.hpp"

namespace norvane::core {

void PrintTo(const QueueReport& r, std::ostream* os) {
  *os << "{lines=[";
  for (const auto& l : r.lines) *os << '"' << l << "\" ";
  *os << "] processed=" << r.processed << " uploaded=" << r.uploaded << " unchanged=" << r.unchanged
      << " conflicts=" << r.conflicts << " rescheduled=" << r.rescheduled << " failed=" << r.failed
      << " deleted=" << r.deleted << " moved=" << r.moved << "}";
}

namespace {

namespace stdfs = std::filesystem;
using norvane::testing::FakeRemote;
using test_support::IndexTest;
using test_support::kFixedNow;

constexpr const char* kSpacePayload = R"({"space_id":"space-1"})";
constexpr const char* kIncomplete = "intention d'upload incomplète (upload_url/upload_token manquant)";

class QueueTest : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    root_ = dir_.path() / "root";
    stdfs::create_directories(root_);
  }

  void write(const std::string& key, const std::string& content) {
    stdfs::path p = root_ / key;
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  int64_t enqueue(const std::string& type, std::optional<std::string> local, std::optional<std::string> remote,
                  std::optional<std::string> payload) {
    auto r = enqueue_op(conn(), type, local, remote, payload);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? r.value() : -1;
  }
  int64_t enqueue_upload(const std::string& key, std::optional<std::string> remote = std::nullopt) {
    return enqueue("upload", key, std::move(remote), kSpacePayload);
  }
  static std::string file_payload(const std::string& file_id) {
    return R"({"file_id":")" + file_id + R"(","space_id":"space-1"})";
  }

  // A run for the spaces in force, space-1 unless told.
  QueueReport run(const std::set<std::string>& spaces = {"space-1"}) {
    auto r = process_queue(conn(), root_, fake_, spaces);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? r.value() : QueueReport{};
  }

  std::optional<LocalFile> row(const std::string& key) {
    auto r = get_local_file(conn(), key);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? r.value() : std::nullopt;
  }

  std::optional<QueuedOp> op(int64_t id) {
    auto st = conn().prepare(
        "SELECT id, op_type, local_path, remote_path, payload, retry_count, next_attempt_at, created_at "
        "FROM sync_queue WHERE id = ?1");
    EXPECT_TRUE(st.ok());
    EXPECT_TRUE(st.value().bind(1, id).ok());
    auto has = st.value().step();
    EXPECT_TRUE(has.ok());
    if (!has.ok() || !has.value()) return std::nullopt;
    const Statement& s = st.value();
    QueuedOp o;
    o.id = s.get_int64(0).value();
    o.op_type = s.get_text(1).value();
    o.local_path = s.get_opt_text(2).value();
    o.remote_path = s.get_opt_text(3).value();
    o.payload = s.get_opt_text(4).value();
    o.retry_count = s.get_int64(5).value();
    o.next_attempt_at = s.get_int64(6).value();
    return o;
  }

  void set_retry(int64_t id, int64_t retry_count) {
    raw("UPDATE sync_queue SET retry_count = " + std::to_string(retry_count) + " WHERE id = " + std::to_string(id));
  }

  // A row as the scanner leaves it for a modified, already synchronised file.
  LocalFile synced_row(const std::string& key) {
    LocalFile f = file(key);
    f.file_id = "file-1";
    f.version = 3;
    f.etag = "\"old\"";
    f.mtime = 42;
    f.pin_state = PinState::Pinned;
    f.sync_state = SyncState::PendingUpload;
    f.last_error = "earlier failure";
    return f;
  }

  static UploadIntentResponse send_answer(std::string file_id = "file-1", int64_t version = 4) {
    UploadIntentResponse a;
    a.action = "upload";
    a.upload_url = "https://blob.test/container/blob?sig=secret";
    a.upload_token = "token-1";
    a.file_id = std::move(file_id);
    a.version = version;
    return a;
  }
  static UploadIntentResponse noop_answer(std::string file_id = "file-2", int64_t version = 7) {
    UploadIntentResponse a;
    a.action = "noop";
    a.file_id = std::move(file_id);
    a.version = version;
    return a;
  }

  stdfs::path root_;
  FakeRemote fake_;
};

TEST_F(QueueTest, EmptyQueueAndOperationsDueLaterYieldAnEmptyReport) {
  EXPECT_EQ(run(), QueueReport{});
  int64_t id = enqueue("delete", "docs/a.txt", std::nullopt, file_payload("f1"));
  raw("UPDATE sync_queue SET next_attempt_at = " + std::to_string(kFixedNow + 1) + " WHERE id = " + std::to_string(id));
  EXPECT_EQ(run(), QueueReport{});
  EXPECT_TRUE(fake_.calls().empty());
  EXPECT_EQ(op(id)->retry_count, 0);
}

TEST_F(QueueTest, OneCallHandlesAtMost500OperationsSmallestIdsFirst) {
  auto tx = Transaction::begin(conn());
  ASSERT_TRUE(tx.ok());
  int64_t last = 0;
  for (int i = 0; i < 501; ++i) last = enqueue("move", std::nullopt, "/moved", file_payload("f" + std::to_string(i)));
  ASSERT_TRUE(tx.value().commit().ok());
  fake_.moves.always(Unit{});

  EXPECT_EQ(run(), (QueueReport{.processed = 500, .moved = 500}));
  EXPECT_EQ(fake_.calls().back().args["file_id"], "f499");
  auto due = next_due_op(conn(), kFixedNow);
  ASSERT_TRUE(due.ok() && due.value());
  EXPECT_EQ(due.value()->id, last);
}

// The operations of a space not in force (another account's, queued before it signed out) are never
// sent: they stay queued exactly as they were, rows untouched, and however many come first they
// take no pass from the operations in force.
TEST_F(QueueTest, OperationsOfSpacesNotInForceStayQueuedUntouchedAndTakeNoPass) {
  const std::string theirs_id = R"({"file_id":"F-theirs","space_id":"space-2"})";
  std::vector<int64_t> theirs;
  {
    auto tx = Transaction::begin(conn());
    ASSERT_TRUE(tx.ok());
    for (int i = 0; i < kQueueMaxPasses; ++i) {
      const std::string n = std::to_string(i);
      if (i % 3 == 0)
        theirs.push_back(enqueue("upload", "team/u" + n + ".txt", std::nullopt, R"({"space_id":"space-2"})"));
      if (i % 3 == 1) theirs.push_back(enqueue("delete", "team/d" + n + ".txt", std::nullopt, theirs_id));
      if (i % 3 == 2) theirs.push_back(enqueue("move", "team/m" + n + ".txt", "/m" + n + ".txt", theirs_id));
    }
    ASSERT_TRUE(tx.value().commit().ok());
  }
  LocalFile their_row = file("team/u0.txt", "space-2");
  their_row.sync_state = SyncState::PendingUpload;
  put(their_row);
  write("team/u0.txt", "theirs");
  write("docs/a.txt", "mine");
  const int64_t upload = enqueue_upload("docs/a.txt");
  const int64_t move = enqueue("move", "docs/b.txt", "/b.txt", file_payload("F-mine"));
  fake_.intents.push(send_answer("file-9", 1));
  fake_.puts.push(std::optional<std::string>());
  fake_.completes.push(Unit{});
  fake_.moves.push(Unit{});

  EXPECT_EQ(run(), (QueueReport{.processed = 2, .uploaded = 1, .moved = 1}));
  ASSERT_EQ(fake_.call_ops(),
            (std::vector<std::string>{"request_upload_intent", "put_blob", "complete_upload", "move_remote_file"}));
  EXPECT_EQ(fake_.calls()[3].args["file_id"], "F-mine");
  EXPECT_FALSE(op(upload));
  EXPECT_FALSE(op(move));
  for (int64_t id : theirs) {
    auto o = op(id);
    ASSERT_TRUE(o) << id;
    EXPECT_EQ(o->retry_count, 0) << id;
    EXPECT_EQ(o->next_attempt_at, 0) << id;
  }
  EXPECT_EQ(row("team/u0.txt"), their_row);
}

TEST_F(QueueTest, OtherKindsAreOnlyPushedBackUncountedAndSilent) {
  std::vector<int64_t> ids;
  for (const char* kind : {"mkdir", "download", "restore"})
    ids.push_back(enqueue(kind, "docs/a.txt", "/a.txt", kSpacePayload));
  EXPECT_EQ(run(), QueueReport{});
  EXPECT_TRUE(fake_.calls().empty());
  for (int64_t id : ids) {
    auto o = op(id);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->retry_count, 1);
    EXPECT_EQ(o->next_attempt_at, kFixedNow + 2);
  }
}

TEST_F(QueueTest, UploadSendsIntentThenBlobThenCompletionAndRecordsTheResult) {
  write("docs/a/report.PDF", "hello");
  put(synced_row("docs/a/report.PDF"));
  int64_t id = enqueue_upload("docs/a/report.PDF", "/a/report.PDF");
  fake_.intents.push(send_answer("file-1", 4));
  fake_.puts.push(std::optional<std::string>("\"0x8D\""));
  fake_.completes.push(Unit{});

  EXPECT_EQ(run(), (QueueReport{.processed = 1, .uploaded = 1}));

  ASSERT_EQ(fake_.call_ops(), (std::vector<std::string>{"request_upload_intent", "put_blob", "complete_upload"}));
  const std::string digest = sha256_hex("hello");
  EXPECT_EQ(fake_.calls()[0].args,
            to_json(UploadIntentRequest{"space-1", "/a/report.PDF", 5, digest, "application/pdf", "file-1", 3}));
  json::Value put_args = json::Value::object();
  put_args["upload_url"] = "https://blob.test/container/blob?sig=secret";
  put_args["content_type"] = "application/pdf";
  put_args["local_file"] = (root_ / "docs/a/report.PDF").string();
  EXPECT_EQ(fake_.calls()[1].args, put_args);
  EXPECT_EQ(fake_.calls()[2].args, to_json(UploadCompleteRequest{"token-1", "file-1", 4, digest, 5, "\"0x8D\""}));

  LocalFile expected = synced_row("docs/a/report.PDF");
  expected.version = 4;
  expected.etag = "\"0x8D\"";
  expected.sha256 = digest;
  expected.size_bytes = 5;
  expected.sync_state = SyncState::Idle;
  expected.last_error.reset();
  expected.updated_at = kFixedNow;
  EXPECT_EQ(row("docs/a/report.PDF"), expected);
  EXPECT_FALSE(op(id));
}

// Uploads share the flushes of the index: the "uploading" mark and the record of the completion
// under way are committed without one, and each completion's commit is flushed only when the last
// flush is old enough or when no operation follows it. Three quick uploads cost one flush (the
// last's); a machine so slow that the window passes between them costs at most one per upload.
TEST_F(QueueTest, UploadCompletionsShareTheFlushesOfTheIndex) {
  test_support::CountingVfs& vfs = test_support::CountingVfs::instance();
  auto counted = Connection::open("file:" + db_path_ + "?vfs=" + test_support::CountingVfs::kName);
  ASSERT_TRUE(counted.ok()) << counted.error().text();
  conn_.emplace(std::move(counted).value());
  ASSERT_EQ(journal_mode(conn()).value(), "wal");
  for (const char* key : {"docs/a.txt", "docs/b.txt", "docs/c.txt"}) {
    write(key, key);
    enqueue_upload(key);
    fake_.intents.push(send_answer());
    fake_.puts.push(std::optional<std::string>("\"e\""));
    fake_.completes.push(Unit{});
  }

  const int before = vfs.syncs();
  EXPECT_EQ(run(), (QueueReport{.processed = 3, .uploaded = 3}));
  EXPECT_GE(vfs.syncs() - before, 1);
  EXPECT_LE(vfs.syncs() - before, 3);
  EXPECT_EQ(row("docs/b.txt")->sync_state, SyncState::Idle);
  // The connection is given back as it came: every later commit flushed.
  auto sync = conn().prepare("PRAGMA synchronous");
  ASSERT_TRUE(sync.ok() && sync->step().value());
  EXPECT_EQ(sync->get_int64(0).value(), 2);
}

// An upload is settled in one transaction: when removing its operation fails, its row does not say
// "uploaded" either (the operation, still queued, would otherwise send the file again over a row
// that claims the server holds it).
TEST_F(QueueTest, AnUploadsRowAndTheRemovalOfItsOperationLandTogether) {
  write("docs/a.txt", "new content");
  put(synced_row("docs/a.txt"));
  const int64_t id = enqueue_upload("docs/a.txt");
  fake_.intents.push(send_answer("file-1", 4));
  fake_.puts.push(std::optional<std::string>("\"e\""));
  fake_.completes.push(Unit{});
  raw("CREATE TRIGGER keep_ops BEFORE DELETE ON sync_queue BEGIN SELECT RAISE(ABORT, 'queue locked'); END");

  QueueReport r = run();
  EXPECT_EQ(r, (QueueReport{.lines = {"erreur SQLite: queue locked"}, .processed = 1, .failed = 1}));
  const LocalFile after = row("docs/a.txt").value();
  EXPECT_EQ(after.sync_state, SyncState::Uploading);
  EXPECT_EQ(after.version, 3);
  EXPECT_EQ(after.etag, "\"old\"");
  EXPECT_EQ(op(id)->retry_count, 1);
}

TEST_F(QueueTest, BaseIdsAreSentOnlyForRowsWithAFileIdAndAMissingRowIsCreated) {
  write("docs/known.txt", "k");
  write("docs/new.txt", "n");
  put(synced_row("docs/known.txt"));
  enqueue_upload("docs/known.txt");
  enqueue_upload("docs/new.txt");
  fake_.intents.push(noop_answer("file-1", 3));
  fake_.intents.push(noop_answer());

  EXPECT_EQ(run(), (QueueReport{.processed = 2, .unchanged = 2}));
  auto intents = fake_.calls_of("request_upload_intent");
  ASSERT_EQ(intents.size(), 2u);
  EXPECT_EQ(intents[0].args,
            to_json(UploadIntentRequest{"space-1", "/known.txt", 1, sha256_hex("k"), "text/plain", "file-1", 3}));
  EXPECT_EQ(intents[1].args, to_json(UploadIntentRequest{"space-1", "/new.txt", 1, sha256_hex("n"), "text/plain",
                                                         std::nullopt, std::nullopt}));

  LocalFile created = file("docs/new.txt");
  created.file_id = "file-2";
  created.version = 7;
  created.sha256 = sha256_hex("n");
  created.size_bytes = 1;
  created.sync_state = SyncState::Idle;
  created.pin_state = PinState::Unpinned;
  created.updated_at = kFixedNow;
  EXPECT_EQ(row("docs/new.txt"), created);
}

// A row speaks for its own space only: an upload queued for one space never sends the file of a
// row another space holds at that path, nor takes that row's server file as its base.
TEST_F(QueueTest, AnUploadWhoseRowBelongsToAnotherSpaceIsDroppedUnsent) {
  write("docs/plan.txt", "Ana's edit");
  LocalFile theirs = synced_row("docs/plan.txt");
  theirs.space_id = "ana-space";
  put(theirs);
  const int64_t id = enqueue_upload("docs/plan.txt");

  EXPECT_EQ(run(), (QueueReport{.lines = {"[échec] docs/plan.txt : le fichier est suivi pour un autre espace : "
                                          "envoi abandonné"},
                                .processed = 1,
                                .failed = 1}));
  EXPECT_TRUE(fake_.calls().empty());
  EXPECT_FALSE(op(id));
  EXPECT_EQ(row("docs/plan.txt"), theirs);
}

TEST_F(QueueTest, RemotePathIsTheQueuedOneElseDerivedFromTheLocalPath) {
  struct Case {
    const char* key;
    std::optional<std::string> remote;
    std::optional<std::string> sent;  // unset: the operation fails before any call
  };
  const Case cases[] = {
      {"docs/a/b.txt", std::nullopt, "/a/b.txt"},
      {"docs/b.txt", "", ""},
      {"docs/c.txt", "/elsewhere/c.txt", "/elsewhere/c.txt"},
      {"b.txt", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    fake_.intents.always(noop_answer(std::string("file-") + c.key));
    write(c.key, "x");
    int64_t id = enqueue_upload(c.key, c.remote);
    fake_.clear_calls();
    QueueReport r = run();
    if (c.sent) {
      EXPECT_EQ(r, (QueueReport{.processed = 1, .unchanged = 1}));
      ASSERT_EQ(fake_.calls().size(), 1u);
      EXPECT_EQ(fake_.calls()[0].args["path"], *c.sent);
    } else {
      EXPECT_EQ(r,
                (QueueReport{
                    .lines = {std::string("configuration invalide: op upload sans remote_path dérivable : ") + c.key},
                    .processed = 1,
                    .failed = 1}));
      EXPECT_TRUE(fake_.calls().empty());
      EXPECT_EQ(op(id)->retry_count, 1);
    }
  }
}

// A synchronised file gone under its upload may have been deleted or moved with its folder: the
// row stays, idle at its version without the unsent edit's digest, for the next scan to send a move
// or a delete. Nothing is sent from the queue.
TEST_F(QueueTest, UploadOfAGoneFileIsDroppedAndASynchronisedOneLeftForTheNextScan) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> make;  // what is on disk at the key's place
    bool synced;                                   // the row has a file id
    bool evicted;
    bool row_kept;
  };
  auto nothing = [](const stdfs::path&) {};
  auto folder = [](const stdfs::path& at) { stdfs::create_directories(at / "inner"); };
  auto parent_is_file = [](const stdfs::path& at) {
    stdfs::create_directories(at.parent_path().parent_path());
    std::ofstream(at.parent_path()) << "a file where a folder was";
  };
  const Case cases[] = {
      {"missing, never uploaded", nothing, false, false, false},
      {"folder in place", folder, false, false, false},
      {"parent became a file", parent_is_file, false, false, false},
      {"missing, synchronised", nothing, true, false, true},
      {"missing parent, synchronised", parent_is_file, true, false, true},
      {"missing, evicted placeholder", nothing, true, true, false},
      {"folder in place, synchronised", folder, true, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "space" + std::to_string(n++) + "/dir/gone.txt";
    stdfs::create_directories(root_ / key.substr(0, key.find('/')));  // the space folder is there
    c.make(root_ / key);
    LocalFile f = file(key);
    f.sync_state = SyncState::PendingUpload;
    if (c.synced) {
      f.file_id = "file-" + std::to_string(n);
      f.version = 2;
    }
    if (c.evicted) f.pin_state = PinState::Evicted;
    put(f);
    int64_t id = enqueue_upload(key);
    fake_.clear_calls();
    fake_.deletes.push(Unit{});
    fake_.versions.clear();
    if (c.synced) fake_.versions.push(std::vector<RemoteFileVersion>{{*f.file_id, f.version}});

    QueueReport r = run();
    EXPECT_FALSE(op(id));
    auto left = queue_len(conn());
    ASSERT_TRUE(left.ok());
    EXPECT_EQ(left.value(), 0);
    EXPECT_EQ(r, (QueueReport{.processed = 1}));
    EXPECT_TRUE(fake_.calls().empty());
    fake_.deletes.clear();
    auto kept = row(key);
    ASSERT_EQ(kept.has_value(), c.row_kept);
    if (kept) {
      EXPECT_EQ(kept->file_id, f.file_id);
      EXPECT_EQ(kept->version, 2);
      EXPECT_EQ(kept->sync_state, SyncState::Idle);
      EXPECT_FALSE(kept->sha256.has_value());
      EXPECT_EQ(kept->inode, f.inode);
    }
  }
}

// A file counts as gone only when the sync root and its space folder are there as folders: with the
// disk unmounted or the folder moved away, every queued upload would otherwise turn into a remote
// delete. The upload waits instead, as after a network failure, and nothing is forgotten.
TEST_F(QueueTest, AnUploadWhoseSpaceFolderOrSyncRootIsMissingWaitsInsteadOfDeleting) {
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string key;
    std::optional<std::string> remote;
  };
  const Case cases[] = {
      {"space folder missing", [] {}, "docs/a.txt", std::nullopt},
      {"nested space folder missing", [&] { stdfs::create_directories(root_ / "a"); }, "a/b/c.txt",
       std::string("/c.txt")},
      {"space folder replaced by a file", [&] { std::ofstream(root_ / "docs") << "x"; }, "docs/a.txt", std::nullopt},
      {"sync root missing", [&] { stdfs::remove_all(root_); }, "docs/a.txt", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(root_);
    stdfs::create_directories(root_);
    raw("DELETE FROM local_files; DELETE FROM sync_queue;");
    c.make();
    LocalFile synced = synced_row(c.key);
    synced.last_error.reset();
    put(synced);
    const int64_t id = enqueue("upload", c.key, c.remote, kSpacePayload);
    fake_.clear_calls();

    QueueReport r = run();
    EXPECT_TRUE(fake_.calls().empty());
    EXPECT_EQ(r.processed, 1u);
    EXPECT_EQ(r.rescheduled, 1u);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0], "[nouvel essai planifié] " + c.key +
                              " : dossier de synchronisation ou d'espace introuvable : envoi reporté");
    ASSERT_TRUE(op(id).has_value());
    EXPECT_EQ(op(id)->retry_count, 1);
    auto kept = row(c.key);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->file_id, synced.file_id);
    EXPECT_EQ(kept->sync_state, SyncState::PendingUpload);
    EXPECT_EQ(queue_len(conn()).value(), 1);  // no delete queued
  }
}

TEST_F(QueueTest, AQueuedDeleteForTheGoneFileIsNotQueuedTwice) {
  stdfs::create_directories(root_ / "docs");
  LocalFile f = file("docs/gone.txt");
  f.file_id = "file-9";
  put(f);
  int64_t upload = enqueue_upload("docs/gone.txt");
  int64_t del = enqueue("delete", "docs/gone.txt", std::nullopt, file_payload("file-9"));
  fake_.deletes.push(Unit{});
  fake_.versions.push(std::vector<RemoteFileVersion>{{"file-9", 0}});
  EXPECT_EQ(run(), (QueueReport{.processed = 2, .deleted = 1}));
  EXPECT_FALSE(op(upload));
  EXPECT_FALSE(op(del));
  EXPECT_EQ(fake_.call_ops(), (std::vector<std::string>{"current_versions", "delete_remote_file"}));
}

TEST_F(QueueTest, AMetadataFailureOtherThanNotFoundForgetsNothing) {
  write("docs/a.txt", "content");
  LocalFile before = synced_row("docs/a.txt");
  put(before);
  int64_t id = enqueue_upload("docs/a.txt");
  const stdfs::path target = root_ / "docs/a.txt";
  fs::ScopedFsFaults faults(
      [&](fs::FsOp o, const stdfs::path& p) { return o == fs::FsOp::Stat && p == target ? EIO : 0; });

  EXPECT_EQ(run(), (QueueReport{.lines = {CoreError::io_errno(EIO).text()}, .processed = 1, .failed = 1}));
  EXPECT_TRUE(fake_.calls().empty());
  EXPECT_EQ(row("docs/a.txt"), before);
  ASSERT_TRUE(op(id));
  EXPECT_EQ(op(id)->retry_count, 1);
  EXPECT_EQ(queue_len(conn()).value(), 1);
}

TEST_F(QueueTest, AnUploadNeverReadsAFileOutsideTheSyncRoot) {
  const stdfs::path outside = dir_.path() / "outside";
  stdfs::create_directories(outside);
  std::ofstream(outside / "secret.txt") << "secret";
  stdfs::create_directories(root_ / "docs");
  stdfs::create_directory_symlink(outside, root_ / "docs/link");
  stdfs::create_symlink(outside / "secret.txt", root_ / "docs/alias.txt");

  struct Case {
    const char* key;
    const char* line_prefix;
  };
  const Case cases[] = {
      {"docs/../outside/secret.txt", "configuration invalide: op upload avec local_path non canonique : "},
      {"docs//secret.txt", "configuration invalide: op upload avec local_path non canonique : "},
      {"docs/link/secret.txt", "erreur E/S: "},
      {"docs/alias.txt", "erreur E/S: "},
  };
  fake_.intents.always(send_answer());
  fake_.puts.always(std::optional<std::string>());
  fake_.completes.always(Unit{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    int64_t id = enqueue_upload(c.key, "/secret.txt");
    QueueReport r = run();
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0].rfind(c.line_prefix, 0), 0u) << r.lines[0];
    EXPECT_EQ(r.failed, 1u);
    EXPECT_EQ(op(id)->retry_count, 1);
  }
  EXPECT_EQ(run(), QueueReport{});
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(QueueTest, IntentAnswersNoopAndConflict) {
  struct Case {
    const char* name;
    std::string action;
    bool conflict;
    std::optional<std::string> reason;
    const char* holder = nullptr;  // another row that already holds the answer's file id
  };
  // Last: its holder row stays for the cases after it.
  const Case cases[] = {
      {"noop", "noop", false, std::nullopt},
      {"noop flagged as conflict", "noop", true, "version serveur plus récente"},
      {"conflict with a reason", "conflict", false, "modifié ailleurs"},
      {"conflict without a reason", "conflict", false, std::nullopt},
      {"noop naming a file another row holds", "noop", false,
       "le fichier distant à ce chemin est suivi à un autre emplacement local : fichier local conservé",
       "docs/moved-here.txt"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "docs/f" + std::to_string(n++) + ".txt";
    write(key, "data");
    put(synced_row(key));
    if (c.holder) {
      LocalFile other = file(c.holder);
      other.file_id = "file-2";
      other.version = 6;
      put(other);
    }
    int64_t id = enqueue_upload(key);
    UploadIntentResponse answer = noop_answer("file-2", 7);
    answer.action = c.action;
    answer.conflict = c.conflict;
    answer.conflict_reason = c.reason;
    fake_.intents.push(answer);
    fake_.clear_calls();

    QueueReport r = run();
    EXPECT_EQ(fake_.call_ops(), std::vector<std::string>{"request_upload_intent"});
    EXPECT_FALSE(op(id));
    auto after = row(key);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->sha256, sha256_hex("data"));
    EXPECT_EQ(after->updated_at, kFixedNow);
    if (c.action == "noop" && !c.conflict && !c.holder) {
      EXPECT_EQ(r, (QueueReport{.processed = 1, .unchanged = 1}));
      EXPECT_EQ(after->sync_state, SyncState::Idle);
      EXPECT_EQ(after->file_id, "file-2");
      EXPECT_EQ(after->version, 7);
      EXPECT_EQ(after->last_error, std::nullopt);
    } else {
      QueueReport expected{.processed = 1, .conflicts = 1};
      if (c.reason) expected.lines = {"[conflit] " + key + " : " + *c.reason};
      EXPECT_EQ(r, expected);
      EXPECT_EQ(after->sync_state, SyncState::Conflict);
      EXPECT_EQ(after->last_error, c.reason);
      EXPECT_EQ(after->file_id, "file-1");
      EXPECT_EQ(after->version, 3);
    }
  }
}

TEST_F(QueueTest, AnIntentWithoutUrlOrTokenIsGivenUpAndTheContentKeptAsConflict) {
  int n = 0;
  for (bool drop_url : {true, false}) {
    SCOPED_TRACE(drop_url ? "no upload_url" : "no upload_token");
    const std::string key = "docs/f" + std::to_string(n++) + ".txt";
    write(key, "data");
    put(synced_row(key));
    int64_t id = enqueue_upload(key);
    UploadIntentResponse answer = send_answer();
    if (drop_url) {
      answer.upload_url.reset();
    } else {
      answer.upload_token.reset();
    }
    fake_.intents.push(answer);
    fake_.clear_calls();

    EXPECT_EQ(run(), (QueueReport{.lines = {"[échec] " + key + " : " + kIncomplete}, .processed = 1, .failed = 1}));
    EXPECT_EQ(fake_.call_ops(), std::vector<std::string>{"request_upload_intent"});
    EXPECT_FALSE(op(id));
    EXPECT_EQ(row(key)->sync_state, SyncState::Conflict);
    EXPECT_EQ(row(key)->last_error, kIncomplete);
  }
}

TEST_F(QueueTest, RemoteFailuresOfAnUploadAreRetriedUpToTheEighthAttempt) {
  enum class Step { Intent, Put, Complete };
  struct Case {
    Step step;
    bool retryable;
    int64_t retry_count;
    bool rescheduled;
  };
  const Case cases[] = {
      {Step::Put, true, 0, true},        {Step::Put, true, 6, true},      {Step::Put, true, 7, false},
      {Step::Intent, true, 3, true},     {Step::Intent, false, 0, false}, {Step::Complete, true, 1, true},
      {Step::Complete, false, 2, false},
  };
  const std::string message = "Azure Blob a refusé l'upload (HTTP 503 Service Unavailable)";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "step " << static_cast<int>(c.step) << " retryable " << c.retryable
                                      << " retry_count " << c.retry_count);
    const std::string key = "docs/f" + std::to_string(n++) + ".txt";
    write(key, "data");
    put(synced_row(key));
    int64_t id = enqueue_upload(key);
    set_retry(id, c.retry_count);
    const RemoteError failure{message, c.retryable};
    if (c.step == Step::Intent) {
      fake_.intents.push(err(failure));
    } else {
      fake_.intents.push(send_answer());
      if (c.step == Step::Put) {
        fake_.puts.push(err(failure));
      } else {
        fake_.puts.push(std::optional<std::string>("\"e\""));
        fake_.completes.push(err(failure));
      }
    }

    QueueReport r = run();
    auto after = row(key);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->last_error, message);
    EXPECT_EQ(after->file_id, "file-1");
    if (c.rescheduled) {
      EXPECT_EQ(r,
                (QueueReport{
                    .lines = {"[nouvel essai planifié] " + key + " : " + message}, .processed = 1, .rescheduled = 1}));
      EXPECT_EQ(after->sync_state, SyncState::PendingUpload);
      ASSERT_TRUE(op(id));
      EXPECT_EQ(op(id)->retry_count, c.retry_count + 1);
      EXPECT_EQ(op(id)->next_attempt_at, kFixedNow + retry_delay_secs(c.retry_count));
    } else {
      EXPECT_EQ(r, (QueueReport{.lines = {"[échec] " + key + " : " + message}, .processed = 1, .failed = 1}));
      // Given up after a failure that may pass (an outage): the row still waits for its upload,
      // which keeps it from the pull and lets a later scan queue it again. A refusal that will
      // not pass keeps the content as a conflict until the user changes it.
      EXPECT_EQ(after->sync_state, c.retryable ? SyncState::PendingUpload : SyncState::Conflict);
      EXPECT_FALSE(op(id));
    }
  }
}

// A server that takes connections and never answers costs the whole time-out per operation. After
// a failure that says the server is unreachable or stalled, the run stops and leaves the rest of
// the queue, untouched, for the next cycle; a failure the server answered does not stop it.
TEST_F(QueueTest, AnUnreachableServerStopsTheRunAndLeavesTheRestForTheNextCycle) {
  for (const char* key : {"docs/a.txt", "docs/b.txt", "docs/c.txt"}) {
    write(key, "data");
    enqueue_upload(key);
  }
  const int64_t del = enqueue("delete", "docs/gone.txt", std::nullopt, file_payload("F9"));
  fake_.intents.push(err(RemoteError{"Azure Blob a refusé l'upload (HTTP 503 Service Unavailable)", true}));
  fake_.intents.push(err(RemoteError{"upload-intent injoignable : Timeout was reached", true, true}));
  QueueReport r = run();
  EXPECT_EQ(r.processed, 2u);
  EXPECT_EQ(r.rescheduled, 2u);
  EXPECT_TRUE(r.stopped_unreachable);
  EXPECT_EQ(fake_.call_ops(), (std::vector<std::string>{"request_upload_intent", "request_upload_intent"}));
  ASSERT_TRUE(op(3).has_value());
  EXPECT_EQ(op(3)->retry_count, 0);
  ASSERT_TRUE(op(del).has_value());
  EXPECT_EQ(op(del)->retry_count, 0);
  EXPECT_EQ(row("docs/c.txt"), std::nullopt);
}

TEST_F(QueueTest, ABlobWithoutEtagStillCompletesAndClearsTheOldOne) {
  write("docs/a.txt", "abc");
  put(synced_row("docs/a.txt"));
  enqueue_upload("docs/a.txt");
  fake_.intents.push(send_answer("file-1", 5));
  fake_.puts.push(std::optional<std::string>());
  fake_.completes.push(Unit{});

  EXPECT_EQ(run(), (QueueReport{.processed = 1, .uploaded = 1}));
  auto complete = fake_.calls_of("complete_upload");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_FALSE(complete[0].args.contains("etag"));
  EXPECT_EQ(complete[0].args,
            to_json(UploadCompleteRequest{"token-1", "file-1", 5, sha256_hex("abc"), 3, std::nullopt}));
  EXPECT_EQ(row("docs/a.txt")->etag, std::nullopt);
  EXPECT_EQ(row("docs/a.txt")->sync_state, SyncState::Idle);
}

TEST_F(QueueTest, UnusableOperationsFailWithTheirOwnTextAndGetTheirAttempts) {
  struct Case {
    const char* type;
    std::optional<std::string> local;
    std::optional<std::string> remote;
    std::optional<std::string> payload;
    const char* text;
  };
  const Case cases[] = {
      {"upload", std::nullopt, "/a.txt", kSpacePayload, "op upload sans local_path"},
      {"upload", "docs/", std::nullopt, kSpacePayload, "op upload sans remote_path dérivable : docs/"},
      {"upload", "docs/a.txt", "/a.txt", std::nullopt, "op upload sans space_id"},
      {"upload", "docs/a.txt", "/a.txt", "not json", "op upload sans space_id"},
      {"upload", "docs/a.txt", "/a.txt", "[]", "op upload sans space_id"},
      {"upload", "docs/a.txt", "/a.txt", R"({"space_id":5})", "op upload sans space_id"},
      {"upload", "docs/a.txt", "/a.txt", R"({"space_id":"a","space_id":"b"})", "op upload sans space_id"},
      {"delete", "docs/a.txt", std::nullopt, std::nullopt, "op delete sans payload"},
      {"delete", "docs/a.txt", std::nullopt, "{", "op delete sans payload"},
      {"delete", "docs/a.txt", std::nullopt, R"({"file_id":5})", "op delete sans file_id"},
      {"delete", "docs/a.txt", std::nullopt, "[]", "op delete sans file_id"},
      {"move", "docs/a.txt", "/b.txt", std::nullopt, "op move sans payload"},
      {"move", "docs/a.txt", "/b.txt", R"({"file_id":null})", "op move sans file_id"},
      {"move", "docs/a.txt", std::nullopt, R"({"file_id":"f"})", "op move sans remote_path"},
      // A move that names no space is not sent: nothing tells whose it is.
      {"move", "docs/a.txt", "/b.txt", R"({"file_id":"f"})", "op move sans space_id"},
      {"move", "docs/a.txt", "/b.txt", R"({"file_id":"f","space_id":7})", "op move sans space_id"},
  };
  write("docs/a.txt", "present");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << " " << c.payload.value_or("(none)"));
    int64_t id = enqueue(c.type, c.local, c.remote, c.payload);
    EXPECT_EQ(run(),
              (QueueReport{.lines = {std::string("configuration invalide: ") + c.text}, .processed = 1, .failed = 1}));
    ASSERT_TRUE(op(id));
    EXPECT_EQ(op(id)->retry_count, 1);
  }
  EXPECT_TRUE(fake_.calls().empty());

  // The eighth attempt removes the operation.
  int64_t last = enqueue("delete", "docs/a.txt", std::nullopt, std::nullopt);
  set_retry(last, 7);
  EXPECT_EQ(run(),
            (QueueReport{.lines = {"configuration invalide: op delete sans payload"}, .processed = 1, .failed = 1}));
  EXPECT_FALSE(op(last));
}

TEST_F(QueueTest, DeletesReportTheRemoteMessageAndLeaveTheRowOnFailure) {
  struct Case {
    std::optional<RemoteError> failure;
    int64_t retry_count;
  };
  const std::string message = "suppression distante refusée (HTTP 404 Not Found)";
  const Case cases[] = {
      {std::nullopt, 0},
      {RemoteError{message, false}, 0},
      {RemoteError{message, true}, 0},
      {RemoteError{message, true}, 7},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string key = "docs/f" + std::to_string(n++) + ".txt";
    SCOPED_TRACE(key);
    LocalFile before = file(key);
    before.file_id = "file-" + key;
    put(before);
    int64_t id = enqueue("delete", key, std::nullopt, file_payload(*before.file_id));
    set_retry(id, c.retry_count);
    fake_.versions.push(std::vector<RemoteFileVersion>{{*before.file_id, before.version}});
    if (c.failure) {
      fake_.deletes.push(err(*c.failure));
    } else {
      fake_.deletes.push(Unit{});
    }
    fake_.clear_calls();

    QueueReport r = run();
    ASSERT_EQ(fake_.call_ops(), (std::vector<std::string>{"current_versions", "delete_remote_file"}));
    EXPECT_EQ(fake_.calls()[1].args["file_id"], *before.file_id);
    if (!c.failure) {
      EXPECT_EQ(r, (QueueReport{.processed = 1, .deleted = 1}));
      EXPECT_FALSE(row(key));
      EXPECT_FALSE(op(id));
    } else if (c.failure->retryable && c.retry_count < 7) {
      EXPECT_EQ(r,
                (QueueReport{
                    .lines = {"[nouvel essai planifié] " + key + " : " + message}, .processed = 1, .rescheduled = 1}));
      EXPECT_EQ(row(key), before);
      EXPECT_EQ(op(id)->retry_count, c.retry_count + 1);
    } else {
      EXPECT_EQ(r, (QueueReport{.lines = {"[échec] " + key + " : " + message}, .processed = 1, .failed = 1}));
      EXPECT_EQ(row(key), before);
      EXPECT_FALSE(op(id));
    }
  }
}

// A local delete goes to the server only when the server still holds the version it was queued
// for: the one its payload names, or for a delete queued before deletes named it, the version its
// row last synchronised. An edit a colleague made since wins, the delete is dropped and the row
// asks for the newer version; a file saved under the name since and sent as the file's next
// version is not what the delete was queued for, and its row is left as it is; a file the server
// no longer holds needs no request. The server is asked once per space for all the space's due
// deletes.
TEST_F(QueueTest, ADeleteIsSentOnlyWhenTheServerStillHoldsTheVersionItWasQueuedFor) {
  // A row at `version` whose delete was queued for `queued` (unset: a payload without a version).
  auto synced = [&](const std::string& key, const std::string& id, int64_t version, const std::string& space,
                    std::optional<int64_t> queued = std::nullopt) {
    LocalFile f = file(key, space);
    f.file_id = id;
    f.version = version;
    put(f);
    const std::string named = queued ? R"(,"version":")" + std::to_string(*queued) + R"(")" : "";
    return enqueue("delete", key, std::nullopt,
                   R"({"file_id":")" + id + R"(","space_id":")" + space + R"(")" + named + "}");
  };
  const int64_t same = synced("docs/same.txt", "F1", 3, "s1");
  const int64_t edited = synced("docs/edited.txt", "F2", 3, "s1");
  const int64_t gone = synced("docs/gone.txt", "F3", 3, "s1");
  const int64_t other = synced("other/x.txt", "F4", 1, "s2");
  const int64_t unknown = enqueue("delete", "docs/norow.txt", std::nullopt, R"({"file_id":"F5","space_id":"s1"})");
  const int64_t named = synced("docs/named.txt", "F6", 3, "s1", 3);
  // Saved again under the name while the delete waited, and sent as the file's version 2.
  const int64_t moved_on = synced("docs/moved-on.txt", "F7", 2, "s1", 1);
  LocalFile moved_on_row = row("docs/moved-on.txt").value();
  // Its row gone since (a payload that names its version needs none).
  const int64_t named_no_row =
      enqueue("delete", "docs/named-norow.txt", std::nullopt, R"({"file_id":"F8","space_id":"s1","version":"2"})");
  // Gone from the server, after a file saved under the name was sent as its version 2: that row
  // is not the one the delete was queued for and stays, for the pull to settle.
  const int64_t gone_moved_on = synced("docs/gone-moved-on.txt", "F10", 2, "s1", 1);
  LocalFile gone_moved_on_row = row("docs/gone-moved-on.txt").value();
  fake_.versions.push(
      std::vector<RemoteFileVersion>{{"F1", 3}, {"F2", 4}, {"F5", 1}, {"F9", 2}, {"F6", 3}, {"F7", 2}, {"F8", 2}});
  fake_.versions.push(std::vector<RemoteFileVersion>{{"F4", 1}});
  fake_.deletes.always(Unit{});

  QueueReport r = run({"s1", "s2"});
  EXPECT_EQ(r.processed, 9u);
  EXPECT_EQ(r.deleted, 6u);  // sent for F1, F4, F6 and F8; F3 and F10 were already gone
  EXPECT_EQ(r.failed, 0u);
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         "[suppression annulée] docs/edited.txt : le serveur a une version plus récente (version 4) ; "
                         "elle sera téléchargée",
                         "[suppression annulée] docs/norow.txt : version synchronisée inconnue : le fichier est gardé "
                         "sur le serveur",
                         "[suppression annulée] docs/moved-on.txt : le serveur a une version plus récente (version 2) "
                         "; elle sera téléchargée"}));
  const auto asked = fake_.calls_of("current_versions");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].args["space_id"], "s1");
  EXPECT_EQ(asked[0].args["file_ids"], json::Value::parse(R"(["F1","F2","F3","F5","F6","F7","F8","F10"])"));
  EXPECT_EQ(asked[1].args["space_id"], "s2");
  std::vector<std::string> sent;
  for (const auto& c : fake_.calls_of("delete_remote_file")) sent.push_back(c.args["file_id"]);
  EXPECT_EQ(sent, (std::vector<std::string>{"F1", "F4", "F6", "F8"}));
  for (int64_t id : {same, edited, gone, other, unknown, named, moved_on, named_no_row, gone_moved_on})
    EXPECT_FALSE(op(id)) << id;
  EXPECT_FALSE(row("docs/same.txt"));
  EXPECT_FALSE(row("docs/gone.txt"));
  EXPECT_FALSE(row("other/x.txt"));
  EXPECT_FALSE(row("docs/named.txt"));
  ASSERT_TRUE(row("docs/edited.txt"));
  EXPECT_EQ(row("docs/edited.txt")->sync_state, SyncState::PendingDownload);  // the pull brings version 4
  EXPECT_EQ(row("docs/moved-on.txt"), moved_on_row);
  EXPECT_EQ(row("docs/gone-moved-on.txt"), gone_moved_on_row);
}

// A delete of a file whose copy went on under another key (another space's folder: a new file
// there) acts only once that content is on the server: it waits while the copy waits for its
// upload, gives way when the copy was kept as a conflict (the row asks for its server file back),
// and goes once the copy is synchronised. Copies are told by their identity (device, inode and
// birth time).
TEST_F(QueueTest, ADeleteWaitsWhileItsFilesContentStandsElsewhereOnlyHere) {
  struct Case {
    const char* name;
    SyncState holder;
    bool sent;
    bool still_queued;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"its copy waits for its upload", SyncState::PendingUpload, false, true, std::nullopt},
      {"its copy kept as a conflict", SyncState::Conflict, false, false,
       "[suppression annulée] docs/a.txt : son contenu est conservé en conflit sous team/a.txt : le fichier est "
       "gardé sur le serveur"},
      {"its copy synchronised", SyncState::Idle, true, false, std::nullopt},
  };
  fake_.deletes.always(Unit{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raw("DELETE FROM local_files; DELETE FROM sync_queue;");
    fake_.versions.push(std::vector<RemoteFileVersion>{{"F1", 3}});
    const size_t sent_before = fake_.calls_of("delete_remote_file").size();
    LocalFile gone = file("docs/a.txt", "space-1");
    gone.file_id = "F1";
    gone.version = 3;
    gone.inode = 77;
    gone.device = 5;
    gone.birth_ns = 1'600'000'000'000'000'000;
    put(gone);
    LocalFile copy = gone;
    copy.local_path = "team/a.txt";
    copy.space_id = "space-2";
    copy.file_id = c.holder == SyncState::Idle ? std::optional<std::string>("G1") : std::nullopt;
    copy.version = 0;
    copy.sync_state = c.holder;
    put(copy);
    const int64_t id =
        enqueue("delete", "docs/a.txt", std::nullopt, R"({"file_id":"F1","space_id":"space-1","version":"3"})");

    QueueReport r = run();
    EXPECT_EQ(fake_.calls_of("delete_remote_file").size() - sent_before, c.sent ? 1u : 0u);
    EXPECT_EQ(op(id).has_value(), c.still_queued);
    if (c.line) {
      EXPECT_EQ(r.lines, std::vector<std::string>{*c.line});
    }
    if (c.holder == SyncState::Conflict) {
      EXPECT_EQ(row("docs/a.txt")->sync_state, SyncState::PendingDownload) << "F1 comes back at its place";
    }
    if (c.still_queued) {
      EXPECT_EQ(op(id)->retry_count, 0) << "waiting takes no attempt";
      EXPECT_EQ(r.processed, 0u);
    }
  }
}

// A delete whose payload names a version that cannot be read (every payload value is a string,
// here of decimal digits) cannot tell what it was queued for: it is never sent, and the server is
// not even asked. Its row is left as it is, so a scan that still finds the copy gone queues the
// delete again.
TEST_F(QueueTest, ADeleteWhoseQueuedVersionCannotBeReadIsNeverSent) {
  const char* versions[] = {R"(3)",     R"("")",    R"("x")",
                            R"("-1")",  R"("+3")",  R"(" 3")",
                            R"("3.0")", R"("0x3")", R"("99999999999999999999")",
                            R"(null)",  R"(["3"])"};
  fake_.deletes.always(Unit{});
  int n = 0;
  for (const char* version : versions) {
    SCOPED_TRACE(version);
    const std::string key = "docs/v" + std::to_string(n) + ".txt", id = "F" + std::to_string(n++);
    LocalFile f = file(key);
    f.file_id = id;
    f.version = 3;
    put(f);
    fake_.versions.push(std::vector<RemoteFileVersion>{{id, 3}});
    const int64_t op_id = enqueue("delete", key, std::nullopt,
                                  R"({"file_id":")" + id + R"(","space_id":"space-1","version":)" + version + "}");
    EXPECT_EQ(run(), (QueueReport{.lines = {"[suppression annulée] " + key +
                                            " : version synchronisée inconnue : le fichier est gardé sur le serveur"},
                                  .processed = 1}));
    EXPECT_TRUE(fake_.calls().empty());
    EXPECT_FALSE(op(op_id));
    EXPECT_EQ(row(key), f);
  }
}

TEST_F(QueueTest, AFailedVersionCheckSendsNoDelete) {
  LocalFile f = file("docs/a.txt");
  f.file_id = "F1";
  put(f);
  const int64_t a = enqueue("delete", "docs/a.txt", std::nullopt, file_payload("F1"));
  const int64_t b = enqueue("delete", "docs/b.txt", std::nullopt, file_payload("F2"));
  fake_.versions.push(err(RemoteError{"arborescence injoignable : Timeout was reached", true, true}));
  QueueReport r = run();
  EXPECT_TRUE(fake_.calls_of("delete_remote_file").empty());
  EXPECT_TRUE(r.stopped_unreachable);
  EXPECT_EQ(r.rescheduled, 1u);
  EXPECT_EQ(op(a)->retry_count, 1);
  EXPECT_EQ(op(b)->retry_count, 0);
  EXPECT_EQ(row("docs/a.txt"), f);

  // A remote that cannot tell versions sends no delete either, and says so.
  FakeRemote plain;
  plain.deletes.always(Unit{});
  struct NoVersions final : core::DriveRemote {
    norvane::testing::FakeRemote& inner;
    explicit NoVersions(norvane::testing::FakeRemote& i) : inner(i) {}
    RemoteResult<UploadIntentResponse> request_upload_intent(const UploadIntentRequest& q) override {
      return inner.request_upload_intent(q);
    }
    RemoteResult<std::optional<std::string>> put_blob(const std::string& u, const std::string& c,
                                                      const std::filesystem::path& p) override {
      return inner.put_blob(u, c, p);
    }
    RemoteStatus complete_upload(const UploadCompleteRequest& q) override { return inner.complete_upload(q); }
    RemoteStatus delete_remote_file(const std::string& id) override { return inner.delete_remote_file(id); }
    RemoteStatus move_remote_file(const std::string& id, const std::string& p) override {
      return inner.move_remote_file(id, p);
    }
  } no_versions(plain);
  set_now(kFixedNow + 100000);
  auto r2 = process_queue(conn(), root_, no_versions, {"space-1"});
  ASSERT_TRUE(r2.ok());
  EXPECT_TRUE(plain.calls_of("delete_remote_file").empty());
  ASSERT_FALSE(r2.value().lines.empty());
  EXPECT_EQ(r2.value().lines[0], std::string("[échec] docs/a.txt : ") + kRemoteVersionsUnavailable);
}

// A delete queued before the scan recorded a move of the same file (or a row that the pull gave
// the same id) would delete the file the other row now stands for. It is dropped unsent, with the
// stale row it was queued for.
TEST_F(QueueTest, ADeleteIsNeverSentForAFileIdAnotherRowHolds) {
  LocalFile moved = file("docs/b.txt");
  moved.file_id = "F1";
  moved.version = 3;
  put(moved);
  LocalFile stale = file("docs/a.txt");
  stale.file_id = "F1";
  stale.version = 3;
  put(stale);
  const int64_t id = enqueue("delete", "docs/a.txt", std::nullopt, file_payload("F1"));
  fake_.deletes.always(Unit{});
  QueueReport r = run();
  EXPECT_TRUE(fake_.calls_of("delete_remote_file").empty());
  EXPECT_EQ(r.deleted, 0u);
  EXPECT_EQ(r.failed, 0u);
  EXPECT_EQ(
      r.lines,
      (std::vector<std::string>{"[suppression annulée] docs/a.txt : le fichier distant est celui de docs/b.txt"}));
  EXPECT_FALSE(op(id).has_value());
  EXPECT_FALSE(row("docs/a.txt").has_value());
  EXPECT_EQ(row("docs/b.txt"), moved);
}

TEST_F(QueueTest, MovesSettleTheRowAndAGivenUpMoveLeavesItInError) {
  struct Case {
    std::optional<RemoteError> failure;
    int64_t retry_count;
  };
  const std::string message = "déplacement distant refusé (HTTP 409 Conflict)";
  const Case cases[] = {
      {std::nullopt, 0},
      {RemoteError{message, false}, 0},
      {RemoteError{message, true}, 2},
      {RemoteError{message, true}, 7},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string key = "docs/moved" + std::to_string(n++) + ".txt";
    SCOPED_TRACE(key);
    // As the scanner leaves a renamed file: waiting for its move, its content the synchronised one.
    LocalFile before = synced_row(key);
    before.last_error.reset();
    put(before);
    int64_t id = enqueue("move", key, "/new/place.txt",
                         R"({"file_id":"file-1","old_local_path":"docs/old.txt","space_id":"space-1"})");
    set_retry(id, c.retry_count);
    if (c.failure) {
      fake_.moves.push(err(*c.failure));
    } else {
      fake_.moves.push(Unit{});
    }
    fake_.clear_calls();

    QueueReport r = run();
    json::Value args = json::Value::object();
    args["file_id"] = "file-1";
    args["path"] = "/new/place.txt";
    ASSERT_EQ(fake_.call_ops(), std::vector<std::string>{"move_remote_file"});
    EXPECT_EQ(fake_.calls()[0].args, args);
    LocalFile after = *row(key);
    if (!c.failure) {
      EXPECT_EQ(r, (QueueReport{.processed = 1, .moved = 1}));
      EXPECT_EQ(after.sync_state, SyncState::Idle);
      EXPECT_EQ(after.last_error, std::nullopt);
      EXPECT_EQ(after.updated_at, kFixedNow);
      EXPECT_FALSE(op(id));
    } else if (c.failure->retryable && c.retry_count < 7) {
      EXPECT_EQ(r,
                (QueueReport{
                    .lines = {"[nouvel essai planifié] " + key + " : " + message}, .processed = 1, .rescheduled = 1}));
      EXPECT_EQ(after, before);
      EXPECT_EQ(op(id)->retry_count, c.retry_count + 1);
    } else {
      EXPECT_EQ(r, (QueueReport{.lines = {"[échec] " + key + " : " + message}, .processed = 1, .failed = 1}));
      EXPECT_EQ(after.sync_state, SyncState::Error);
      EXPECT_EQ(after.last_error, message);
      EXPECT_FALSE(op(id));
    }
  }
}

// A move given up turns its row into one the pull puts back where the server has the file only
// when the row's content is the synchronised one. An edit the server never received (kept as a
// conflict, waiting for its upload, being sent, or whose upload was given up) keeps the row out
// of the pull's reach, whatever became of the move.
TEST_F(QueueTest, AMoveGivenUpNeverLeavesUnsentContentToThePull) {
  struct Case {
    const char* name;
    SyncState state;
    std::optional<std::string> last_error;
    bool upload_queued;
    SyncState after;
  };
  const Case cases[] = {
      {"renamed only", SyncState::PendingUpload, std::nullopt, false, SyncState::Error},
      {"its edit sent since", SyncState::Idle, std::nullopt, false, SyncState::Error},
      {"its edit kept as a conflict", SyncState::Conflict, "Le fichier distant a changé (version 1)", false,
       SyncState::Conflict},
      {"its edit waiting for its upload", SyncState::PendingUpload, std::nullopt, true, SyncState::PendingUpload},
      {"its edit's upload given up", SyncState::PendingUpload, "serveur injoignable", false, SyncState::PendingUpload},
      {"its edit being sent", SyncState::Uploading, std::nullopt, false, SyncState::PendingUpload},
  };
  const std::string message = "déplacement distant refusé (HTTP 409 Conflict)";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "docs/edited" + std::to_string(n++) + ".txt";
    LocalFile before = synced_row(key);
    before.sync_state = c.state;
    before.last_error = c.last_error;
    before.sha256 = std::string(64, 'e');  // the edit's, never sent
    put(before);
    const int64_t move = enqueue("move", key, "/a/c/f4.txt", file_payload("file-1"));
    std::optional<int64_t> upload;
    if (c.upload_queued) {
      upload = enqueue_upload(key);
      raw("UPDATE sync_queue SET next_attempt_at = " + std::to_string(kFixedNow + 3600) +
          " WHERE id = " + std::to_string(*upload));
    }
    fake_.moves.push(err(RemoteError{message, false}));

    EXPECT_EQ(run(), (QueueReport{.lines = {"[échec] " + key + " : " + message}, .processed = 1, .failed = 1}));
    EXPECT_FALSE(op(move));
    if (upload) {
      EXPECT_TRUE(op(*upload));
    }
    LocalFile after = *row(key);
    EXPECT_EQ(after.sync_state, c.after);
    EXPECT_EQ(after.last_error, message);
    EXPECT_EQ(after.sha256, before.sha256);
  }
}

// A row's move goes before its upload (a rename whose move waits for its retry, the file edited
// meanwhile): sent first, the edit would land at the new name as a new server file and the move
// would find its name taken. An upload whose key has a move of its space still queued is not
// taken: its attempts and time untouched, nothing reported, and the run still ends. Once the move
// has left the queue, done or given up, the upload goes in the same run.
TEST_F(QueueTest, AnUploadWaitsForTheMoveQueuedForItsKey) {
  struct Case {
    const char* name;
    bool move_queued_first;
    bool move_due;
    std::optional<RemoteError> move_failure;
    bool move_at_key;        // else at another key
    const char* move_space;  // space-1 is in force
    std::vector<std::string> calls;
    QueueReport report;  // the key in its lines as KEY
  };
  const std::string refused = "déplacement distant refusé (HTTP 500 Internal Server Error)";
  const std::string taken = "déplacement distant refusé (HTTP 409 Conflict)";
  const std::vector<std::string> move_then_upload{"move_remote_file", "request_upload_intent", "put_blob",
                                                  "complete_upload"};
  const std::vector<std::string> upload{"request_upload_intent", "put_blob", "complete_upload"};
  const Case cases[] = {
      {"its move not due yet", true, false, std::nullopt, true, "space-1", {}, {}},
      {"its move due, queued before it",
       true,
       true,
       std::nullopt,
       true,
       "space-1",
       move_then_upload,
       {.processed = 2, .uploaded = 1, .moved = 1}},
      {"its move due, queued after it",
       false,
       true,
       std::nullopt,
       true,
       "space-1",
       move_then_upload,
       {.processed = 2, .uploaded = 1, .moved = 1}},
      {"its move refused for now",
       true,
       true,
       RemoteError{refused, true},
       true,
       "space-1",
       {"move_remote_file"},
       {.lines = {"[nouvel essai planifié] KEY : " + refused}, .processed = 1, .rescheduled = 1}},
      {"its move given up",
       false,
       true,
       RemoteError{taken, false},
       true,
       "space-1",
       move_then_upload,
       {.lines = {"[échec] KEY : " + taken}, .processed = 2, .uploaded = 1, .failed = 1}},
      {"a move of another space at its key",
       true,
       true,
       std::nullopt,
       true,
       "space-2",
       upload,
       {.processed = 1, .uploaded = 1}},
      {"a move at another key, not due",
       true,
       false,
       std::nullopt,
       false,
       "space-1",
       upload,
       {.processed = 1, .uploaded = 1}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "docs/c" + std::to_string(n++) + "/b.txt";
    raw("DELETE FROM sync_queue");
    fake_.clear_calls();
    write(key, "edited after the rename");
    LocalFile before = synced_row(key);
    before.last_error.reset();
    put(before);
    const std::string move_payload = R"({"file_id":"file-1","space_id":")" + std::string(c.move_space) + R"("})";
    const std::string move_key = c.move_at_key ? key : "docs/elsewhere.txt";
    int64_t move = 0, up = 0;
    if (c.move_queued_first) move = enqueue("move", move_key, "/moved.txt", move_payload);
    up = enqueue_upload(key);
    if (!c.move_queued_first) move = enqueue("move", move_key, "/moved.txt", move_payload);
    if (!c.move_due) {
      raw("UPDATE sync_queue SET next_attempt_at = " + std::to_string(kFixedNow + 60) +
          " WHERE id = " + std::to_string(move));
    }
    if (c.move_failure) {
      fake_.moves.push(err(*c.move_failure));
    } else {
      fake_.moves.push(Unit{});
    }
    fake_.intents.push(send_answer("file-1", 4));
    fake_.puts.push(std::optional<std::string>("\"e\""));
    fake_.completes.push(Unit{});

    QueueReport r = run();
    for (std::string& line : r.lines) line.replace(line.find(key), key.size(), "KEY");
    EXPECT_EQ(r, c.report);
    EXPECT_EQ(fake_.call_ops(), c.calls);
    if (c.calls.size() > 1) {
      EXPECT_FALSE(op(up));
      EXPECT_EQ(row(key)->version, 4);
      EXPECT_EQ(row(key)->sync_state, SyncState::Idle);
    } else {
      ASSERT_TRUE(op(up));
      EXPECT_EQ(op(up)->retry_count, 0);
      EXPECT_EQ(op(up)->next_attempt_at, 0);
      EXPECT_EQ(row(key), before);
    }
    fake_.moves.clear();
    fake_.intents.clear();
    fake_.puts.clear();
    fake_.completes.clear();
  }
}

// A delete cancelled because the server moved on asks for the server's version only for a row
// that still names the file at the version the delete was queued for and holds nothing unsent: a
// file saved again under the name since keeps its row's state, whether its content is still
// unsent or already went up as the file's next version.
TEST_F(QueueTest, ACancelledDeleteNeverHandsUnsentContentToThePull) {
  struct Case {
    const char* name;
    SyncState state;
    std::optional<std::string> last_error;
    int64_t version;                    // the row's; the server holds version 4
    std::optional<std::string> queued;  // the version the payload names; unset: none (an older payload)
    SyncState after;
  };
  const Case cases[] = {
      {"gone", SyncState::Idle, std::nullopt, 3, std::nullopt, SyncState::PendingDownload},
      {"gone, its delete naming its version", SyncState::Idle, std::nullopt, 3, "3", SyncState::PendingDownload},
      {"saved again, its upload given up", SyncState::PendingUpload, "serveur injoignable", 3, std::nullopt,
       SyncState::PendingUpload},
      {"saved again, kept as a conflict", SyncState::Conflict, "Le fichier distant a changé (version 4)", 3, "3",
       SyncState::Conflict},
      {"saved again and sent as version 4", SyncState::Idle, std::nullopt, 4, "3", SyncState::Idle},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "docs/d" + std::to_string(n++) + ".txt";
    LocalFile f = file(key, "space-1");
    f.file_id = "F-" + key;
    f.version = c.version;
    f.sync_state = c.state;
    f.last_error = c.last_error;
    put(f);
    const std::string payload =
        c.queued ? R"({"file_id":")" + *f.file_id + R"(","space_id":"space-1","version":")" + *c.queued + R"("})"
                 : file_payload(*f.file_id);
    const int64_t id = enqueue("delete", key, std::nullopt, payload);
    fake_.versions.push(std::vector<RemoteFileVersion>{{*f.file_id, 4}});

    const QueueReport r = run();
    EXPECT_TRUE(fake_.calls_of("delete_remote_file").empty());
    EXPECT_EQ(r.processed, 1u);
    EXPECT_FALSE(op(id));
    EXPECT_EQ(row(key)->sync_state, c.after);
  }
}

TEST_F(QueueTest, AnOperationDueAgainWithinTheCallIsRetriedThenGivenUpAfterEightAttempts) {
  // Each reading of the clock moves it on well past the longest back-off of eight attempts.
  set_clock_for_tests([this] { return now_ += 1000; });
  LocalFile f = file("docs/a.txt");
  f.file_id = "file-1";
  put(f);
  int64_t id = enqueue("delete", "docs/a.txt", std::nullopt, file_payload("file-1"));
  const std::string message = "suppression distante injoignable : timeout";
  fake_.deletes.always(err(RemoteError{message, true}));
  fake_.versions.push(std::vector<RemoteFileVersion>{{"file-1", 0}});  // asked once per run

  QueueReport r = run();
  EXPECT_EQ(fake_.calls_of("delete_remote_file").size(), 8u);
  EXPECT_EQ(fake_.calls_of("current_versions").size(), 1u);
  EXPECT_EQ(r.processed, 8u);
  EXPECT_EQ(r.rescheduled, 7u);
  EXPECT_EQ(r.failed, 1u);
  ASSERT_EQ(r.lines.size(), 8u);
  EXPECT_EQ(r.lines.back(), "[échec] docs/a.txt : " + message);
  EXPECT_FALSE(op(id));
}

TEST_F(QueueTest, AFailingDueQueryEndsTheCallAndKeepsEarlierWork) {
  LocalFile f = file("docs/a.txt");
  f.file_id = "file-1";
  put(f);
  int64_t first = enqueue("delete", "docs/a.txt", std::nullopt, file_payload("file-1"));
  int64_t second = enqueue("delete", "docs/b.txt", std::nullopt, file_payload("file-2"));
  raw("UPDATE sync_queue SET retry_count = 'not a number' WHERE id = " + std::to_string(second));
  fake_.deletes.always(Unit{});
  fake_.versions.always(std::vector<RemoteFileVersion>{{"file-1", 0}});

  auto r = process_queue(conn(), root_, fake_, {"space-1"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, CoreErrorKind::Db);
  EXPECT_EQ(fake_.calls_of("delete_remote_file").size(), 1u);
  EXPECT_FALSE(op(first));
  EXPECT_FALSE(row("docs/a.txt"));
}

TEST(ContentTypeFor, MapsTheLastExtensionWithoutCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"docs/a.pdf", "application/pdf"},
      {"docs/a.PDF", "application/pdf"},
      {"docs/a.doc", "application/msword"},
      {"docs/a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"docs/a.xls", "application/vnd.ms-excel"},
      {"docs/a.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"docs/a.ppt", "application/vnd.ms-powerpoint"},
      {"docs/a.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"docs/a.png", "image/png"},
      {"docs/a.jpg", "image/jpeg"},
      {"docs/a.JPEG", "image/jpeg"},
      {"docs/a.gif", "image/gif"},
      {"docs/a.zip", "application/zip"},
      {"docs/a.md", "text/markdown"},
      {"docs/a.txt", "text/plain"},
      {"docs/a.csv", "text/csv"},
      {"docs/a.json", "application/json"},
      {"docs/archive.tar.gz", "application/octet-stream"},
      {"docs/ends-with-dot.", "application/octet-stream"},
      {"docs/release.2/readme", "application/octet-stream"},
      {"docs/pdf", "application/octet-stream"},
      {"docs/a.pdfx", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

}  // namespace
}  // namespace norvane::core
