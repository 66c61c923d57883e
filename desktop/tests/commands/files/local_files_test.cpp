// The local-files screen's commands: the action rule, listing, pin state changes, links and the
// file manager, each against a real index and sync root.
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "files_fixture.hpp"
#include "norvane/commands/eviction.hpp"
#include "norvane/commands/local_files.hpp"

namespace norvane::commands {
namespace {

using core::LocalFile;
using core::PinState;
using core::SyncState;
using files_testing::FilesTest;
using files_testing::kEarlier;
using files_testing::kNow;

// Builds the smallest row the action rule reads: only the pin state, the sync state and whether
// `file_id` is set, which is what "uploaded" means here. Every other field keeps its default.
LocalFile row_of(PinState pin, bool uploaded, SyncState state) {
  LocalFile r;
  r.local_path = "a.txt";
  r.space_id = "sp";
  if (uploaded) r.file_id = "f1";
  r.pin_state = pin;
  r.sync_state = state;
  return r;
}

// Turns each action into its text form and keeps the order, so a whole list can be compared in one
// `EXPECT_EQ` and a reordering of actions also fails.
std::vector<std::string> action_texts(const LocalFile& r) {
  std::vector<std::string> out;
  for (FileAction a : file_actions_for(r)) out.emplace_back(to_text(a));
  return out;
}

// The table gives, for each pin, upload and sync combination, the exact ordered list of actions.
// Uploaded rows start with the two link actions. Evicted rows get "download" and "keep_local".
// Pinned rows get "reveal_in_file_manager" and "unpin". Unpinned rows get "reveal_in_file_manager"
// and "keep_local". "free_space" appears in the table only for unpinned, uploaded rows whose state
// is not PendingUpload, Uploading or Conflict.
TEST(FileActionsFor, FollowsPinStateUploadAndSyncState) {
  using V = std::vector<std::string>;
  // The prefix expected on every uploaded row, ahead of the pin-dependent actions.
  const V link = {"copy_link", "open_in_norvane"};
  // Takes `a` by value so that each case gets its own concatenated copy and `link` stays
  // unchanged.
  auto cat = [](V a, const V& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    PinState pin;
    bool uploaded;
    SyncState state;
    V actions;
  };
  // Evicted rows list the same actions whatever their sync state (Idle and Conflict give the same
  // list). Unpinned rows in the middle of an upload or in conflict lose "free_space".
  const Case cases[] = {
      {PinState::Evicted, true, SyncState::Idle, cat(link, {"download", "keep_local"})},
      {PinState::Evicted, true, SyncState::Conflict, cat(link, {"download", "keep_local"})},
      {PinState::Evicted, false, SyncState::Idle, {"download", "keep_local"}},
      {PinState::Pinned, true, SyncState::Idle, cat(link, {"reveal_in_file_manager", "unpin"})},
      {PinState::Pinned, false, SyncState::PendingUpload, {"reveal_in_file_manager", "unpin"}},
      {PinState::Unpinned, true, SyncState::PendingUpload, cat(link, {"reveal_in_file_manager", "keep_local"})},
      {PinState::Unpinned, true, SyncState::Uploading, cat(link, {"reveal_in_file_manager", "keep_local"})},
      {PinState::Unpinned, true, SyncState::Conflict, cat(link, {"reveal_in_file_manager", "keep_local"})},
      {PinState::Unpinned, true, SyncState::Idle, cat(link, {"reveal_in_file_manager", "keep_local", "free_space"})},
      {PinState::Unpinned, true, SyncState::Error, cat(link, {"reveal_in_file_manager", "keep_local", "free_space"})},
      {PinState::Unpinned, true, SyncState::Ignored, cat(link, {"reveal_in_file_manager", "keep_local", "free_space"})},
      {PinState::Unpinned, true, SyncState::PendingDownload,
       cat(link, {"reveal_in_file_manager", "keep_local", "free_space"})},
      {PinState::Unpinned, true, SyncState::Downloading,
       cat(link, {"reveal_in_file_manager", "keep_local", "free_space"})},
      {PinState::Unpinned, false, SyncState::Idle, {"reveal_in_file_manager", "keep_local"}},
      {PinState::Unpinned, false, SyncState::Error, {"reveal_in_file_manager", "keep_local"}},
  };
  for (const Case& c : cases) {
    LocalFile r = row_of(c.pin, c.uploaded, c.state);
    // Labels a failing case, for example "unpinned uploaded idle", since the loop itself gives no
    // case number.
    SCOPED_TRACE(std::string(core::to_text(c.pin)) + (c.uploaded ? " uploaded " : " local ") + core::to_text(c.state));
    EXPECT_EQ(action_texts(r), c.actions);
    // "free_space" is offered exactly for the rows the eviction goes ahead with.
    bool offers_free = std::count(c.actions.begin(), c.actions.end(), "free_space") == 1;
    // Ties the listed actions to the eviction command. "free_space" must appear exactly when
    // `evict_refusal` gives no reason, so the screen never offers an eviction that would then be
    // refused.
    EXPECT_EQ(offers_free, !sync::evict_refusal(r).has_value());
  }
}

// A synced row is unpinned, idle and uploaded, so it answers the full five-action list. A path
// with no row fails with a text that carries the requested path as given.
TEST_F(FilesTest, DriveFileActionsAnswersTheRowsListOrTheUnknownFileText) {
  put(synced("docs/a.txt", "abc"));
  EXPECT_EQ(answer(call_path("drive_file_actions", "docs/a.txt")),
            json::parse(R"(["copy_link","open_in_norvane","reveal_in_file_manager","keep_local","free_space"])")
                .value()
                .root());
  // The key is compared byte for byte: no case folding, no trailing '/' dropped.
  for (const char* other : {"docs/A.txt", "docs/a.txt/", "docs//a.txt"})
    EXPECT_EQ(failure(call_path("drive_file_actions", other)), std::string("Fichier inconnu de l'index : ") + other);
}

// The recursive CTE inserts f0000 to f1999 in a single statement. Adding the four keys below gives
// 2004 rows, one page past the 2000 cap plus four.
TEST_F(FilesTest, ListLocalFilesPagesInByteOrderWithinItsBounds) {
  // 2 004 rows: enough to see the default of 500 and the cap of 2000.
  ASSERT_TRUE(conn()
                  .exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999) "
                        "INSERT INTO local_files (local_path, space_id) SELECT printf('f%04d', i), 'sp' FROM n")
                  .ok());
  // Rebuilds the same 2000 keys in C++ so that the expected order can be computed with
  // `std::sort`, independently of the command.
  std::vector<std::string> keys;
  for (int i = 0; i < 2000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04d", i);
    keys.emplace_back(name);
  }
  // Byte order: upper case before lower case, '/' (0x2F) before digits, UTF-8 after ASCII.
  for (const char* k : {"B.txt", "Z/x.txt", "é.txt", "a b.txt"}) {
    keys.emplace_back(k);
    // The content is the key itself, so every row gets its own digest.
    put(synced(k, k));
  }
  // The sorted order is B.txt, Z/x.txt, "a b.txt", f0000 to f1999, then é.txt. Index 2000 is
  // therefore f1997 and index 2003 is é.txt.
  std::sort(keys.begin(), keys.end());
  ASSERT_EQ(keys.front(), "B.txt");
  ASSERT_EQ(keys.back(), "é.txt");

