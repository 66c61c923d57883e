// Freeing a file's local copy: the refusals and their order, a successful eviction, and every
// way it can fail without losing the file or leaving the row claiming a copy that is gone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "files_fixture.hpp"
#include "norvane/commands/eviction.hpp"
#include "norvane/core/error.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/sync/eviction.hpp"

namespace norvane::commands {
namespace {

using core::LocalFile;
using core::PinState;
using core::SyncState;
using files_testing::FilesTest;
using files_testing::kNow;
using sync::evict_local_file;
using sync::EvictError;
using sync::EvictErrorKind;
using sync::EvictRefusal;
using sync::EvictResult;
namespace fs = core::fs;

// Adds helpers over FilesTest for placing synchronised copies, checking that nothing changed, and
// racing an eviction against another writer of the index.
class EvictTest : public FilesTest {
 protected:
  // The row and file of a synchronised copy at `path`.
  LocalFile place(const std::string& path, const std::string& bytes) {
    // The row and the file hold the same bytes, so the row's digest matches the disk until a test
    // changes one of them.
    LocalFile r = synced(path, bytes);
    put(r);
    write(path, bytes);
    return r;
  }
  // The eviction changed nothing: same row, same bytes on disk.
  void expect_untouched(const LocalFile& before, const std::optional<std::string>& bytes) {
    EXPECT_EQ(row(before.local_path), before);
    // Passing nullopt as the bytes asserts that the file is absent.
    EXPECT_EQ(read(root() / before.local_path), bytes);
  }
  // Runs evict_file through the command path and returns only its failure text.
  std::string evict(const std::string& path) { return failure(call_path("evict_file", path)); }

