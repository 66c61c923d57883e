// Folder scanner: real trees in a temporary folder, a real index, and a hasher that shows which
// files were read.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "scanner_fixture.hpp"

namespace norvane::core::scanner_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

std::string upload_payload(const std::string& space = kSpace) { return "{\"space_id\":\"" + space + "\"}"; }
Op upload(const std::string& key, const std::string& remote) { return Op{"upload", key, remote, upload_payload()}; }
Op del(const std::string& key, const std::string& file_id = "F1") {
  return Op{"delete", key, std::nullopt, "{\"file_id\":\"" + file_id + "\",\"space_id\":\"sp\",\"version\":\"3\"}"};
}

// ---- start of a scan ----

TEST_F(ScannerTest, RefusesMissingRootOrBadFolderBeforeTouchingAnything) {
  write("outside.txt", "x");
  struct Case {
    std::string root;
    std::string folder;
    std::string message;
  };
  const std::string missing = (base_ / "missing").string();
  const std::string file = (root_ / "outside.txt").string();
  const std::vector<Case> cases = {
      {missing, "docs", "configuration invalide: dossier de synchronisation introuvable: " + missing},
      {file, "docs", "configuration invalide: dossier de synchronisation introuvable: " + file},
      {root_.string(), "", "configuration invalide: dossier d'espace invalide: "},
      {root_.string(), "..", "configuration invalide: dossier d'espace invalide: .."},
      {root_.string(), "../escape", "configuration invalide: dossier d'espace invalide: ../escape"},
      {root_.string(), "a/../b", "configuration invalide: dossier d'espace invalide: a/../b"},
      {root_.string(), "/abs", "configuration invalide: dossier d'espace invalide: /abs"},
      {root_.string(), "a//b", "configuration invalide: dossier d'espace invalide: a//b"},
      {root_.string(), "./a", "configuration invalide: dossier d'espace invalide: ./a"},
      {root_.string(), "a/", "configuration invalide: dossier d'espace invalide: a/"},
      {root_.string(), "a\\b", "configuration invalide: dossier d'espace invalide: a\\b"},
  };
  seed(synced("docs/gone.txt", "g"));
  for (const auto& c : cases) {
    auto r = scan_sync_root(conn(), c.root, c.folder, kSpace, hasher());
    ASSERT_FALSE(r.ok()) << c.folder;
    EXPECT_EQ(r.error().kind, CoreErrorKind::InvalidConfig);
    EXPECT_EQ(r.error().text(), c.message);
  }
  // Nothing created under the root or beside it, nothing queued.
  EXPECT_THAT(listing(root_), ElementsAre("outside.txt"));
  EXPECT_FALSE(stdfs::exists(base_ / "missing"));
  EXPECT_FALSE(stdfs::exists(base_ / "escape"));
  EXPECT_THAT(queue(), IsEmpty());
  EXPECT_THAT(hashed_, IsEmpty());
}

// A space folder renamed by the user, or an empty mount point in place of the sync root, looks like
// the deletion of every synchronised file. While the index holds synchronised rows under the
// folder, its absence ends the scan with a clear error: the folder is not recreated and no delete
// is queued.
TEST_F(ScannerTest, MissingScanFolderWithSynchronisedRowsIsAnErrorNotADeletion) {
  seed(synced("docs/sub/a.txt", "a"));
  seed(synced("docs/b.txt", "b", "F2"));
  for (const std::string folder : {"docs", "docs/sub"}) {
    auto r = try_scan(folder);
    ASSERT_FALSE(r.ok()) << folder;
    EXPECT_EQ(r.error().kind, CoreErrorKind::InvalidConfig);
    EXPECT_EQ(r.error().text(),
              "configuration invalide: dossier d'espace introuvable alors que l'index y a des "
              "fichiers synchronisés : " +
                  (root_ / folder).string());
  }
  EXPECT_THAT(listing(root_), IsEmpty());
  EXPECT_THAT(queue(), IsEmpty());
  EXPECT_EQ(rows().size(), 2u);

  // Rows of another folder, or rows never uploaded, do not hold the folder back.
  EXPECT_EQ(scan("other", "another-space"), counts(0, 0, 0, 0, 0, 0));
  EXPECT_TRUE(stdfs::is_directory(root_ / "other"));
  LocalFile beside = synced("docs2/x.txt", "x");
  beside.space_id = "another-space";
  seed(beside);
  exec("UPDATE local_files SET file_id = NULL WHERE local_path = 'docs/b.txt'");
  exec("DELETE FROM local_files WHERE local_path = 'docs/sub/a.txt'");
  EXPECT_EQ(scan("docs"), counts(0, 0, 0, 0, 0, 0));
  EXPECT_TRUE(stdfs::is_directory(root_ / "docs"));
}