  struct Case {
    const char* args;
    size_t count;
    size_t first;  // index into the sorted keys
  };
  // Traced bounds: a missing or null limit means 500. A limit of 0 or below is raised to 1, and
  // 5000 is cut to 2000. A negative offset counts as 0. An offset of 2000 leaves the last four
  // keys, f1997 to é.txt. An offset at or past 2004, including the largest int64, answers an empty
  // array rather than an error.
  const Case cases[] = {
      {R"({})", 500, 0},
      {R"({"limit":null,"offset":null})", 500, 0},
      {R"({"limit":0})", 1, 0},
      {R"({"limit":-5})", 1, 0},
      {R"({"limit":5000})", 2000, 0},
      {R"({"limit":3,"offset":-3})", 3, 0},
      {R"({"limit":3,"offset":2})", 3, 2},
      {R"({"limit":2000,"offset":2000})", 4, 2000},
      {R"({"offset":2004})", 0, 0},
      {R"({"offset":9223372036854775807})", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    json::Value list = answer(f_.call("list_local_files", c.args));
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), c.count);
    // An empty page has no first or last element to check.
    if (c.count == 0) continue;
    // Checking the first and last paths against the sorted keys proves both the byte order and the
    // exact window the limit and offset select.
    EXPECT_EQ(list.front()["local_path"], keys[c.first]);
    EXPECT_EQ(list.back()["local_path"], keys[c.first + c.count - 1]);
  }
}

