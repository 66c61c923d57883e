// A failed attempt leaves the previous local copy byte for byte, no temporary file, an error row
// and one error line; signed URLs appear nowhere.
#include <gtest/gtest.h>

#include <functional>

#include "download_fixture.hpp"
#include "norvane/core/fs.hpp"

namespace norvane::download_test {
namespace {

using core::fs::FsOp;

const std::string kPrevious = "the previous local copy\n";
// The "shorter than the tree says" case quotes this exact size, 70000 bytes, in its expected
// message.
const std::string kRemote(70000, 'r');  // several chunks

// One failure scenario. arrange alters the fake server or the node before the download, fs_hook
// injects file-system errors, and text is the outcome message the test expects.
struct FailureCase {
  const char* name;
  std::function<void(fake::FakeDrive&, drive::ApiFileNode&)> arrange;
  std::function<int(FsOp, const std::filesystem::path&)> fs_hook;  // empty: none
  std::string text;                                                // exact, or a prefix when `prefix_only`
  bool prefix_only = false;
  // The test body then sets api_base to port 1 on the loopback, which the expected message for
  // that case names.
  bool api_unreachable = false;  // nothing listens where the API should be
};

fake::Fault fault(Route r) { return fake::Fault{r}; }

std::vector<FailureCase> failure_cases() {
  std::vector<FailureCase> v;
  v.push_back({"blob 403",
               [](fake::FakeDrive& d, drive::ApiFileNode&) {
                 auto f = fault(Route::BlobGet);
                 f.status = 403;
                 d.add_fault(f);
               },
               {},
               "blob refusé (HTTP 403 Forbidden)"});
  v.push_back({"stalled body",
               [](fake::FakeDrive& d, drive::ApiFileNode&) {
                 auto f = fault(Route::BlobGet);
                 f.stall_after_bytes = 1000;
                 d.add_fault(f);
               },
               {},
               "lecture réseau interrompue : error decoding response body"});
  v.push_back({"truncated body",
               [](fake::FakeDrive& d, drive::ApiFileNode&) {
                 auto f = fault(Route::BlobGet);
                 f.truncate_after_bytes = 1000;
                 d.add_fault(f);
               },
               {},
               "lecture réseau interrompue : error decoding response body"});
  // The node claims 70005 bytes while the blob holds 70000. The outcome reports the size
  // shortfall, not a digest mismatch.
  v.push_back({"shorter than the tree says",
               [](fake::FakeDrive&, drive::ApiFileNode& n) { n.size_bytes += 5; },
               {},
               "téléchargement incomplet : 70000 octets au lieu de 70005"});
  v.push_back({"wrong digest",
               [](fake::FakeDrive&, drive::ApiFileNode& n) { n.sha256 = core::sha256_hex("something else"); },
               {},
               "empreinte SHA-256 invalide après téléchargement (attendu " + core::sha256_hex("something else") +
                   ", obtenu " + core::sha256_hex(kRemote) + ")"});
  v.push_back({"upper-case digest",
               [](fake::FakeDrive&, drive::ApiFileNode& n) {
                 // Upper-casing the hex digest makes it unequal to the lower-case digest of the
                 // content, so the comparison is case-sensitive. Only the text up to "attendu " is
                 // matched.
                 for (char& c : *n.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
               },
               {},
               "empreinte SHA-256 invalide après téléchargement (attendu ",
               true});
  v.push_back({"link refused",
               [](fake::FakeDrive& d, drive::ApiFileNode&) {
                 auto f = fault(Route::DownloadUrl);
                 f.status = 500;
                 d.add_fault(f);
               },
               {},
               "download-url refusé (HTTP 500 Internal Server Error)"});
  v.push_back({"link answer unreadable",
               [](fake::FakeDrive& d, drive::ApiFileNode&) {
                 auto f = fault(Route::DownloadUrl);
                 f.status = 200;
                 // A 200 answer whose JSON lacks the "download_url" field is refused as
                 // undecodable.
                 f.body = R"({"url":"x"})";
                 d.add_fault(f);
               },
               {},
               "réponse download-url invalide : error decoding response body"});
  v.push_back({"link unreachable",
               {},
               {},
               "download-url injoignable : error sending request for url (http://127.0.0.1:1/api/drive/download-url)",
               true,
               true});
  v.push_back({"link to a non-http URL",
               [](fake::FakeDrive& d, drive::ApiFileNode&) {
                 auto f = fault(Route::DownloadUrl);
                 f.status = 200;
                 f.body = R"({"download_url":"file:///etc/passwd"})";
                 d.add_fault(f);
               },
               {},
               "téléchargement blob impossible : builder error"});
  // The hook links the temporary ".nv.part" name to outside.txt at the moment it is opened. The
  // expected EEXIST shows that the exclusive creation refuses the link, and the body checks that
  // outside.txt still reads "not yours".
  v.push_back({"a link slipped in at the temporary name",
               {},
               [](FsOp op, const std::filesystem::path& p) {
                 // between the removal of a stale file and the exclusive creation
                 if (op == FsOp::Open && p.string().ends_with(".nv.part"))
                   std::filesystem::create_symlink(
                       p.parent_path().parent_path().parent_path().parent_path() / "outside.txt", p);
                 return 0;
               },
               "écriture temporaire impossible : File exists (os error 17)"});
  v.push_back({"disk full",
               {},
               [](FsOp op, const std::filesystem::path& p) {
                 // ENOSPC is injected only for writes to the temporary file, so the index and
                 // other writes proceed normally.
                 return op == FsOp::Write && p.string().ends_with(".nv.part") ? ENOSPC : 0;
               },
               "écriture disque impossible : No space left on device (os error 28)"});
  v.push_back({"rename refused",
               {},
               [](FsOp op, const std::filesystem::path&) { return op == FsOp::Rename ? EACCES : 0; },
               "finalisation du fichier impossible : Permission denied (os error 13)"});
  return v;
}

TEST_F(DownloadTest, FailedAttemptKeepsThePreviousCopy) {
  const auto outside = dir / "outside.txt";
  write_file(outside, "not yours");
  int i = 0;
  for (const auto& c : failure_cases()) {
    SCOPED_TRACE(c.name);
    // Each case gets its own name (f0.bin, f1.bin, …), so server files and rows from earlier cases
    // cannot interfere.
    const std::string name = "f" + std::to_string(i++) + ".bin";
    const std::string key = "docs/sub/" + name;
    auto node = seed("/sub/" + name, kRemote, 2);
    write_file(local(key), kPrevious);
    // The row describes the previous copy at version 1 with etag "old", while the server node is
    // at version 2, so each attempt is an update of a synced file.
    LocalFile before = synced_row(key, node, 1);
    put_row(before);
    if (c.arrange) c.arrange(*drive, node);
    // The hook is optional so its scope can end with reset right after the download, before the
    // checks read files.
    std::optional<core::fs::ScopedFsFaults> hook;
    if (c.fs_hook) hook.emplace(c.fs_hook);
    if (c.api_unreachable) api_base = "http://127.0.0.1:1";
    const size_t logs_before = logs().size();

    auto out = download(node);
    // Hook, faults and api_base are all cleared before the checks, so the retry further down runs
    // against a healthy server and disk.
    hook.reset();
    drive->clear_faults();
    api_base.reset();

    EXPECT_EQ(out.result, sync::DownloadResult::Failed);
    if (c.prefix_only)
      EXPECT_EQ(out.text.rfind(c.text, 0), 0u) << out.text;
    else
      EXPECT_EQ(out.text, c.text);
    EXPECT_TRUE(read_file(local(key)) == kPrevious) << "the previous copy was replaced";
    EXPECT_FALSE(part_files_left());
    EXPECT_EQ(read_file(outside), "not yours");
    EXPECT_EQ(out.text.find("sig="), std::string::npos);

    auto r = row(key);
    ASSERT_TRUE(r.has_value());
    // Only sync_state, last_error and updated_at may differ from the row before. Digest, etag,
    // version, size and mtime must stay those of the previous copy.
    LocalFile want = before;
    want.sync_state = SyncState::Error;
    want.last_error = out.text;
    want.updated_at = r->updated_at;
    EXPECT_EQ(*r, want);

    auto l = logs();
    ASSERT_EQ(l.size(), logs_before + 1);
    EXPECT_EQ(l.back().level, sync::SyncLogLevel::Error);
    EXPECT_EQ(l.back().message, "Échec téléchargement " + key + " : " + out.text);

    // the next cycle tries again and succeeds: an error row does not block the file
    auto again = download(node);
    // Cases whose arrange changed the node's size or digest fail again on the retry, so the
    // success check is skipped for them. Cases that only added server faults must succeed.
    if (c.arrange &&
        (node.size_bytes != static_cast<int64_t>(kRemote.size()) || node.sha256 != core::sha256_hex(kRemote)))
      continue;  // the node itself lies: it fails again
    EXPECT_EQ(again, sync::DownloadOutcome::downloaded()) << again.text;
    EXPECT_TRUE(read_file(local(key)) == kRemote);
  }
}

// With no previous row, the error row carries identity, folder, state, pin and error only. sha256,
// etag, version and size stay at their defaults, since the file was never placed.
TEST_F(DownloadTest, FailedFirstDownloadRecordsAnErrorRowAtVersionZero) {
  auto node = seed("/new.bin", kRemote, 5);
  auto forbidden = fault(Route::BlobGet);
  forbidden.status = 403;
  drive->add_fault(forbidden);
  auto out = download(node);
  EXPECT_EQ(out, sync::DownloadOutcome::failed("blob refusé (HTTP 403 Forbidden)"));
  EXPECT_FALSE(stdfs::exists(local("docs/new.bin")));
  auto r = row("docs/new.bin");
  ASSERT_TRUE(r.has_value());
  LocalFile want;
  want.local_path = "docs/new.bin";
  want.space_id = "sp1";
  want.file_id = node.id;
  want.folder_id = "fold-1";
  want.sync_state = SyncState::Error;
  want.pin_state = PinState::Unpinned;
  want.last_error = out.text;
  want.updated_at = r->updated_at;
  EXPECT_EQ(*r, want);
}

TEST_F(DownloadTest, UnsafeDestinationFailsBeforeTheBlobIsRequested) {
  const auto elsewhere = dir / "elsewhere";
  stdfs::create_directories(elsewhere);
  // Making docs a link to elsewhere makes the destination's parent unsafe. The expected outcome
  // and zero blob requests show that the guard refuses before any blob is fetched.
  stdfs::create_symlink(elsewhere, local("docs"));
  auto node = seed("/a.bin", kRemote);
  // Requests are cleared so blob_requests counts only those made by this download.
  drive->clear_requests();
  auto out = download(node);
  EXPECT_EQ(out, sync::DownloadOutcome::failed("lien symbolique interdit dans le chemin : " + local("docs").string()));
  EXPECT_EQ(blob_requests(), 0u);
  EXPECT_TRUE(stdfs::is_empty(elsewhere));
}

}  // namespace
}  // namespace norvane::download_test