// Index keys are paths: after an account switch, the space now selected may have the folder of a
// space synchronised before (another account's, or one no longer selected). Its rows are not this
// space's: the folder stays the other space's, and nothing in it is read, recorded or queued,
// while the folder of any of them is on the disk; once the user moved the folder away, those rows
// describe nothing here and go, with their queued operations.
TEST_F(ScannerTest, AFolderHoldingAnotherSpacesRowsIsNotTakenOver) {
  auto theirs = [](LocalFile f) {
    f.space_id = "ana-space";
    return f;
  };
  LocalFile placeholder = theirs(synced("docs/big.bin", "evicted", "A2"));
  placeholder.pin_state = PinState::Evicted;
  LocalFile waiting = theirs(synced("docs/sub/new.txt", "never sent"));
  waiting.file_id.reset();
  waiting.sync_state = SyncState::PendingUpload;
  const std::vector<LocalFile> ana = {theirs(synced("docs/plan.txt", "Ana's plan", "A1")), placeholder, waiting};
  for (const LocalFile& f : ana) seed(f);
  const LocalFile elsewhere = theirs(synced("other/keep.txt", "kept", "A3"));
  seed(elsewhere);
  ASSERT_TRUE(enqueue_op(conn(), "upload", "docs/sub/new.txt", "/sub/new.txt", upload_payload("ana-space")).ok());
  const std::vector<Op> ana_ops = queue();
  const std::string refused = "configuration invalide: le dossier « " + (root_ / "docs").string() +
                              " » appartient à un autre espace (un autre compte, ou un espace qui n'est plus "
                              "sélectionné) : rien n'y est envoyé, remplacé ni supprimé tant qu'il n'est pas déplacé "
                              "ou qu'un autre dossier de synchronisation n'est pas choisi";

  // Their files edited, a file of the same content as one of theirs, a new file: none is taken.
  // Their files removed (the folders still there) hold the folder as much: a placeholder has none.
  const std::vector<std::function<void()>> states = {
      [&] {
        write("docs/plan.txt", "Ana's plan, edited", kFileTime + 1);
        write("docs/sub/new.txt", "never sent");
        write("docs/copy-of-plan.txt", "Ana's plan");
        write("docs/mine.txt", "new");
      },
      [&] {
        stdfs::remove(root_ / "docs/plan.txt");
        stdfs::remove(root_ / "docs/sub/new.txt");
      },
      [&] { stdfs::remove_all(root_ / "docs/sub"); },
  };
  for (size_t i = 0; i < states.size(); ++i) {
    states[i]();
    auto r = try_scan("docs", "bob-space");
    ASSERT_FALSE(r.ok()) << i;
    EXPECT_EQ(r.error().text(), refused) << i;
    EXPECT_THAT(hashed_, IsEmpty()) << i;
    EXPECT_EQ(rows(), (std::vector<LocalFile>{ana[1], ana[0], ana[2], elsewhere})) << i;
    EXPECT_EQ(queue(), ana_ops) << i;
  }

  // The user moves the folder away: it becomes the new space's, and the other space's rows under
  // it go with their operations; its rows elsewhere stay.
  stdfs::rename(root_ / "docs", root_ / "docs-ana");
  EXPECT_EQ(scan("docs", "bob-space"), counts(0, 0, 0, 0, 0, 0));
  EXPECT_TRUE(stdfs::is_directory(root_ / "docs"));
  EXPECT_EQ(rows(), std::vector<LocalFile>{elsewhere});
  EXPECT_THAT(queue(), IsEmpty());
  write("docs/bob.txt", "Bob's file");
  EXPECT_EQ(scan("docs", "bob-space"), counts(1, 1, 0, 0, 0, 1));
  EXPECT_EQ(row("docs/bob.txt")->space_id, "bob-space");

  // Back to the first space: the folder now holds the other's row.
  auto back = try_scan("docs", "ana-space");
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().text(), refused);
}

TEST_F(ScannerTest, CreatesNestedFolderAndKeysCarryTheFolderText) {
  EXPECT_EQ(scan("a/b"), counts(0, 0, 0, 0, 0, 0));
  ASSERT_TRUE(stdfs::is_directory(root_ / "a" / "b"));

  write("a/b/c/x.txt", "hello");
  EXPECT_EQ(scan("a/b"), counts(1, 1, 0, 0, 0, 1));
  EXPECT_THAT(queue(), ElementsAre(upload("a/b/c/x.txt", "/c/x.txt")));
}

TEST_F(ScannerTest, LinkOnTheWayToTheScanFolderIsRefused) {
  stdfs::create_directories(base_ / "elsewhere" / "docs");
  write("../elsewhere/docs/secret.txt", "s");
  stdfs::create_directory_symlink(base_ / "elsewhere", root_ / "a");
  stdfs::create_directory_symlink(base_ / "elsewhere" / "docs", root_ / "docs");

  for (const std::string folder : {"a/docs", "a/new", "docs"}) {
    auto r = try_scan(folder);
    ASSERT_FALSE(r.ok()) << folder;
    EXPECT_EQ(r.error().kind, CoreErrorKind::Io);
    EXPECT_THAT(r.error().text(), HasSubstr("lien symbolique refusé")) << folder;
  }
  EXPECT_FALSE(stdfs::exists(base_ / "elsewhere" / "new"));
  EXPECT_THAT(hashed_, IsEmpty());
  EXPECT_THAT(rows(), IsEmpty());
}

// ---- walk ----

TEST_F(ScannerTest, IgnoreRuleLinksDotFoldersAndSpecialFiles) {
  for (const char* name :
       {"Thumbs.db", "~$Report.docx", ".hidden", "notes.tmp", "setup.crdownload", "movie.part", ".DS_Store"})
    write(std::string("docs/") + name, "ignored");
  for (const char* name : {"Notes.TMP", "thumbs.db", "movie.partial"}) write(std::string("docs/") + name, name);
  write("docs/.git/config", "never listed");
  write("docs/.git/objects/x", "never listed");
  write("docs/walked/Thumbs.db/inside.txt", "walked");
  write("docs/walked/~$notes/inside.txt", "walked too");
  write("target.txt", "link target");
  stdfs::create_symlink(root_ / "target.txt", root_ / "docs" / "file-link");
  stdfs::create_directory_symlink(root_ / "docs" / "walked" / "Thumbs.db", root_ / "docs" / "dir-link");
  ASSERT_EQ(mkfifo((root_ / "docs" / "pipe").c_str(), 0600), 0);

  // 7 ignored names, .git once, two links, the FIFO.
  EXPECT_EQ(scan(), counts(5, 5, 0, 0, 11, 5));
  std::vector<std::string> read = hashed_;
  std::sort(read.begin(), read.end());
  const std::string d = (root_ / "docs").string() + "/";
  EXPECT_THAT(read, ElementsAre(d + "Notes.TMP", d + "movie.partial", d + "thumbs.db",
                                d + "walked/Thumbs.db/inside.txt", d + "walked/~$notes/inside.txt"));
}