// The whole payload is compared as text, so field order, nulls for unset optional fields, zero
// defaults and the appended "actions" array are all part of what is checked.
TEST_F(FilesTest, ListLocalFilesWritesEachViewWithItsActions) {
  // Evicted but uploaded: its actions are the link pair plus "download" and "keep_local". It keeps
  // its old `last_error`.
  LocalFile evicted = synced("é/x.txt", "x");
  evicted.pin_state = PinState::Evicted;
  evicted.last_error = "ancienne erreur";
  put(evicted);
  // A never-uploaded row: only path, space, state and time are set, so the ids, digest and etag
  // come out as null and version, size and mtime as 0.
  LocalFile local;
  local.local_path = "new.txt";
  local.space_id = "sp-2";
  local.sync_state = SyncState::PendingUpload;
  local.updated_at = kEarlier;
  put(local);

  // "new.txt" is listed before "é/x.txt" because of the byte order checked above.
  auto out = f_.call("list_local_files", "{}");
  ASSERT_TRUE(out.ok) << out.payload;
  EXPECT_EQ(out.payload,
            R"([{"local_path":"new.txt","space_id":"sp-2","file_id":null,"folder_id":null,"sha256":null,"etag":null,)"
            R"("version":0,"size_bytes":0,"mtime":0,"sync_state":"pending_upload","pin_state":"unpinned",)"
            R"("last_error":null,"updated_at":1600000000,"actions":["reveal_in_file_manager","keep_local"]},)"
            R"({"local_path":"é/x.txt","space_id":"sp-1","file_id":"file-é/x.txt","folder_id":"folder-1",)"
            R"("sha256":")" +
                core::sha256_hex("x") +
                R"(","etag":"\"etag-1\"","version":7,"size_bytes":1,"mtime":1600000000,"sync_state":"idle",)"
                R"("pin_state":"evicted","last_error":"ancienne erreur","updated_at":1600000000,)"
                R"("actions":["copy_link","open_in_norvane","download","keep_local"]}])");

  // An empty index lists nothing.
  ASSERT_TRUE(conn().exec("DELETE FROM local_files").ok());
  // An empty index answers "[]", not null and not a failure.
  EXPECT_EQ(f_.call("list_local_files", "{}").payload, "[]");
}