  // Evicts `path` while another connection holds the index's write lock: `meanwhile` runs on that
  // connection once the copy has been hashed, and the lock is released after it.
  Result<EvictResult, EvictError> evict_while_index_busy(const std::string& path,
                                                         const std::function<void(core::Connection&)>& meanwhile) {
    // Order of steps: the writer opens a second connection and takes the write lock with BEGIN
    // IMMEDIATE, then signals. The eviction starts and hashes the target. The writer then runs
    // `meanwhile` and commits. Only after that commit can the eviction's own write to the row go
    // ahead.
    const std::filesystem::path target = root() / path;
    std::promise<void> locked;
    std::promise<void> hashed;
    std::thread writer([&, hashed_done = hashed.get_future()]() mutable {
      auto other = core::open_and_migrate((f_.state().data_dir / core::kIndexFileName).string());
      // `locked` is set even when the lock could not be taken, so the main thread never waits
      // forever.
      const bool holding = other.ok() && other.value().exec("BEGIN IMMEDIATE").ok();
      locked.set_value();
      if (!holding) {
        ADD_FAILURE() << "cannot hold the index's write lock";
        return;
      }
      // Holds the lock until the copy has been hashed, so `meanwhile` lands between hashing and
      // the row update.
      hashed_done.wait();
      meanwhile(other.value());
      EXPECT_TRUE(other.value().exec("COMMIT").ok());
    });
    locked.get_future().wait();
    const core::FileHasher hasher = [&](const std::filesystem::path& p) {
      auto digest = core::sha256_file(p);
      // Only the target's digest signals, so hashing any other file cannot release the writer
      // early.
      if (p == target) hashed.set_value();
      return digest;
    };
    auto evicted = evict_local_file(conn(), root(), path, hasher);
    // Joined after the eviction returns; the eviction could only finish once the writer committed.
    writer.join();
    return evicted;
  }
};

TEST_F(EvictTest, RefusalsComeInTheirOrderAndChangeNothing) {
  const std::string mismatch =
      "le contenu sur disque ne correspond pas à la version synchronisée (modification non détectée ?)";
  struct Case {
    const char* name;
    PinState pin;
    SyncState state;
    bool uploaded;
    bool has_digest;
    const char* text;
  };
  // The cases follow the order of checks: pinned, already evicted, local changes, never uploaded,
  // and finally a missing digest, which reads as a content mismatch. The first four rows also
  // match later refusals, so only the order can explain each text.
  const Case cases[] = {
      // Pinned is checked first, even on a row that is also never uploaded and in conflict.
      {"pinned", PinState::Pinned, SyncState::Conflict, false, true, "Libération refusée : Pinned"},
      {"evicted", PinState::Evicted, SyncState::PendingUpload, false, true, "Libération refusée : AlreadyEvicted"},
      // Local changes before "never uploaded".
      {"conflict", PinState::Unpinned, SyncState::Conflict, false, true, "Libération refusée : LocalChangesPending"},
      {"pending", PinState::Unpinned, SyncState::PendingUpload, true, true, "Libération refusée : LocalChangesPending"},
      {"uploading", PinState::Unpinned, SyncState::Uploading, true, true, "Libération refusée : LocalChangesPending"},
      {"local", PinState::Unpinned, SyncState::Idle, false, true, "Libération refusée : NeverUploaded"},
      {"nodigest", PinState::Unpinned, SyncState::Idle, true, false, mismatch.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("dir/") + c.name + ".txt";
    LocalFile r = synced(path, "bytes");
    r.pin_state = c.pin;
    r.sync_state = c.state;
    // No file_id stands for "never uploaded"; no sha256 leaves nothing to compare the disk bytes
    // against.
    if (!c.uploaded) r.file_id.reset();
    if (!c.has_digest) r.sha256.reset();
    put(r);
    write(path, "bytes");
    EXPECT_EQ(evict(path), c.text);
    expect_untouched(r, "bytes");
  }
  EXPECT_EQ(evict("dir/unknown.txt"), "fichier inconnu de l'index : dir/unknown.txt");
  // The index lookup is case-sensitive, and the refusal quotes the key exactly as given.
  EXPECT_EQ(evict("DIR/local.txt"), "fichier inconnu de l'index : DIR/local.txt");
}

TEST_F(EvictTest, EvictionRemovesTheCopyAndKeepsThePlaceholder) {
  LocalFile r = synced("docs/report.pdf", "eleven byte");
  r.sync_state = SyncState::Error;
  r.last_error = "échec ancien";
  put(r);
  write("docs/report.pdf", "eleven byte");

  // freed_bytes is 11, the size of "eleven byte".
  EXPECT_EQ(call_path("evict_file", "docs/report.pdf").payload, R"({"local_path":"docs/report.pdf","freed_bytes":11})");
  // symlink_status is used so that even a dangling link left at the path would count as present.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root() / "docs/report.pdf")));
  // Only the file goes; its folder stays.
  EXPECT_TRUE(std::filesystem::is_directory(root() / "docs"));

  // Only these fields change: the pin becomes Evicted, the state Idle, the old error is cleared
  // and updated_at is stamped. The digest and the rest of the row are kept.
  LocalFile want = r;
  want.pin_state = PinState::Evicted;
  want.sync_state = SyncState::Idle;
  want.last_error.reset();
  want.updated_at = kNow;
  EXPECT_EQ(row("docs/report.pdf"), want);

  EXPECT_EQ(evict("docs/report.pdf"), "Libération refusée : AlreadyEvicted");
  // Once evicted, the file's actions offer a download and keeping it local again.
  EXPECT_EQ(call_path("drive_file_actions", "docs/report.pdf").payload,
            R"(["copy_link","open_in_norvane","download","keep_local"])");
}

TEST_F(EvictTest, AnAbsentCopyFreesNothingAndTheRowBecomesEvicted) {
  struct Case {
    const char* path;
    std::function<void(const std::filesystem::path&)> make_absent;
  };
  const Case cases[] = {
      {"hand.txt", [](const std::filesystem::path& p) { std::filesystem::remove(p); }},
      {"gone/dir/f.txt",
       [](const std::filesystem::path& p) { std::filesystem::remove_all(p.parent_path().parent_path()); }},
      // A file where the parent folder was: the copy cannot be there.
      {"asfile/f.txt",
       [](const std::filesystem::path& p) {
         // Replaces the parent folder with a plain file, so the copy's path cannot exist.
         std::filesystem::remove_all(p.parent_path());
         write_abs(p.parent_path(), "not a folder");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    LocalFile r = place(c.path, "abc");
    c.make_absent(root() / c.path);
    // An absent copy still evicts the row, with nothing freed.
    EXPECT_EQ(call_path("evict_file", c.path).payload,
              std::string(R"({"local_path":")") + c.path + R"(","freed_bytes":0})");
    auto after = row(c.path);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->pin_state, PinState::Evicted);
    // The digest is kept for a later download.
    EXPECT_EQ(after->sha256, r.sha256);
  }
  // The file standing where the folder was is left as it was.
  EXPECT_EQ(read(root() / "asfile"), "not a folder");
}

TEST_F(EvictTest, AnEmptyFileMatchingTheEmptyDigestIsRemovedFreeingZero) {
  place("empty.txt", "");
  // The empty file matched its digest and was removed; freed_bytes is 0, just as for an absent
  // copy.
  EXPECT_EQ(call_path("evict_file", "empty.txt").payload, R"({"local_path":"empty.txt","freed_bytes":0})");
  EXPECT_FALSE(std::filesystem::exists(root() / "empty.txt"));
  EXPECT_EQ(row("empty.txt")->pin_state, PinState::Evicted);
}

TEST_F(EvictTest, AFileEditedSinceTheLastScanIsRefused) {
  LocalFile r = place("notes.txt", "version synchronisée");
  write("notes.txt", "version modifiée");
  EXPECT_EQ(evict("notes.txt"),
            "le contenu sur disque ne correspond pas à la version synchronisée (modification non détectée ?)");
  expect_untouched(r, "version modifiée");

  // The digest comparison is exact: the same digest in upper case is another text.
  LocalFile upper = place("upper.txt", "u");
  // Upper-cases the stored digest; the comparison with the disk's digest is an exact text
  // comparison, so it no longer matches.
  for (auto& ch : *upper.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  put(upper);
  EXPECT_EQ(evict("upper.txt"),
            "le contenu sur disque ne correspond pas à la version synchronisée (modification non détectée ?)");
  expect_untouched(upper, "u");
}

TEST_F(EvictTest, ARowThatCannotBeMarkedEvictedLeavesTheFileOnDisk) {
  LocalFile r = place("keep.txt", "precious");
  // The trigger aborts only the update that would mark the row evicted, so marking fails before
  // any file is touched.
  ASSERT_TRUE(conn()
                  .exec("CREATE TRIGGER no_evict BEFORE UPDATE ON local_files WHEN NEW.pin_state = 'evicted' "
                        "BEGIN SELECT RAISE(ABORT, 'refus forcé'); END")
                  .ok());
  std::string text = evict("keep.txt");
  // The SQLite failure text carries the trigger's own message.
  EXPECT_EQ(text.rfind("erreur moteur : erreur SQLite: ", 0), 0u) << text;
  EXPECT_NE(text.find("refus forcé"), std::string::npos) << text;
  expect_untouched(r, "precious");
}

TEST_F(EvictTest, AFailedRemovalPutsTheRowBack) {
  LocalFile r = place("busy.txt", "in use");
  const std::filesystem::path target = root() / "busy.txt";
  fs::ScopedFsFaults faults(
      [&](fs::FsOp op, const std::filesystem::path& p) { return op == fs::FsOp::Unlink && p == target ? EPERM : 0; });
  EXPECT_EQ(evict("busy.txt"), "erreur moteur : erreur E/S: " + core::os_error_text(EPERM));
  expect_untouched(r, "in use");
}

TEST_F(EvictTest, MetadataOrReadFailuresOtherThanNotFoundChangeNothing) {
  LocalFile r = place("locked.txt", "data");
  const std::filesystem::path target = root() / "locked.txt";
  struct Case {
    fs::FsOp op;
    int err_no;
    int passes;  // looks at the file let through before the failure
  };
  // The third case lets the first stat pass and fails the second, so a failure on a later look at
  // the file is covered too.
  for (Case c : {Case{fs::FsOp::Stat, EACCES, 0}, Case{fs::FsOp::Stat, EIO, 0}, Case{fs::FsOp::Stat, EACCES, 1},
                 Case{fs::FsOp::Open, EACCES, 0}, Case{fs::FsOp::Read, EIO, 0}}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.op)) + " " + std::to_string(c.err_no) + " " +
                 std::to_string(c.passes));
    int seen = 0;
    fs::ScopedFsFaults faults([&](fs::FsOp op, const std::filesystem::path& p) {
      // seen is counted only for a matching operation and path, because && stops before seen++ for
      // every other call.
      return op == c.op && p == target && seen++ >= c.passes ? c.err_no : 0;
    });
    EXPECT_EQ(evict("locked.txt"), "erreur moteur : erreur E/S: " + core::os_error_text(c.err_no));
    expect_untouched(r, "data");
  }
}

TEST_F(EvictTest, LinksAndNonCanonicalKeysNeverReachTheFileBehindThem) {
  // Outside the root, with the very bytes the rows claim.
  const std::filesystem::path outside = f_.dir / "outside";
  write_abs(outside / "o.txt", "same");
  std::filesystem::create_symlink(outside / "o.txt", root() / "lnk.txt");
  std::filesystem::create_directory_symlink(outside, root() / "up");
  write("in.txt", "same");

  // A link to a file, a path through a linked folder, a parent step, a dot step, a trailing slash
  // and an absolute key. Each one fails with an I/O error and leaves its row unchanged.
  for (const char* key : {"lnk.txt", "up/o.txt", "x/../in.txt", "./in.txt", "in.txt/", "/in.txt"}) {
    SCOPED_TRACE(key);
    LocalFile r = synced(key, "same");
    put(r);
    std::string text = evict(key);
    EXPECT_EQ(text.rfind("erreur moteur : erreur E/S: ", 0), 0u) << text;
    EXPECT_EQ(row(key), r);
  }
  EXPECT_EQ(read(outside / "o.txt"), "same");
  EXPECT_EQ(read(root() / "in.txt"), "same");
  EXPECT_TRUE(std::filesystem::is_symlink(root() / "lnk.txt"));
  // None of these keys caused a call to the platform shell.
  EXPECT_TRUE(f_.shell.calls().empty());
}

TEST_F(EvictTest, ALinkSwappedInBeforeHashingIsNotTakenForTheCopy) {
  LocalFile r = place("swap.txt", "same");
  const std::filesystem::path outside = f_.dir / "outside.txt";
  write_abs(outside, "same");
  const std::filesystem::path target = root() / "swap.txt";
  bool swapped = false;
  // Runs just before the copy is opened for hashing, after the confined join looked at the path.
  fs::ScopedFsFaults faults([&](fs::FsOp op, const std::filesystem::path& p) {
    // Swaps the file for a link only on the first open of the target, after the path had been
    // checked and before it is read.
    if (op == fs::FsOp::Open && p == target && !swapped) {
      swapped = true;
      std::filesystem::remove(target);
      std::filesystem::create_symlink(outside, target);
    }
    return 0;
  });
  // The file read is not the one that was at the path: nothing is evicted.
  EXPECT_EQ(evict("swap.txt"),
            "le contenu sur disque ne correspond pas à la version synchronisée (modification non détectée ?)");
  EXPECT_TRUE(swapped);
  EXPECT_EQ(row("swap.txt"), r);
  EXPECT_EQ(read(outside), "same");
  // The link is still there and its target is unharmed.
  EXPECT_TRUE(std::filesystem::is_symlink(target));
}

TEST_F(EvictTest, AFileReplacedWhileHashedIsKept) {
  // An editor saves by writing a new file and renaming it over the old one while we hash.
  LocalFile r = place("doc.txt", "old");
  const std::filesystem::path target = root() / "doc.txt";
  bool replaced = false;
  fs::ScopedFsFaults faults([&](fs::FsOp op, const std::filesystem::path& p) {
    // On the first read of the target, a new file is renamed over it, so the path now names a file
    // other than the one being hashed.
    if (op == fs::FsOp::Read && p == target && !replaced) {
      replaced = true;
      write_abs(root() / "doc.txt.new", "new");
      std::filesystem::rename(root() / "doc.txt.new", target);
    }
    return 0;
  });
  EXPECT_EQ(evict("doc.txt"),
            "le contenu sur disque ne correspond pas à la version synchronisée (modification non détectée ?)");
  EXPECT_TRUE(replaced);
  // The editor's new bytes stay on disk.
  expect_untouched(r, "new");
}

TEST_F(EvictTest, SpecialFilesAreNotHashed) {
  LocalFile fifo = synced("pipe", "");
  put(fifo);
  // A FIFO opened for reading with no writer would block, so the test only ends if the FIFO is
  // never opened to be hashed.
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
  std::string text = evict("pipe");
  EXPECT_EQ(text, "erreur moteur : erreur E/S: pas un fichier ordinaire");
  EXPECT_EQ(row("pipe"), fifo);

  LocalFile dir = synced("folder", "");
  put(dir);
  std::filesystem::create_directory(root() / "folder");
  // A folder at the key fails with the EISDIR error text, and the folder itself stays.
  EXPECT_EQ(evict("folder"), "erreur moteur : erreur E/S: " + core::os_error_text(EISDIR));
  EXPECT_EQ(row("folder"), dir);
  EXPECT_TRUE(std::filesystem::is_directory(root() / "folder"));
}

// Marking the row waits while another connection writes the index; an edit made meanwhile must
// keep the copy, whatever it changed of the file.
TEST_F(EvictTest, ACopyChangedWhileTheRowWaitsForTheIndexIsKept) {
  const std::string mismatch =
      "le contenu sur disque ne correspond pas à la version synchronisée (modification non détectée ?)";
  // Writes at offset 0 into the same inode, keeping the file's identity; a write of the same
  // length keeps the size too.
  auto overwrite_in_place = [](const std::filesystem::path& p, const std::string& bytes) {
    int fd = ::open(p.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  };
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> edit;
    const char* after;
  };
  const Case cases[] = {
      {"grown", [](const std::filesystem::path& p) { std::ofstream(p, std::ios::app) << " et plus"; },
       "contenu d'origine et plus"},
      {"same size", [&](const std::filesystem::path& p) { overwrite_in_place(p, "CONTENU"); }, "CONTENU d'origine"},
      // Only the change time tells: same size, and the modification time put back.
      {"time put back",
       [&](const std::filesystem::path& p) {
         struct stat st {};
         ASSERT_EQ(::stat(p.c_str(), &st), 0);
         overwrite_in_place(p, "CONTENU");
         // Puts back the access and modification times after the write. The change time is set by
         // the kernel and still moves.
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       },
       "CONTENU d'origine"},
      // Saved as a new file renamed over it, with the very same bytes: another file all the same.
      {"replaced",
       [](const std::filesystem::path& p) {
         // Renaming a new file over the path gives it a new inode, even though its bytes are
         // identical.
         write_abs(p.string() + ".new", "contenu d'origine");
         std::filesystem::rename(p.string() + ".new", p);
       },
       "contenu d'origine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("wait/") + c.name + ".txt";
    LocalFile r = place(path, "contenu d'origine");
    // The edit happens after hashing and before the row can be written, so it must be noticed when
    // the row is marked.
    auto evicted = evict_while_index_busy(path, [&](core::Connection&) { c.edit(root() / path); });
    ASSERT_FALSE(evicted.ok());
    EXPECT_EQ(evicted.error().text(), mismatch);
    expect_untouched(r, std::string(c.after));
  }
}

TEST_F(EvictTest, ARowChangedWhileItWaitsIsLeftAsWritten) {
  LocalFile r = place("scanned.txt", "octets");
  LocalFile scanned = r;
  // The other connection writes this row as PendingUpload while the eviction waits, as a scan that
  // found local changes would.
  scanned.sync_state = SyncState::PendingUpload;
  auto evicted = evict_while_index_busy(
      "scanned.txt", [&](core::Connection& other) { ASSERT_TRUE(core::upsert_local_file(other, scanned).ok()); });
  ASSERT_FALSE(evicted.ok());
  EXPECT_EQ(evicted.error().text(),
            "le contenu sur disque ne correspond pas à la version synchronisée (modification non détectée ?)");
  // The row the other connection wrote is kept, not replaced by an evicted one.
  expect_untouched(scanned, "octets");
}

TEST_F(EvictTest, AMissingSyncRootIsNotTakenForDeletedFiles) {
  LocalFile r = place("sp/a.txt", "a");
  const std::filesystem::path mounted = f_.dir / "root-away";
  struct Case {
    const char* name;
    std::function<void()> take_away;
    std::function<void()> put_back;
  };
  const Case cases[] = {
      {"unmounted", [&] { std::filesystem::rename(root(), mounted); },
       [&] { std::filesystem::rename(mounted, root()); }},
      {"a file in its place",
       [&] {
         std::filesystem::rename(root(), mounted);
         write_abs(root(), "not a folder");
       },
       [&] {
         std::filesystem::remove(root());
         std::filesystem::rename(mounted, root());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.take_away();
    // The refusal quotes the root's full path, and the row and bytes are found intact once the
    // root is back.
    EXPECT_EQ(evict("sp/a.txt"), "Le dossier local n'existe pas : " + root().string());
    c.put_back();
    expect_untouched(r, "a");
  }
}

TEST_F(EvictTest, EvictionNeedsASyncRoot) {
  LocalFile r = place("a.txt", "a");
  // Clears sync_root in the stored config, so the eviction has no root to work under.
  ASSERT_TRUE(f_.state().config.with([](core::ClientConfig& c) { c.sync_root.reset(); }).ok());
  EXPECT_EQ(evict("a.txt"), "Dossier local non défini : choisissez un dossier");
  expect_untouched(r, "a");
}

}  // namespace
}  // namespace norvane::commands