// A file the server sent under a name the ignore rule leaves out is followed like any other, so
// the user's edits of it go up; an untracked file of the same kind stays out.
TEST_F(ScannerTest, AnIgnoredNameThatTheIndexTracksIsFollowed) {
  write("docs/report.pdf.part", "server content");
  seed(with_identity(synced("docs/report.pdf.part", "server content", "FP")));
  write("docs/other.tmp", "untracked");
  EXPECT_EQ(scan(), counts(1, 0, 0, 1, 1, 0));
  write("docs/report.pdf.part", "edited by the user", kFileTime + 1);
  EXPECT_EQ(scan(), counts(1, 0, 1, 0, 1, 1));
  EXPECT_THAT(queue(), ElementsAre(upload("docs/report.pdf.part", "/report.pdf.part")));
  EXPECT_EQ(row("docs/report.pdf.part")->file_id, "FP");
}

// Folders whose name begins with "." stay out of the walk, except where the server sent files:
// a file the index tracks there is followed like any other (so the user's edits of it go up),
// through every folder on its way; what the index does not track there stays out.
TEST_F(ScannerTest, AHiddenFolderIsWalkedWhereTheIndexTracksAFile) {
  const std::vector<std::pair<std::string, std::string>> tracked = {{"docs/.config/app.json", "{}"},
                                                                    {"docs/a/.cache/deep/x.bin", "cached"}};
  for (const auto& [key, content] : tracked) {
    write(key, content);
    seed(with_identity(synced(key, content, key)));
  }
  write("docs/.config/local.json", "untracked");
  write("docs/.config/plain/y.txt", "untracked");
  write("docs/.git/HEAD", "untracked");

  // Both tracked files unchanged without a read; local.json, plain and .git ignored.
  forbid_reads_ = true;
  EXPECT_EQ(scan(), counts(2, 0, 0, 2, 3, 0));
  forbid_reads_ = false;

  for (const auto& [key, content] : tracked) write(key, content + " edited", kFileTime + 1);
  EXPECT_EQ(scan(), counts(2, 0, 2, 0, 3, 2));
  EXPECT_THAT(queue(), UnorderedElementsAre(upload("docs/.config/app.json", "/.config/app.json"),
                                            upload("docs/a/.cache/deep/x.bin", "/a/.cache/deep/x.bin")));
  EXPECT_EQ(row("docs/.config/app.json")->file_id, "docs/.config/app.json");

  // A tracked file deleted by the user there is a deletion like any other.
  exec("DELETE FROM sync_queue; UPDATE local_files SET sync_state = 'idle'");
  stdfs::remove(root_ / "docs/.config/app.json");
  EXPECT_EQ(scan().queued, 1u);
  EXPECT_THAT(queue(), ElementsAre(del("docs/.config/app.json", "docs/.config/app.json")));
}

// Folders are listed and files hashed on worker threads, ahead of the walk: the rows and uploads
// still come in the order of a walk made by one thread. Folders of more files than the scan reads
// ahead, and a deeper branch, show it.
TEST_F(ScannerTest, WalkVisitsFilesBeforeSubfoldersAndTheLastFoundFolderFirst) {
  write("docs/top.txt", "top");
  for (const char* folder : {"s1", "s2", "s3"})
    for (int i = 0; i < 150; ++i)
      write(std::string("docs/") + folder + "/f" + std::to_string(i), folder + std::to_string(i));
  write("docs/s1/t/deep.txt", "deep");

  // Files of a folder in listing order, then its subfolders, the one listed last first.
  std::vector<std::string> expected;
  std::function<void(const std::string&)> visit = [&](const std::string& rel) {
    std::vector<std::string> folders;
    for (const std::string& name : listing(root_ / "docs" / rel)) {
      const std::string child = rel.empty() ? name : rel + "/" + name;
      if (stdfs::is_directory(root_ / "docs" / child)) {
        folders.push_back(child);
      } else {
        expected.push_back("docs/" + child);
      }
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) visit(*it);
  };
  visit("");

  EXPECT_EQ(scan(), counts(452, 452, 0, 0, 0, 452));
  std::vector<std::string> queued;
  for (const Op& op : queue()) queued.push_back(op.local_path.value());
  EXPECT_EQ(queued, expected);
  EXPECT_EQ(hashed_.size(), 452u) << "every file read once";
  EXPECT_EQ(row("docs/s2/f7")->sha256, sha256_hex("s27"));
}

TEST_F(ScannerTest, NameThatIsNotUtf8IsSkippedWithALine) {
  write("docs/ok.txt", "ok");
  write("docs/bad\xff.txt", "bad");
  write("docs/dir\xfe/inner.txt", "inner");
  ScanReport r = scan();
  EXPECT_EQ(r.scanned, 1u);
  EXPECT_EQ(r.ignored, 2u);
  EXPECT_EQ(r.new_files, 1u);
  const std::string d = (root_ / "docs").string() + "/";
  EXPECT_THAT(r.errors, ::testing::UnorderedElementsAre(
                            d + "bad\xEF\xBF\xBD.txt: erreur E/S: nom de fichier non valide en UTF-8 : fichier ignoré",
                            d + "dir\xEF\xBF\xBD: erreur E/S: nom de dossier non valide en UTF-8 : dossier ignoré"));
  EXPECT_THAT(queue(), ElementsAre(upload("docs/ok.txt", "/ok.txt")));
}

