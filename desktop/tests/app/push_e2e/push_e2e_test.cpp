// A push end to end: the sync core's scanner and queue processor through DriveClient, against
// the fake Drive API server with azurite as the blob store. After each step the server's files,
// the blobs in azurite, the files on disk and the index rows must tell the same story.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "net_fixtures.hpp"
#include "norvane/core/index.hpp"
#include "norvane/core/queue.hpp"
#include "norvane/core/scanner.hpp"
#include "norvane/drive/drive_client.hpp"
#include "signing.hpp"

namespace norvane::drive::test {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using core::LocalFile;
using core::SyncState;
using fake::Route;

struct PushReport {
  core::ScanReport scan;
  core::QueueReport queue;
};

class PushEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto az = norvane::testing::shared_azurite();
    ASSERT_TRUE(az.ok()) << az.error();
    auto d = norvane::testing::start_fake_drive(az.value());
    ASSERT_TRUE(d.ok()) << d.error();
    drive = std::move(d).value();
    token = drive->add_user({"ana@example.test", "secret", "Ana"});
    drive->add_space({"sp1", "Documents", "docs"});

    std::string tmpl = (stdfs::temp_directory_path() / "nv-push-e2e-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    base = tmpl;
    root = base / "root";
    stdfs::create_directories(root / "docs");
    auto c = core::open_and_migrate((base / "norvane-drive.sqlite3").string());
    ASSERT_TRUE(c.ok()) << c.error().text();
    conn.emplace(std::move(c).value());
  }

  void TearDown() override {
    if (drive) {
      EXPECT_TRUE(drive->violations().empty()) << ::testing::PrintToString(drive->violations());
    }
    conn.reset();
    std::error_code ec;
    stdfs::remove_all(base, ec);
  }

  core::QueueReport run_queue() {
    DriveClientOptions o;
    o.api = HttpClientOptions::api(10s);
    o.blob = HttpClientOptions::blob(10s, 10s);
    auto client = DriveClient::create(drive->base_url(), token, o);
    EXPECT_TRUE(client.ok());
    auto queue = core::process_queue(*conn, root, client.value(), {"sp1"});
    EXPECT_TRUE(queue.ok()) << queue.error().text();
    return queue.ok() ? queue.value() : core::QueueReport{};
  }

  void sql(const std::string& text) { ASSERT_TRUE(conn->exec(text).ok()) << text; }

  // One push of the space: scan, then the queue through a DriveClient built for it.
  PushReport push() {
    PushReport out;
    auto scan = core::scan_sync_root(*conn, root, "docs", "sp1");
    EXPECT_TRUE(scan.ok()) << scan.error().text();
    if (scan.ok()) out.scan = scan.value();
    EXPECT_TRUE(out.scan.errors.empty()) << ::testing::PrintToString(out.scan.errors);
    DriveClientOptions o;
    o.api = HttpClientOptions::api(10s);
    o.blob = HttpClientOptions::blob(10s, 10s);
    auto client = DriveClient::create(drive->base_url(), token, o);
    EXPECT_TRUE(client.ok());
    auto queue = core::process_queue(*conn, root, client.value(), {"sp1"});
    EXPECT_TRUE(queue.ok()) << queue.error().text();
    if (queue.ok()) out.queue = queue.value();
    return out;
  }

