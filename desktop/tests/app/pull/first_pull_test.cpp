// First and second pull of a seeded space: what lands on disk and in the index, the default
// selection, the cursor, the progress record, the log and the notification; then a pull that
// finds everything up to date and asks for no download at all.
#include <string>

#include <gtest/gtest.h>

#include "norvane/core/client_config.hpp"
#include "pull_fixture.hpp"

namespace norvane::pull_test {
namespace {

// Deterministic 3 MiB + 17 bytes from a fixed-seed xorshift32 generator, so the content covers
// every byte value, including NUL, and stays the same from run to run.
std::string large_content() {
  std::string s(3 * 1024 * 1024 + 17, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

TEST_F(PullTest, FirstPullBringsTheSpaceAndTheSecondFetchesNothing) {
  drive->add_space({"sp1", "Documents", "docs"});
  drive->add_space({"sp2", "Direction", "direction", "team", "restricted", "forbidden"});
  const std::string big = large_content();
  struct Seeded {
    std::string path, content, key;
  };
  // Keys are the space's slug "docs" joined to the server path: nested folders, an empty file, the
  // large file, and accents and spaces in names.
  const std::vector<Seeded> files = {
      {"/a.txt", "alpha", "docs/a.txt"},
      {"/reports/2024/q1/summary.md", "# Q1\n", "docs/reports/2024/q1/summary.md"},
      {"/empty.txt", "", "docs/empty.txt"},
      {"/big/large.bin", big, "docs/big/large.bin"},
      {"/Été à Paris/notes de réunion.txt", "ordre du jour", "docs/Été à Paris/notes de réunion.txt"},
  };
  std::vector<std::string> ids;
  for (const auto& f : files) ids.push_back(seed("sp1", f.path, f.content));
  // A file stored in the deleted state must not be written locally.
  ASSERT_TRUE(drive->put_file({"sp1", "/gone.txt", "deleted", "", std::nullopt, 1, "deleted"}).ok());
  seed("sp2", "/secret.txt", "not for this device");

  pull();

  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].key);
    EXPECT_EQ(read_file(root / files[i].key), files[i].content);
    auto r = row(files[i].key);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->space_id, "sp1");
    EXPECT_EQ(r->file_id, ids[i]);
    EXPECT_EQ(r->sha256, core::sha256_hex(files[i].content));
    EXPECT_EQ(r->version, 1);
    EXPECT_EQ(r->size_bytes, static_cast<int64_t>(files[i].content.size()));
    EXPECT_EQ(r->sync_state, core::SyncState::Idle);
    EXPECT_EQ(r->pin_state, core::PinState::Unpinned);
  }
  EXPECT_FALSE(stdfs::exists(root / "docs/gone.txt"));
  EXPECT_FALSE(stdfs::exists(root / "direction"));
  // Every tree request names sp1; sp2 is never asked for.
  for (const auto& req : drive->requests(Route::Tree)) EXPECT_EQ(req.query, "space_id=sp1");

  // The default selection is the allowed spaces, kept in memory and in "config.json".
  EXPECT_EQ(fx.state().config.read().value().selected_space_ids, std::vector<std::string>{"sp1"});
  // Reloading from the data folder shows that the default selection was saved to disk as well as
  // kept in memory.
  auto saved = core::load_client_config(fx.dir / "data");
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved.value().selected_space_ids, std::vector<std::string>{"sp1"});

  EXPECT_EQ(cursor("sp1"), drive->last_event_id());
  sync::PullProgress p = progress();
  EXPECT_FALSE(p.running);
  EXPECT_EQ(p.phase, "done");
  EXPECT_EQ(p.total_files, 5u);
  EXPECT_EQ(p.processed_files, 5u);
  EXPECT_EQ(p.downloaded_files, 5u);
  EXPECT_EQ(p.skipped_files, 0u);
  EXPECT_EQ(p.failed_files, 0u);
  EXPECT_EQ(p.current_space, std::nullopt);
  EXPECT_EQ(p.current_file, std::nullopt);
  EXPECT_EQ(p.last_error, std::nullopt);
  EXPECT_EQ(p.last_event_id, drive->last_event_id());
  EXPECT_TRUE(p.finished_at.has_value());

  EXPECT_EQ(log_lines().front(), "Cycle de réception démarré");
  EXPECT_TRUE(logged("Cycle de réception terminé (done) : 5 téléchargé(s), 0 à jour, 0 échec(s)"));
  EXPECT_TRUE(logged("Téléchargé : docs/Été à Paris/notes de réunion.txt (v1)"));
  auto notes = notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].module, "drive");
  EXPECT_EQ(notes[0].title, "Norvane Drive : nouveaux fichiers reçus");
  EXPECT_EQ(notes[0].body, "5 fichier(s) synchronisé(s) depuis Azure.");
  EXPECT_TRUE(fx.state().last_sync_at.read().value().has_value());
  EXPECT_FALSE(fx.state().offline.read().value());

  // Second pull: one spaces list, one tree, one feed page; nothing downloaded, nothing notified.
  drive->clear_requests();
  // Keeping the inode shows that the second pull leaves the large file in place rather than
  // writing it again.
  const ino_t big_inode = inode_of(root / "docs/big/large.bin");
  pull();
  EXPECT_EQ(count(Route::Spaces), 1u);
  EXPECT_EQ(count(Route::Tree), 1u);
  EXPECT_EQ(count(Route::Changes), 1u);
  // Exactly the spaces list, the tree and one feed page: no download of any kind is requested.
  EXPECT_EQ(drive->requests().size(), 3u);
  EXPECT_EQ(inode_of(root / "docs/big/large.bin"), big_inode);
  p = progress();
  EXPECT_EQ(p.phase, "done");
  EXPECT_EQ(p.downloaded_files, 0u);
  EXPECT_EQ(p.skipped_files, 5u);
  EXPECT_TRUE(logged("Cycle de réception terminé (done) : 0 téléchargé(s), 5 à jour, 0 échec(s)"));
  // Still one notification: a pull that finds everything up to date adds none.
  EXPECT_EQ(notifications().size(), 1u);
}

// The command of the page starts a real pull on the runtime and answers before it ends.
TEST_F(PullTest, RunPullSyncRunsARealPull) {
  drive->add_space({"sp1", "Documents", "docs"});
  seed("sp1", "/hello.txt", "bonjour");

  // The command answers null at once; the loop then polls every 20 ms until the pull stops running
  // or 30 seconds pass.
  auto out = fx.call("run_pull_sync");
  ASSERT_TRUE(out.ok) << out.payload;
  EXPECT_EQ(out.payload, "null");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (progress().running && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sync::PullProgress p = progress();
  ASSERT_FALSE(p.running);
  EXPECT_EQ(p.phase, "done") << p.last_error.value_or("");
  EXPECT_EQ(read_file(root / "docs/hello.txt"), "bonjour");
}

}  // namespace
}  // namespace norvane::pull_test