// Each case gives the command, the row before it, either the answer or the failure text, and the
// state the row must hold afterwards.
TEST_F(FilesTest, PinUnpinAndDownloadOutcomes) {
  struct Case {
    const char* command;
    PinState before;
    SyncState state_before;
    // answer: pin_state and needs_download, or a failure text
    const char* answer_pin;
    bool needs_download;
    const char* failure;
    PinState pin_after;
    SyncState state_after;
  };
  // Leaving Evicted, through any of the three commands, sets `needs_download` and PendingDownload.
  // Other transitions keep the sync state as it was, including Conflict.
  const Case cases[] = {
      // Leaving eviction asks the pull for the copy (pending_download) together with the pin state.
      {"pin_file", PinState::Evicted, SyncState::Idle, "pinned", true, nullptr, PinState::Pinned,
       SyncState::PendingDownload},
      {"pin_file", PinState::Unpinned, SyncState::Idle, "pinned", false, nullptr, PinState::Pinned, SyncState::Idle},
      {"pin_file", PinState::Pinned, SyncState::Conflict, "pinned", false, nullptr, PinState::Pinned,
       SyncState::Conflict},
      {"unpin_file", PinState::Evicted, SyncState::Idle, "unpinned", true, nullptr, PinState::Unpinned,
       SyncState::PendingDownload},
      {"unpin_file", PinState::Pinned, SyncState::PendingUpload, "unpinned", false, nullptr, PinState::Unpinned,
       SyncState::PendingUpload},
      {"download_file", PinState::Evicted, SyncState::Idle, "unpinned", true, nullptr, PinState::Unpinned,
       SyncState::PendingDownload},
      {"download_file", PinState::Unpinned, SyncState::Idle, nullptr, false,
       "Ce fichier a déjà une copie locale : rien à télécharger", PinState::Unpinned, SyncState::Idle},
      {"download_file", PinState::Pinned, SyncState::Error, nullptr, false,
       "Ce fichier a déjà une copie locale : rien à télécharger", PinState::Pinned, SyncState::Error},
  };
  // Every case writes the same path with its own before-state, so the cases do not depend on each
  // other's results.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " on " + core::to_text(c.before));
    LocalFile r = synced("d/f.txt", "content");
    r.pin_state = c.before;
    r.sync_state = c.state_before;
    put(r);
    auto out = call_path(c.command, "d/f.txt");
    if (c.failure) {
      EXPECT_EQ(failure(out), c.failure);
    } else {
      // Compared as a dumped string, so the answer must keep the key order local_path, pin_state,
      // needs_download.
      json::Value want = json::Value::object();
      want["local_path"] = "d/f.txt";
      want["pin_state"] = c.answer_pin;
      want["needs_download"] = c.needs_download;
      EXPECT_EQ(out.payload, want.dump());
    }
    auto after = row("d/f.txt");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->pin_state, c.pin_after);
    EXPECT_EQ(after->sync_state, c.state_after);
    // Success stamps `updated_at` with the fixed clock (kNow). A refused download leaves the
    // synced value, kEarlier.
    EXPECT_EQ(after->updated_at, c.failure ? kEarlier : kNow);
    // Nothing else of the row moves.
    LocalFile rest = *after;
    rest.pin_state = r.pin_state;
    rest.sync_state = r.sync_state;
    rest.updated_at = r.updated_at;
    EXPECT_EQ(rest, r);
  }
}

// Unknown paths fail for all three commands, with the text shown for each.
TEST_F(FilesTest, PinCommandsOnUnknownPathsAndRepeatedDownloads) {
  EXPECT_EQ(failure(call_path("pin_file", "nope.txt")), "Fichier inconnu de l'index : nope.txt");
  EXPECT_EQ(failure(call_path("unpin_file", "nope.txt")), "Fichier inconnu de l'index : nope.txt");
  EXPECT_EQ(failure(call_path("download_file", "nope.txt")), "fichier inconnu de l'index : nope.txt");
  // A refused command does not create a row for the unknown path.
  EXPECT_FALSE(row("nope.txt"));

  LocalFile r = synced("f.txt", "x");
  r.pin_state = PinState::Evicted;
  put(r);
  // The first download moves the evicted row to unpinned. The second call therefore finds a local
  // copy and is refused.
  EXPECT_EQ(call_path("download_file", "f.txt").payload,
            R"({"local_path":"f.txt","pin_state":"unpinned","needs_download":true})");
  EXPECT_EQ(failure(call_path("download_file", "f.txt")), "Ce fichier a déjà une copie locale : rien à télécharger");
  // No pin command touched the disk.
  EXPECT_TRUE(f_.shell.calls_of("opener.reveal").empty());
}