  void write(const std::string& rel, const std::string& content) {
    stdfs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary | std::ios::trunc) << content;
  }

  std::string read(const std::string& rel) {
    std::ifstream in(root / rel, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::optional<LocalFile> row(const std::string& rel) {
    auto r = core::get_local_file(*conn, rel);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : std::nullopt;
  }

  // Every synchronised row matches the server's file at the same path, whose blob in azurite holds
  // the bytes on disk; and every file of the space is known to the index.
  void expect_agreement() {
    auto rows = core::page_local_files(*conn, 100000, 0);
    ASSERT_TRUE(rows.ok());
    size_t synchronised = 0;
    for (const LocalFile& r : rows.value()) {
      SCOPED_TRACE(r.local_path);
      if (r.sync_state != SyncState::Idle) continue;
      ++synchronised;
      ASSERT_TRUE(r.file_id);
      const std::string remote_path = r.local_path.substr(std::string("docs").size());
      auto remote = drive->file_at("sp1", remote_path);
      ASSERT_TRUE(remote) << remote_path;
      EXPECT_EQ(remote->id, *r.file_id);
      EXPECT_EQ(remote->version, r.version);
      EXPECT_EQ(remote->sha256, r.sha256);
      EXPECT_EQ(remote->size_bytes, r.size_bytes);
      if (r.etag) {
        EXPECT_EQ(remote->etag, r.etag);
      }
      auto blob = drive->content(remote->id);
      ASSERT_TRUE(blob.ok()) << blob.error();
      EXPECT_EQ(blob.value(), read(r.local_path));
      EXPECT_EQ(fake::sha256_hex(blob.value()), r.sha256);
    }
    size_t remote_files = 0;
    for (const auto& f : drive->files("sp1")) remote_files += f.status == "active";
    EXPECT_EQ(remote_files, synchronised + conflicts);
    auto pending = core::queue_len(*conn);
    ASSERT_TRUE(pending.ok());
    EXPECT_EQ(pending.value(), 0);
  }

  std::unique_ptr<fake::FakeDrive> drive;
  std::string token;
  stdfs::path base, root;
  std::optional<core::Connection> conn;
  size_t conflicts = 0;  // server files whose local copy is kept aside as a conflict
};

TEST_F(PushEndToEnd, NewUpdateNoopConflictDeleteAndMove) {
  // new files
  write("docs/a.txt", "alpha");
  write("docs/sub/b.md", "# beta\n");
  write("docs/c.csv", "x,y\n1,2\n");
  PushReport p = push();
  EXPECT_EQ(p.scan.queued, 3u);
  EXPECT_EQ(p.queue.uploaded, 3u);
  EXPECT_EQ(p.queue.failed, 0u);
  EXPECT_TRUE(p.queue.lines.empty()) << ::testing::PrintToString(p.queue.lines);
  for (const char* rel : {"docs/a.txt", "docs/sub/b.md", "docs/c.csv"}) {
    auto r = row(rel);
    ASSERT_TRUE(r) << rel;
    EXPECT_EQ(r->sync_state, SyncState::Idle);
    EXPECT_EQ(r->version, 1);
    EXPECT_TRUE(r->etag && r->etag->size() > 2 && r->etag->front() == '"') << "azurite's quoted ETag";
    EXPECT_FALSE(r->last_error);
  }
  const std::string a_id = *row("docs/a.txt")->file_id;
  const std::string b_id = *row("docs/sub/b.md")->file_id;
  const std::string c_id = *row("docs/c.csv")->file_id;
  EXPECT_EQ(drive->file(b_id)->path, "/sub/b.md");
  expect_agreement();

  // an update on the current base
  write("docs/a.txt", "alpha, second version");
  p = push();
  EXPECT_EQ(p.queue.uploaded, 1u);
  EXPECT_EQ(row("docs/a.txt")->version, 2);
  EXPECT_EQ(drive->file(a_id)->version, 2);
  EXPECT_EQ(drive->content(a_id).value(), "alpha, second version");
  expect_agreement();

  // content the server already holds at that path: recorded, nothing sent
  auto n_id = drive->put_file({"sp1", "/n.txt", "known content"});
  ASSERT_TRUE(n_id.ok());
  write("docs/n.txt", "known content");
  const size_t completions = drive->requests(Route::UploadComplete).size();
  p = push();
  EXPECT_EQ(p.queue.unchanged, 1u);
  EXPECT_EQ(p.queue.uploaded, 0u);
  EXPECT_EQ(drive->requests(Route::UploadComplete).size(), completions);
  EXPECT_EQ(row("docs/n.txt")->file_id, n_id.value());
  EXPECT_EQ(row("docs/n.txt")->sync_state, SyncState::Idle);
  expect_agreement();

  // someone else changed a.txt on the server meanwhile, then it changes here too: a conflict,
  // and neither side's content is lost
  ASSERT_TRUE(drive->put_file({"sp1", "/a.txt", "their version", a_id, std::nullopt, 3}).ok());
  write("docs/a.txt", "my local edit!!");
  p = push();
  EXPECT_EQ(p.queue.conflicts, 1u);
  EXPECT_EQ(p.queue.lines, std::vector<std::string>{"[conflit] docs/a.txt : Le fichier distant a changé (version 3)"});
  EXPECT_EQ(row("docs/a.txt")->sync_state, SyncState::Conflict);
  EXPECT_EQ(row("docs/a.txt")->last_error, "Le fichier distant a changé (version 3)");
  EXPECT_EQ(read("docs/a.txt"), "my local edit!!");
  EXPECT_EQ(drive->content(a_id).value(), "their version");
  EXPECT_EQ(drive->file(a_id)->version, 3);
  conflicts = 1;
  expect_agreement();

  // a local delete
  stdfs::remove(root / "docs/sub/b.md");
  p = push();
  EXPECT_EQ(p.queue.deleted, 1u);
  EXPECT_FALSE(drive->file(b_id));
  EXPECT_FALSE(row("docs/sub/b.md"));
  expect_agreement();

  // a local move: the same remote file, at its new path, with its content unchanged
  stdfs::create_directories(root / "docs/archive");
  stdfs::rename(root / "docs/c.csv", root / "docs/archive/c2.csv");
  p = push();
  EXPECT_EQ(p.queue.moved, 1u);
  EXPECT_EQ(p.queue.uploaded, 0u);
  ASSERT_TRUE(drive->file(c_id));
  EXPECT_EQ(drive->file(c_id)->path, "/archive/c2.csv");
  EXPECT_EQ(drive->file(c_id)->version, 1);
  EXPECT_FALSE(row("docs/c.csv"));
  EXPECT_EQ(row("docs/archive/c2.csv")->file_id, c_id);
  EXPECT_EQ(row("docs/archive/c2.csv")->sync_state, SyncState::Idle);
  expect_agreement();

  // nothing left to do
  p = push();
  EXPECT_EQ(p.scan.queued, 0u);
  EXPECT_EQ(p.queue.processed, 0u);
}

// The upload's completion reached the server, and the run stopped before the row recorded it (the
// row's write fails here, as a kill there would leave it). The next run finds the server holding
// exactly the version it sent: the user's next edit goes up as the version after it, a delete
// deletes that file, and nothing is taken for a conflict or sent again as a new file.
TEST_F(PushEndToEnd, AnUploadStoppedAfterItsCompletionIsTakenForTheVersionItSent) {
  struct Case {
    const char* name;
    bool new_file;  // else an edit of a synchronised file
    bool then_deleted;
  };
  const Case cases[] = {{"edit, then edited again", false, false},
                        {"new file, then edited", true, false},
                        {"new file, then deleted", true, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "docs/f" + std::to_string(n++) + ".txt";
    std::optional<std::string> id;
    if (!c.new_file) {
      write(rel, "first");
      push();
      id = row(rel)->file_id;
    }
    write(rel, "sent, then stopped");
    sql("CREATE TRIGGER stopped BEFORE DELETE ON sync_queue BEGIN SELECT RAISE(ABORT, 'stopped'); END");
    PushReport p = push();
    EXPECT_EQ(p.queue.failed, 1u);
    sql("DROP TRIGGER stopped");
    auto sent = drive->file_at("sp1", rel.substr(4));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->version, c.new_file ? 1 : 2);
    EXPECT_EQ(row(rel)->version, c.new_file ? 0 : 1);
    sql("UPDATE sync_queue SET next_attempt_at = 0");

    if (c.then_deleted) {
      stdfs::remove(root / rel);
      push();
      push();
      EXPECT_FALSE(drive->file(sent->id)) << "the user's delete reaches the file he sent";
      EXPECT_FALSE(row(rel));
    } else {
      write(rel, "edited after the stop");
      p = push();
      EXPECT_EQ(p.queue.conflicts, 0u) << ::testing::PrintToString(p.queue.lines);
      EXPECT_EQ(p.queue.uploaded, 1u);
      auto now = drive->file(sent->id);
      ASSERT_TRUE(now);
      EXPECT_EQ(now->version, sent->version + 1);
      EXPECT_EQ(drive->content(sent->id).value(), "edited after the stop");
      if (id) {
        EXPECT_EQ(sent->id, *id);
      }
      EXPECT_EQ(row(rel)->sync_state, SyncState::Idle);
    }
    expect_agreement();
  }
}

// A folder moved with edits of its files waiting: found before the scan, or while the edits upload
// (between the scan and the queue). Each file goes to the server as a move of the same file, then
// its edit as its next version: no file is deleted and sent again under a new id.
TEST_F(PushEndToEnd, AFolderMovedWithEditsOfItsFilesKeepsTheirIds) {
  struct Case {
    const char* name;
    bool during_uploads;
  };
  int n = 0;
  for (const Case& c : {Case{"moved before the scan", false}, Case{"moved while the edits upload", true}}) {
    SCOPED_TRACE(c.name);
    const std::string from = "docs/d" + std::to_string(n), to = "docs/e" + std::to_string(n++);
    std::vector<std::string> ids;
    for (int i = 0; i < 10; ++i) write(from + "/f" + std::to_string(i) + ".txt", "one " + std::to_string(i));
    push();
    for (int i = 0; i < 10; ++i) ids.push_back(*row(from + "/f" + std::to_string(i) + ".txt")->file_id);
    // Edited in place, as an editor that rewrites the file does.
    for (int i = 0; i < 10; ++i) write(from + "/f" + std::to_string(i) + ".txt", "two " + std::to_string(i));
    if (c.during_uploads) {
      auto scan = core::scan_sync_root(*conn, root, "docs", "sp1");
      ASSERT_TRUE(scan.ok());
      EXPECT_EQ(scan.value().queued, 10u);
      stdfs::rename(root / from, root / to);
      run_queue();
    } else {
      stdfs::rename(root / from, root / to);
    }
    push();
    push();

    const size_t deletes = drive->requests(Route::DeleteFile).size();
    EXPECT_EQ(deletes, 0u);
    for (int i = 0; i < 10; ++i) {
      SCOPED_TRACE(i);
      auto f = drive->file(ids[i]);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->status, "active");
      EXPECT_EQ(f->path, "/" + to.substr(5) + "/f" + std::to_string(i) + ".txt");
      EXPECT_EQ(f->version, 2);
      EXPECT_EQ(drive->content(ids[i]).value(), "two " + std::to_string(i));
    }
    expect_agreement();
  }
}

}  // namespace
}  // namespace norvane::drive::test