// The index and the server take "\\" for a separator: such a name would be queued and then refused
// by the queue at every attempt, its row stuck. It is left out like a name that is not UTF-8.
TEST_F(ScannerTest, NameHoldingABackslashIsSkippedWithALine) {
  write("docs/ok.txt", "ok");
  write("docs/a\\b.txt", "bad");
  write("docs/x\\y/inner.txt", "inner");
  ScanReport r = scan();
  EXPECT_EQ(r.scanned, 1u);
  EXPECT_EQ(r.ignored, 2u);
  const std::string d = (root_ / "docs").string() + "/";
  EXPECT_THAT(r.errors,
              ::testing::UnorderedElementsAre(d + "a\\b.txt: erreur E/S: nom contenant « \\ » : fichier ignoré",
                                              d + "x\\y: erreur E/S: nom contenant « \\ » : dossier ignoré"));
  EXPECT_THAT(queue(), ElementsAre(upload("docs/ok.txt", "/ok.txt")));
  EXPECT_EQ(rows().size(), 1u);
}

// ---- files ----

TEST_F(ScannerTest, NewFileGetsPendingRowAndOneUpload) {
  write("docs/sub/new.txt", "fresh");
  const std::string space = "s\"p\\1";
  auto pragma = [&](const char* name) {
    auto s = conn().prepare(std::string("PRAGMA ") + name);
    EXPECT_TRUE(s.ok() && s->step().value_or(false));
    return s->get_int64(0).value_or(-1);
  };
  const int64_t cache_size = pragma("cache_size"), temp_store = pragma("temp_store");
  EXPECT_EQ(scan("docs", space), counts(1, 1, 0, 0, 0, 1));
  // The caller's connection comes back with its own settings.
  EXPECT_EQ(pragma("cache_size"), cache_size);
  EXPECT_EQ(pragma("temp_store"), temp_store);

  LocalFile expected;
  expected.local_path = "docs/sub/new.txt";
  expected.space_id = space;
  expected.sha256 = sha256_hex("fresh");
  expected.version = 0;
  expected.size_bytes = 5;
  expected.mtime = kFileTime;
  expected.sync_state = SyncState::PendingUpload;
  expected.pin_state = PinState::Unpinned;
  expected.updated_at = kNow;
  EXPECT_EQ(row("docs/sub/new.txt"), with_identity(expected));
  EXPECT_THAT(queue(), ElementsAre(Op{"upload", "docs/sub/new.txt", "/sub/new.txt", R"({"space_id":"s\"p\\1"})"}));
}

TEST_F(ScannerTest, UnchangedSizeAndTimeIsNotReadWhateverTheState) {
  write("docs/a.txt", "same");
  for (SyncState state : {SyncState::Idle, SyncState::Conflict, SyncState::Error}) {
    LocalFile f = with_identity(synced("docs/a.txt", "ignored: not compared"));
    f.size_bytes = 4;
    f.sync_state = state;
    f.pin_state = PinState::Evicted;
    seed(f);
    forbid_reads_ = true;
    EXPECT_EQ(scan(), counts(1, 0, 0, 1, 0, 0)) << to_text(state);
    EXPECT_EQ(row("docs/a.txt"), f) << "nothing written";
  }
  EXPECT_THAT(hashed_, IsEmpty());
  EXPECT_THAT(queue(), IsEmpty());
}

// Times are whole seconds: a same-size edit saved in the second the row was recorded keeps the
// size and the time. Only a time safely older than the recording proves the content; otherwise
// the file is read.
TEST_F(ScannerTest, SizeAndTimeProveNothingWhenTheRowWasRecordedInTheSameSecond) {
  struct Case {
    int64_t recorded_at;  // the row's updated_at
    bool read;
  };
  const Case cases[] = {
      {kFileTime, true},       // recorded in the file's second: the edit below hides otherwise
      {kFileTime + 1, true},   // within the safety margin
      {kFileTime - 3, true},   // recorded before the file's time (clock moved): unproven
      {kFileTime + 2, false},  // safely after: proven, not read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recorded_at - kFileTime);
    exec("DELETE FROM local_files; DELETE FROM sync_queue;");
    hashed_.clear();
    // Same size, same second; the row recorded from this very file (nothing but the time of
    // the recording can tell the edit).
    write("docs/a.txt", "version 2");
    LocalFile f = with_identity(synced("docs/a.txt", "version 1"));
    f.updated_at = c.recorded_at;
    seed(f);
    ScanReport r = scan();
    EXPECT_EQ(hashed_.size(), c.read ? 1u : 0u);
    if (c.read) {
      EXPECT_EQ(r, counts(1, 0, 1, 0, 0, 1));
      EXPECT_THAT(queue(), ElementsAre(upload("docs/a.txt", "/a.txt")));
    } else {
      EXPECT_EQ(r, counts(1, 0, 0, 1, 0, 0));
    }
  }
  // An unproven copy whose content did not change is recorded anew, so the next scan trusts it.
  exec("DELETE FROM local_files; DELETE FROM sync_queue;");
  hashed_.clear();
  LocalFile f = synced("docs/a.txt", "version 2");
  f.updated_at = kFileTime;
  seed(f);
  EXPECT_EQ(scan(), counts(1, 0, 0, 1, 0, 0));
  EXPECT_EQ(row("docs/a.txt")->updated_at, kNow);
  forbid_reads_ = true;
  EXPECT_EQ(scan(), counts(1, 0, 0, 1, 0, 0));
}

// Size and whole-second time do not tell files apart: two files of the same size written in the
// same second, recorded long after, then swapped by renames (or one renamed over the other, which
// was deleted) each show the size and time the other's row recorded. The row's inode and change
// time tell: the files are read and the changes sent.
TEST_F(ScannerTest, FilesSwappedOrReplacedByRenamesAreRead) {
  const stdfs::path a = root_ / "docs/a.txt", b = root_ / "docs/b.txt", tmp = root_ / "docs/tmp";
  auto recorded = [&] {
    exec("DELETE FROM local_files; DELETE FROM sync_queue;");
    hashed_.clear();
    write("docs/a.txt", "content A");
    write("docs/b.txt", "content B");
    seed(with_identity(synced("docs/a.txt", "content A", "FA")));
    seed(with_identity(synced("docs/b.txt", "content B", "FB")));
    forbid_reads_ = true;
    EXPECT_EQ(scan(), counts(2, 0, 0, 2, 0, 0)) << "proven by their stamps";
    forbid_reads_ = false;
  };

  recorded();
  stdfs::rename(a, tmp);
  stdfs::rename(b, a);
  stdfs::rename(tmp, b);
  EXPECT_EQ(scan(), counts(2, 0, 2, 0, 0, 2));
  EXPECT_EQ(hashed_.size(), 2u);
  EXPECT_THAT(queue(), UnorderedElementsAre(upload("docs/a.txt", "/a.txt"), upload("docs/b.txt", "/b.txt")));
  EXPECT_EQ(row("docs/a.txt")->sha256, sha256_hex("content B"));
  EXPECT_EQ(row("docs/b.txt")->sha256, sha256_hex("content A"));

  recorded();
  stdfs::remove(a);
  stdfs::rename(b, a);
  EXPECT_EQ(scan(), counts(1, 0, 1, 0, 0, 1));
  // a's server file gets b's content; b's server file goes once that content is on the server.
  EXPECT_THAT(queue(), ElementsAre(upload("docs/a.txt", "/a.txt")));
  EXPECT_EQ(row("docs/a.txt")->sha256, sha256_hex("content B"));
  EXPECT_EQ(row("docs/a.txt")->file_id, "FA");
}

// A row written before the file identity was kept proves nothing by its stamp: the file is read
// once, and the row recorded anew with the identity is trusted from then on.
TEST_F(ScannerTest, ARowWithoutIdentityIsReadOnceThenTrusted) {
  write("docs/a.txt", "content");
  seed(synced("docs/a.txt", "content"));
  EXPECT_EQ(scan(), counts(1, 0, 0, 1, 0, 0));
  EXPECT_EQ(hashed_.size(), 1u);
  EXPECT_EQ(row("docs/a.txt"), with_identity(*row("docs/a.txt")));
  EXPECT_TRUE(row("docs/a.txt")->inode);
  forbid_reads_ = true;
  EXPECT_EQ(scan(), counts(1, 0, 0, 1, 0, 0));
  EXPECT_THAT(queue(), IsEmpty());
}

// An upload given up after its retries (an outage of a few minutes) leaves its row waiting, with no
// operation. The next scan queues the upload again, whether or not the file changed, as long as
// nothing else is queued for it (a move carries a moved row's pending state).
TEST_F(ScannerTest, AWaitingRowWithoutAnOperationGetsItsUploadQueuedAgain) {
  write("docs/a.txt", "local edit");
  write("docs/b.txt", "moved");
  for (const char* key : {"docs/a.txt", "docs/b.txt"}) {
    LocalFile f = with_identity(synced(key, key == std::string("docs/a.txt") ? "local edit" : "moved"));
    f.sync_state = SyncState::PendingUpload;
    f.last_error = "upload-intent injoignable : timeout";
    seed(f);
  }
  exec(
      "INSERT INTO sync_queue(op_type, local_path, remote_path, payload) VALUES "
      "('move', 'docs/b.txt', '/b.txt', '{}')");
  forbid_reads_ = true;
  ScanReport r = scan();
  EXPECT_EQ(r, counts(2, 0, 0, 2, 0, 1));
  auto q = queue();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[1], upload("docs/a.txt", "/a.txt"));
  EXPECT_EQ(row("docs/a.txt")->sync_state, SyncState::PendingUpload);
  EXPECT_EQ(scan().queued, 0u);  // queued once

  // Also when the file is read (its stamp proves nothing) and found unchanged.
  exec("DELETE FROM sync_queue; UPDATE local_files SET updated_at = mtime");
  forbid_reads_ = false;
  EXPECT_EQ(scan().queued, 2u);
}