// Closes the fixture's connection, then puts a directory where the index file belongs. The WAL and
// SHM side files are removed first so that nothing left over can be opened.
TEST_F(FilesTest, IndexThatCannotBeOpenedAnswersItsErrorText) {
  conn_.reset();
  auto db = f_.state().data_dir / core::kIndexFileName;
  std::filesystem::remove(db);
  std::filesystem::remove(db.string() + "-wal");
  std::filesystem::remove(db.string() + "-shm");
  // Every command that needs the index must fail with a text that starts with "erreur SQLite: ".
  // `rfind(..., 0) == 0` is a prefix test.
  std::filesystem::create_directory(db);  // a folder where the file should be
  for (const char* cmd : {"pin_file", "unpin_file", "download_file", "drive_file_actions", "evict_file",
                          "copy_drive_link", "open_in_norvane"})
    EXPECT_EQ(failure(call_path(cmd, "a.txt")).rfind("erreur SQLite: ", 0), 0u) << cmd;
  EXPECT_EQ(failure(f_.call("list_local_files", "{}")).rfind("erreur SQLite: ", 0), 0u);
}

// ---- links

TEST_F(FilesTest, CopyDriveLinkPercentEncodesIdsAndFillsTheClipboard) {
  // The space id holds a non-ASCII letter and a slash, and the file id holds query delimiters.
  // Both must be percent-encoded in the link.
  LocalFile r = synced("a.txt", "a", "équipe/1");
  r.file_id = "a b&c=d?#";
  put(r);
  // Traced encoding: é is the UTF-8 bytes %C3%A9, '/' is %2F, space %20, '&' %26, '=' %3D, '?'
  // %3F, '#' %23. The base's trailing '/' is not doubled before "documents".
  const std::string link = "https://app.norvane.test/documents?space=%C3%A9quipe%2F1&file=a%20b%26c%3Dd%3F%23";
  // The link is both the JSON string answer and the clipboard text.
  EXPECT_EQ(answer(call_path("copy_drive_link", "a.txt")), link);
  EXPECT_EQ(f_.shell.clipboard_text(), link);

  // With the clipboard write failing, the answer is the fixed prefix followed by the backend's
  // message.
  f_.shell.fail("clipboard.write_text", "pas de presse-papiers", 1);
  EXPECT_EQ(failure(call_path("copy_drive_link", "a.txt")), "Presse-papiers indisponible : pas de presse-papiers");

  LocalFile local = synced("local.txt", "l");
  local.file_id.reset();
  put(local);
  // Clears the recorded calls so the check at the end sees only the two refused calls below.
  f_.shell.clear_calls();
  EXPECT_EQ(failure(call_path("copy_drive_link", "local.txt")),
            "Ce fichier n'a pas encore été envoyé vers Norvane Drive");
  EXPECT_EQ(failure(call_path("copy_drive_link", "other.txt")), "Fichier inconnu de l'index : other.txt");
  EXPECT_TRUE(f_.shell.calls_of("clipboard.write_text").empty());
}