TEST_F(ScannerTest, SameContentWithNewTimeRenewsTheRowOnly) {
  LocalFile f = synced("docs/a.txt", "content");
  f.size_bytes = 99;  // a stale size is renewed from the bytes read
  seed(f);
  write("docs/a.txt", "content", kFileTime + 60);

  EXPECT_EQ(scan(), counts(1, 0, 0, 1, 0, 0));
  LocalFile expected = f;
  expected.size_bytes = 7;
  expected.mtime = kFileTime + 60;
  expected.updated_at = kNow;
  EXPECT_EQ(row("docs/a.txt"), with_identity(expected));
  EXPECT_THAT(queue(), IsEmpty());

  hashed_.clear();
  forbid_reads_ = true;
  EXPECT_EQ(scan(), counts(1, 0, 0, 1, 0, 0));
}

TEST_F(ScannerTest, ModifiedFileKeepsServerIdentityAndQueuesOneUpload) {
  struct Case {
    PinState old_pin;
    bool upload_already_queued;
    PinState new_pin;
    uint64_t queued;
  };
  for (const Case& c :
       {Case{PinState::Pinned, false, PinState::Pinned, 1}, Case{PinState::Unpinned, false, PinState::Unpinned, 1},
        Case{PinState::Unpinned, true, PinState::Unpinned, 0}}) {
    exec("DELETE FROM sync_queue; DELETE FROM local_files");
    LocalFile old = synced("docs/m.txt", "old content");
    old.pin_state = c.old_pin;
    old.last_error = "earlier failure";
    seed(old);
    if (c.upload_already_queued) {
      ASSERT_TRUE(enqueue_op(conn(), "upload", "docs/m.txt", "/m.txt", upload_payload()).ok());
    }
    write("docs/m.txt", "new content!", kFileTime + 1);

    EXPECT_EQ(scan(), counts(1, 0, 1, 0, 0, c.queued));
    LocalFile expected = old;
    expected.sha256 = sha256_hex("new content!");
    expected.size_bytes = 12;
    expected.mtime = kFileTime + 1;
    expected.sync_state = SyncState::PendingUpload;
    expected.pin_state = c.new_pin;
    expected.last_error.reset();
    expected.updated_at = kNow;
    EXPECT_EQ(row("docs/m.txt"), with_identity(expected));
    EXPECT_THAT(queue(), ElementsAre(upload("docs/m.txt", "/m.txt")));
  }
}

// ---- moves ----

TEST_F(ScannerTest, RenameToOneCandidateQueuesAMoveAndSecondScanNothing) {
  LocalFile old = synced("docs/old.txt", "moved content");
  old.pin_state = PinState::Pinned;
  old.last_error = "stale";
  seed(old);
  write("docs/sub/new.txt", "moved content", kFileTime + 5);

  EXPECT_EQ(scan(), counts(1, 0, 1, 0, 0, 1));
  EXPECT_FALSE(row("docs/old.txt"));
  LocalFile expected = old;
  expected.local_path = "docs/sub/new.txt";
  expected.mtime = kFileTime + 5;
  expected.sync_state = SyncState::PendingUpload;
  expected.last_error.reset();
  expected.updated_at = kNow;
  EXPECT_EQ(row("docs/sub/new.txt"), with_identity(expected));
  EXPECT_THAT(queue(), ElementsAre(Op{"move", "docs/sub/new.txt", "/sub/new.txt",
                                      R"({"file_id":"F1","old_local_path":"docs/old.txt","space_id":"sp"})"}));

  forbid_reads_ = true;
  EXPECT_EQ(scan(), counts(1, 0, 0, 1, 0, 0));
  EXPECT_EQ(queue().size(), 1u);
}

TEST_F(ScannerTest, NoMoveUnlessExactlyOneRowMeetsTheCandidateRule) {
  const std::string content = "shared content";
  struct Case {
    const char* name;
    std::vector<LocalFile> rows;
    std::vector<std::string> files_left;  // old files still on disk
    std::vector<Op> expected;
  };
  auto with = [&](const char* key, auto change) {
    LocalFile f = synced(key, content);
    change(f);
    return f;
  };
  auto same = [](LocalFile&) {};
  const std::vector<Case> cases = {
      {"two gone candidates",
       {with("docs/a.txt", same), with("docs/b.txt", [](LocalFile& f) { f.file_id = "F2"; })},
       {},
       {upload("docs/new.txt", "/new.txt"), del("docs/a.txt"), del("docs/b.txt", "F2")}},
      {"evicted",
       {with("docs/a.txt", [](LocalFile& f) { f.pin_state = PinState::Evicted; })},
       {},
       {upload("docs/new.txt", "/new.txt")}},
      {"pending upload",
       {with("docs/a.txt", [](LocalFile& f) { f.sync_state = SyncState::PendingUpload; })},
       {},
       {upload("docs/new.txt", "/new.txt")}},
      {"no file id",
       {with("docs/a.txt", [](LocalFile& f) { f.file_id.reset(); })},
       {},
       {upload("docs/new.txt", "/new.txt")}},
      {"other digest",
       {with("docs/a.txt", [](LocalFile& f) { f.sha256 = sha256_hex("else"); })},
       {},
       {upload("docs/new.txt", "/new.txt"), del("docs/a.txt")}},
      {"outside the folder",
       {with("elsewhere/a.txt", same)},
       {},
       {upload("docs/new.txt", "/new.txt"), del("elsewhere/a.txt")}},
      {"old file still there", {with("docs/a.txt", same)}, {"docs/a.txt"}, {upload("docs/new.txt", "/new.txt")}},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM sync_queue; DELETE FROM local_files");
    stdfs::remove_all(root_ / "docs");
    for (const auto& f : c.rows) seed(f);
    for (const auto& f : c.files_left) write(f, content);
    write("docs/new.txt", content);
    scan();
    auto q = queue();
    // The old file still on disk is itself unchanged: only the new one matters here.
    EXPECT_EQ(q, c.expected) << c.name;
    EXPECT_TRUE(row("docs/new.txt").has_value()) << c.name;
  }
}

// A delete queued for a row (or rescheduled after a server failure) would later delete the file
// on the server: a move of the same file id queued meanwhile would then point at a deleted file.
// Such a row is never the old side of a move; the restored file is uploaded as new.
TEST_F(ScannerTest, ARowWhoseDeleteIsQueuedIsNeverTheSourceOfAMove) {
  seed(synced("docs/a.txt", "content"));
  stdfs::create_directories(root_ / "docs");
  EXPECT_EQ(scan().queued, 1u);
  EXPECT_THAT(queue(), ElementsAre(del("docs/a.txt")));

  write("docs/b.txt", "content");  // the user restores the file under another name
  ScanReport r = scan();
  EXPECT_EQ(r.new_files, 1u);
  EXPECT_EQ(r.modified_files, 0u);
  EXPECT_THAT(queue(), ElementsAre(del("docs/a.txt"), upload("docs/b.txt", "/b.txt")));
  ASSERT_TRUE(row("docs/a.txt").has_value());
  EXPECT_EQ(row("docs/b.txt")->file_id, std::nullopt);
}