// The base below ends in three slashes, yet the links carry a single '/' before "documents".
TEST_F(FilesTest, OpenInNorvaneOpensTheDocumentOrTheSpacesPage) {
  LocalFile up = synced("up.txt", "u", "sp 1");
  up.file_id = "id/1";
  put(up);
  LocalFile local = synced("local.txt", "l", "é&x");
  local.file_id.reset();
  put(local);
  ASSERT_TRUE(
      f_.state().config.with([](core::ClientConfig& c) { c.web_base_url = "https://app.norvane.test///"; }).ok());

  // An uploaded row opens its document: "sp 1" becomes sp%201 and "id/1" becomes id%2F1.
  EXPECT_EQ(answer(call_path("open_in_norvane", "up.txt")),
            "https://app.norvane.test/documents?space=sp%201&file=id%2F1");
  // A row without a file id opens its space only, with no file parameter; "é&x" becomes
  // %C3%A9%26x.
  EXPECT_EQ(answer(call_path("open_in_norvane", "local.txt")), "https://app.norvane.test/documents?space=%C3%A9%26x");
  // The URL handed to the opener is the same string as the answer.
  auto opened = f_.shell.calls_of("opener.open_url");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].args["url"], "https://app.norvane.test/documents?space=sp%201&file=id%2F1");
  EXPECT_EQ(opened[1].args["url"], "https://app.norvane.test/documents?space=%C3%A9%26x");

  f_.shell.fail("opener.open_url", "aucun navigateur", 1);
  EXPECT_EQ(failure(call_path("open_in_norvane", "up.txt")), "Ouverture impossible : aucun navigateur");
}

// Every base below is refused before any platform call: other schemes, a scheme that merely starts
// with "http", an empty host, an empty string, a space in the host and a trailing newline.
TEST_F(FilesTest, OnlyWebAddressesAreOpenedOrCopied) {
  LocalFile up = synced("up.txt", "u");
  put(up);
  LocalFile local = synced("local.txt", "l");
  local.file_id.reset();
  put(local);
  for (const char* base : {"file:///etc", "javascript:alert(1)//", "ftp://host", "httpx://host", "https:///path", "",
                           "https://host name", "https://host\n"}) {
    SCOPED_TRACE(base);
    ASSERT_TRUE(f_.state().config.with([&](core::ClientConfig& c) { c.web_base_url = base; }).ok());
    f_.shell.clear_calls();
    const std::string refused = "Adresse web refusée : seules les adresses http:// ou https:// sont prises en charge";
    EXPECT_EQ(failure(call_path("open_in_norvane", "up.txt")), refused);
    EXPECT_EQ(failure(call_path("open_in_norvane", "local.txt")), refused);
    EXPECT_EQ(failure(call_path("copy_drive_link", "up.txt")), refused);
    EXPECT_TRUE(f_.shell.calls().empty());
  }
  // The scheme is matched without regard to case, and an IP address with a port is accepted. A
  // base with no trailing slash still gets one '/' before "documents".
  ASSERT_TRUE(f_.state().config.with([&](core::ClientConfig& c) { c.web_base_url = "HTTP://127.0.0.1:8080"; }).ok());
  EXPECT_EQ(answer(call_path("open_in_norvane", "local.txt")), "HTTP://127.0.0.1:8080/documents?space=sp-1");
}

// Once the config lock is poisoned, each command that reads the config answers the lock's text and
// makes no platform call.
TEST_F(FilesTest, LinkCommandsAnswerThePoisonedConfigLock) {
  put(synced("a.txt", "a"));
  f_.state().config.poison();
  for (const char* cmd : {"copy_drive_link", "open_in_norvane", "reveal_in_file_manager", "evict_file"})
    EXPECT_EQ(failure(call_path(cmd, "a.txt")), "poisoned lock: another task failed inside") << cmd;
  EXPECT_EQ(failure(f_.call("open_sync_root", "{}")), "poisoned lock: another task failed inside");
  EXPECT_TRUE(f_.shell.calls().empty());
}

// ---- file manager

TEST_F(FilesTest, RevealShowsAFileOfTheSyncRootIndexedOrNot) {
  // Nothing is put in the index here: revealing needs only a file on disk under the sync root. It
  // answers null and passes the absolute path to the opener.
  write("docs/a.txt", "a");
  EXPECT_EQ(call_path("reveal_in_file_manager", "docs/a.txt").payload, "null");
  auto revealed = f_.shell.calls_of("opener.reveal");
  ASSERT_EQ(revealed.size(), 1u);
  EXPECT_EQ(revealed[0].args["path"], (root() / "docs" / "a.txt").string());

  f_.shell.fail("opener.reveal", "pas de gestionnaire de fichiers", 1);
  EXPECT_EQ(failure(call_path("reveal_in_file_manager", "docs/a.txt")),
            "Révélation impossible : pas de gestionnaire de fichiers");

  // Absent copies (evicted, never there, a parent that is a file) all read as "no local copy".
  LocalFile ev = synced("gone.txt", "g");
  // Evicted in the index and absent on disk.
  ev.pin_state = PinState::Evicted;
  put(ev);
  f_.shell.clear_calls();
  // "docs/a.txt/inner.txt" has a regular file as its parent, and it still gets the same "no local
  // copy" text as the other two.
  for (const char* p : {"gone.txt", "docs/missing.txt", "docs/a.txt/inner.txt"})
    EXPECT_EQ(failure(call_path("reveal_in_file_manager", p)),
              "Le fichier n'a pas de copie locale (libéré de l'espace)")
        << p;
  EXPECT_TRUE(f_.shell.calls().empty());
}

// Every path below gets the same refusal text, whether or not its target exists. That includes
// forms that would resolve inside the root, such as "a/../in.txt", "./in.txt" and a trailing '/'.
TEST_F(FilesTest, RevealRefusesPathsLeavingTheRootWithoutTellingThemApart) {
  // Beside the root: one file that exists, one that does not; a folder link and a file link
  // inside the root pointing at them.
  write_abs(f_.dir / "outside.txt", "secret");
  // "up" is a folder link to the root's parent, so "up/outside.txt" reaches the file beside the
  // root.
  std::filesystem::create_directory_symlink(f_.dir, root() / "up");
  // A file link inside the root whose target is outside it.
  std::filesystem::create_symlink(f_.dir / "outside.txt", root() / "lnk.txt");
  write("in.txt", "i");

  for (const char* p :
       {"../outside.txt", "../missing.txt", "in.txt/../../outside.txt", "a/../in.txt", "./in.txt", "in.txt/", "/in.txt",
        "", "up/outside.txt", "up/missing.txt", "lnk.txt", "..\\outside.txt", "a\\..\\in.txt"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(failure(call_path("reveal_in_file_manager", p)),
              "Chemin refusé : seuls les fichiers du dossier synchronisé peuvent être affichés");
  }
  EXPECT_TRUE(f_.shell.calls().empty());
}

// Without a sync root, both commands fail with the same text before any platform call.
TEST_F(FilesTest, RevealAndOpenSyncRootNeedASyncRoot) {
  ASSERT_TRUE(f_.state().config.with([](core::ClientConfig& c) { c.sync_root.reset(); }).ok());
  EXPECT_EQ(failure(call_path("reveal_in_file_manager", "a.txt")), "Dossier local non défini : choisissez un dossier");
  EXPECT_EQ(failure(f_.call("open_sync_root", "{}")), "Dossier local non défini : choisissez un dossier");
  EXPECT_TRUE(f_.shell.calls().empty());
}

// The folder is opened even after it has been removed. The opener receives the configured root
// path both times.
TEST_F(FilesTest, OpenSyncRootOpensTheFolderEvenWhenMissing) {
  EXPECT_EQ(f_.call("open_sync_root", "{}").payload, "null");
  std::filesystem::remove_all(root());
  EXPECT_EQ(f_.call("open_sync_root", "{}").payload, "null");
  auto opened = f_.shell.calls_of("opener.open_path");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1].args["path"], root().string());

  // With the opener failing, the answer is the fixed prefix followed by the backend's message.
  f_.shell.fail("opener.open_path", "aucun gestionnaire", 1);
  EXPECT_EQ(failure(f_.call("open_sync_root", "{}")), "Ouverture du dossier impossible : aucun gestionnaire");
}

}  // namespace
}  // namespace norvane::commands