TEST_F(ScannerTest, CopiedTwiceThenSourceDeletedMovesTheFirstCopyMet) {
  seed(synced("docs/src.txt", "copy"));
  write("docs/c1.txt", "copy");
  write("docs/c2.txt", "copy");
  auto order = listing(root_ / "docs");
  ASSERT_EQ(order.size(), 2u);

  EXPECT_EQ(scan(), counts(2, 1, 1, 0, 0, 2));
  const std::string first = "docs/" + order[0], second = "docs/" + order[1];
  EXPECT_THAT(queue(), ElementsAre(Op{"move", first, "/" + order[0],
                                      R"({"file_id":"F1","old_local_path":"docs/src.txt","space_id":"sp"})"},
                                   upload(second, "/" + order[1])));
  EXPECT_EQ(row(first)->file_id, "F1");
  EXPECT_FALSE(row(second)->file_id);
}

// ---- final pass ----

TEST_F(ScannerTest, GoneFilesQueueOneDeleteOnlyForSynchronisedRows) {
  seed(synced("docs/gone.txt", "g"));
  seed(synced("old-folder/gone.txt", "g", "F9"));               // the space's row from an earlier folder
  LocalFile other = synced("old-folder/other-space.txt", "o");  // another space's row is never this scan's
  other.space_id = "other";
  seed(other);
  for (SyncState s : {SyncState::PendingUpload, SyncState::Error, SyncState::Conflict}) {
    LocalFile f = synced(std::string("docs/") + to_text(s) + ".txt", "x");
    f.sync_state = s;
    seed(f);
  }
  LocalFile evicted = synced("docs/evicted.txt", "e");
  evicted.pin_state = PinState::Evicted;
  seed(evicted);
  LocalFile never_uploaded = synced("docs/never.txt", "n");
  never_uploaded.file_id.reset();
  seed(never_uploaded);
  seed(synced("docs/present.txt", "p"));
  write("docs/present.txt", "p");

  // An empty walk apart from the present file: only the deletes are queued.
  EXPECT_EQ(scan(), counts(1, 0, 0, 1, 0, 2));
  EXPECT_THAT(queue(), ElementsAre(del("docs/gone.txt"), del("old-folder/gone.txt", "F9")));
  EXPECT_TRUE(row("docs/gone.txt")) << "the row stays until the server deleted the file";

  EXPECT_EQ(scan(), counts(1, 0, 0, 1, 0, 0));
  EXPECT_EQ(queue().size(), 2u);
}

TEST_F(ScannerTest, IndexBeyond100000RowsIsFullyConsidered) {
  // 100001 rows of another space whose keys sort before the space's rows.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
      "INSERT INTO local_files (local_path, space_id, file_id, sha256, size_bytes, mtime) "
      "SELECT printf('a/%06d.txt', i), 'other', 'X', 'ab', 1, 1 FROM n");
  seed(synced("docs/zz-gone.txt", "gone"));
  seed(synced("docs/zz-moved.txt", "moved", "F2"));
  write("docs/renamed.txt", "moved");

  EXPECT_EQ(scan(), counts(1, 0, 1, 0, 0, 2));
  EXPECT_THAT(queue(), ElementsAre(Op{"move", "docs/renamed.txt", "/renamed.txt",
                                      R"({"file_id":"F2","old_local_path":"docs/zz-moved.txt","space_id":"sp"})"},
                                   del("docs/zz-gone.txt")));
}

// ---- safety ----

TEST_F(ScannerTest, MetadataFailureOtherThanNotFoundDeletesNothing) {
  seed(synced("docs/unreadable.txt", "u"));
  write("docs/unreadable.txt", "u");
  seed(synced("docs/sub/hidden.txt", "h", "F2"));
  write("docs/sub/hidden.txt", "h");
  seed(synced("docs/gone-but-unsure.txt", "same", "F3"));
  write("docs/copy.txt", "same");

  const stdfs::path d = root_ / "docs";
  fs::ScopedFsFaults faults([&](fs::FsOp op, const stdfs::path& p) {
    if (op == fs::FsOp::Stat && p == d / "unreadable.txt") return EIO;
    if (op == fs::FsOp::Readdir && p == d / "sub") return EACCES;
    if (op == fs::FsOp::Stat && p == d / "sub" / "hidden.txt") return EACCES;
    if (op == fs::FsOp::Stat && p == d / "gone-but-unsure.txt") return EIO;
    return 0;
  });
  ScanReport r = scan();
  EXPECT_EQ(r.scanned, 2u);
  EXPECT_EQ(r.new_files, 1u);
  EXPECT_EQ(r.modified_files, 0u);
  const std::string eio = "erreur E/S: Input/output error (os error 5)";
  EXPECT_THAT(
      r.errors,
      ::testing::UnorderedElementsAre(
          (d / "unreadable.txt").string() + ": " + eio, (d / "sub").string() + ": Permission denied (os error 13)",
          // the candidate rule, then the final pass, each say why nothing moved or went
          (d / "gone-but-unsure.txt").string() + ": " + eio, (d / "gone-but-unsure.txt").string() + ": " + eio,
          (d / "sub" / "hidden.txt").string() + ": erreur E/S: Permission denied (os error 13)"));
  // The copy cannot be proven a move: it is uploaded as a new file; nothing is deleted or moved.
  EXPECT_THAT(queue(), ElementsAre(upload("docs/copy.txt", "/copy.txt")));
  EXPECT_TRUE(row("docs/gone-but-unsure.txt"));
}

TEST_F(ScannerTest, RowsBehindALinkAreNeitherDeletedNorMoved) {
  stdfs::create_directories(base_ / "elsewhere");
  stdfs::create_directories(root_ / "docs");
  write("../elsewhere/x.txt", "behind");
  stdfs::create_directory_symlink(base_ / "elsewhere", root_ / "docs" / "linked");
  seed(synced("docs/linked/x.txt", "behind"));
  write("docs/y.txt", "behind");

  ScanReport r = scan();
  EXPECT_EQ(r.ignored, 1u);
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_THAT(r.errors[0], HasSubstr("lien symbolique refusé sur le chemin"));
  EXPECT_THAT(queue(), ElementsAre(upload("docs/y.txt", "/y.txt")));
  EXPECT_TRUE(row("docs/linked/x.txt"));
}

TEST_F(ScannerTest, EachFilesWritesLandTogetherOrNotAtAll) {
  seed(synced("docs/before.txt", "moving"));
  write("docs/after.txt", "moving");
  write("docs/brand-new.txt", "new");
  write("docs/changed.txt", "v2", kFileTime + 1);
  seed(synced("docs/changed.txt", "v1", "F3"));
  exec(
      "CREATE TRIGGER refuse_ops BEFORE INSERT ON sync_queue WHEN NEW.op_type IN ('upload', 'move') "
      "BEGIN SELECT RAISE(ABORT, 'queue refused'); END");

  ScanReport r = scan();
  ScanReport expected = counts(3, 0, 0, 0, 0, 1);
  expected.errors = r.errors;
  EXPECT_EQ(r, expected);
  EXPECT_EQ(r.errors.size(), 3u);
  for (const auto& e : r.errors) EXPECT_THAT(e, HasSubstr(": erreur SQLite: queue refused"));
  // Rows as they were: no row without its operation, no lost row. The failed move leaves the old
  // row, whose file is gone, to the final pass.
  EXPECT_TRUE(row("docs/before.txt"));
  EXPECT_FALSE(row("docs/after.txt"));
  EXPECT_FALSE(row("docs/brand-new.txt"));
  EXPECT_EQ(row("docs/changed.txt")->sha256, sha256_hex("v1"));
  EXPECT_THAT(queue(), ElementsAre(del("docs/before.txt")));

  exec("DROP TRIGGER refuse_ops");
  // The old row now waits for its remote delete, so it is no move source: after.txt is new.
  EXPECT_EQ(scan(), counts(3, 2, 1, 0, 0, 3));
}

// A file's writes go into the scan's batch transaction without a savepoint of their own; when one
// of them fails, the batch is rolled back and the other files' writes made again. Inside a
// caller's transaction each file has a savepoint instead. Either way one refused file takes
// nothing of the others with it, and the connection is given back with its CHECK constraints.
TEST_F(ScannerTest, AFailingFileTakesNothingOfTheOtherFilesWithIt) {
  for (bool caller_transaction : {false, true}) {
    SCOPED_TRACE(caller_transaction ? "in the caller's transaction" : "in the scan's batches");
    exec("DELETE FROM local_files; DELETE FROM sync_queue;");
    stdfs::remove_all(root_ / "docs");
    for (int i = 0; i < 40; ++i) write("docs/f" + std::to_string(i) + ".txt", "content " + std::to_string(i));
    seed(synced("docs/gone.txt", "gone"));
    exec(
        "CREATE TRIGGER refuse_one BEFORE INSERT ON sync_queue WHEN NEW.local_path = 'docs/f17.txt' "
        "BEGIN SELECT RAISE(ABORT, 'queue refused'); END");

    std::optional<Transaction> tx;
    if (caller_transaction) tx.emplace(Transaction::begin(conn()).value());
    ScanReport r = scan();
    if (tx) {
      ASSERT_TRUE(tx->commit().ok());
    }
    exec("DROP TRIGGER refuse_one");

    ScanReport expected = counts(40, 39, 0, 0, 0, 40);
    expected.errors = {(root_ / "docs" / "f17.txt").string() + ": erreur SQLite: queue refused"};
    EXPECT_EQ(r, expected);
    EXPECT_FALSE(row("docs/f17.txt"));
    std::vector<std::string> uploaded;
    for (const Op& op : queue()) {
      if (op.op_type != "upload") continue;
      uploaded.push_back(*op.local_path);
      EXPECT_EQ(row(*op.local_path)->sync_state, SyncState::PendingUpload);
    }
    EXPECT_EQ(uploaded.size(), 39u);
    EXPECT_EQ(std::count(uploaded.begin(), uploaded.end(), "docs/f17.txt"), 0);
    EXPECT_THAT(queue().back(), del("docs/gone.txt"));

    auto bogus = conn().exec("INSERT INTO sync_queue (op_type) VALUES ('bogus')");
    ASSERT_FALSE(bogus.ok());
    EXPECT_EQ(bogus.error().sqlite_primary(), kSqliteConstraint);
  }
}

// ---- helpers ----

TEST(RelativePath, ComponentsUnderTheBase) {
  struct Case {
    const char* base;
    const char* path;
    const char* expected;  // null: not under the base
  };
  for (const Case& c : {Case{"/r/docs", "/r/docs/a/b.txt", "a/b.txt"}, Case{"/r/docs", "/r/docs", ""},
                        Case{"/r/docs/", "/r/docs//a/./b", "a/b"}, Case{"/r/docs", "/r/docs\xff/x", nullptr},
                        Case{"/r/docs", "/r/doc", nullptr}, Case{"r/docs", "/r/docs/a", nullptr},
                        Case{"/r", "/r/\xff.txt", "\xEF\xBF\xBD.txt"}}) {
    auto r = relative_path(c.base, c.path);
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << c.path;
      EXPECT_EQ(r.value(), c.expected);
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error().kind, CoreErrorKind::InvalidConfig);
    }
  }
  EXPECT_EQ(relative_path("/r/docs", "/r/other").error().text(),
            "configuration invalide: /r/other n'est pas sous /r/docs");
}

}  // namespace
}  // namespace norvane::core::scanner_testing
