// Remote changes after a first pull: updates, moves (the local file is renamed, not fetched
// again), deletions (unchanged copies removed, edited ones kept as conflicts, evicted rows
// dropped), swaps, chains and rings of moves, and a move whose destination is taken.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvane/core/copy_proof.hpp"
#include "pull_fixture.hpp"

namespace norvane::pull_test {
namespace {

constexpr const char* kDeleteConflict =
    "Suppression distante reçue alors que la copie locale a été modifiée; fichier local conservé";

TEST_F(PullTest, RemoteUpdatesMovesAndDeletesReachTheDisk) {
  drive->add_space({"sp1", "Documents", "docs"});
  const std::string upd = seed("sp1", "/a.txt", "alpha");
  const std::string mov = drive->put_file({"sp1", "/old/b.txt", "bravo", "", std::string("fold-old"), 1}).value();
  const std::string gone_clean = seed("sp1", "/c.txt", "charlie");
  const std::string gone_edited = seed("sp1", "/d.txt", "delta");
  const std::string gone_evicted = seed("sp1", "/e.txt", "echo");
  const std::string gone_unhashed = seed("sp1", "/h.txt", "hotel");
  const std::string moved_missing = seed("sp1", "/f.txt", "foxtrot");
  const std::string moved_evicted = seed("sp1", "/g.txt", "golf");
  pull();
  ASSERT_EQ(progress().phase, "done");

  // Local state before the server changes: an edit, evictions, a copy deleted by hand, a row
  // whose digest was never known.
  write_file(root / "docs/d.txt", "delta, edited here");
  for (const char* key : {"docs/e.txt", "docs/g.txt"}) {
    auto c = db();
    ASSERT_TRUE(core::set_pin_state(c, key, core::PinState::Evicted).value());
    stdfs::remove(root / key);
  }
  stdfs::remove(root / "docs/f.txt");
  auto h = row("docs/h.txt").value();
  h.sha256.reset();
  put_row(h);
  const ino_t b_inode = inode_of(root / "docs/old/b.txt");

  update(upd, "alpha v2");
  // Moved into another folder: same content, same version, a new folder id.
  ASSERT_TRUE(drive->put_file({"sp1", "/new/place/b.txt", "bravo", mov, std::string("fold-new"), 1}).ok());
  for (const auto& id : {gone_clean, gone_edited, gone_evicted, gone_unhashed}) ASSERT_TRUE(drive->remove_file(id));
  ASSERT_TRUE(drive->move_file(moved_missing, "/elsewhere/f.txt"));
  ASSERT_TRUE(drive->move_file(moved_evicted, "/elsewhere/g.txt"));
  drive->clear_requests();
  pull();

  sync::PullProgress p = progress();
  EXPECT_EQ(p.phase, "done") << p.last_error.value_or("");
  EXPECT_EQ(p.failed_files, 0u);
  EXPECT_EQ(p.downloaded_files, 2u);  // the update, and the moved file whose copy was gone

  // Update.
  EXPECT_EQ(read_file(root / "docs/a.txt"), "alpha v2");
  EXPECT_EQ(row("docs/a.txt")->version, 2);

  // Move: the same file renamed, its row re-keyed with the node's folder id, the old folder kept.
  EXPECT_EQ(inode_of(root / "docs/new/place/b.txt"), b_inode);
  EXPECT_EQ(read_file(root / "docs/new/place/b.txt"), "bravo");
  EXPECT_FALSE(row("docs/old/b.txt").has_value());
  auto moved = row("docs/new/place/b.txt");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->file_id, mov);
  EXPECT_EQ(moved->folder_id, "fold-new");
  EXPECT_EQ(moved->sync_state, core::SyncState::Idle);
  EXPECT_TRUE(stdfs::is_directory(root / "docs/old"));
  std::vector<std::string> fetched;
  for (const auto& r : drive->requests(Route::DownloadUrl)) fetched.push_back(r.body);
  EXPECT_EQ(fetched,
            (std::vector<std::string>{R"({"file_id":")" + upd + R"("})", R"({"file_id":")" + moved_missing + R"("})"}));

  // Deletions.
  EXPECT_FALSE(stdfs::exists(root / "docs/c.txt"));
  EXPECT_FALSE(row("docs/c.txt").has_value());
  EXPECT_EQ(read_file(root / "docs/d.txt"), "delta, edited here");
  auto d = row("docs/d.txt");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->sync_state, core::SyncState::Conflict);
  EXPECT_EQ(d->last_error, kDeleteConflict);
  EXPECT_FALSE(row("docs/e.txt").has_value());
  EXPECT_EQ(read_file(root / "docs/h.txt"), "hotel");
  EXPECT_EQ(row("docs/h.txt")->sync_state, core::SyncState::Conflict);

  // A moved file whose copy was gone comes down at its new place; an evicted one stays a
  // placeholder there.
  EXPECT_EQ(read_file(root / "docs/elsewhere/f.txt"), "foxtrot");
  EXPECT_EQ(row("docs/elsewhere/f.txt")->sync_state, core::SyncState::Idle);
  EXPECT_FALSE(row("docs/f.txt").has_value());
  auto g = row("docs/elsewhere/g.txt");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->pin_state, core::PinState::Evicted);
  EXPECT_EQ(g->sync_state, core::SyncState::Idle);
  EXPECT_FALSE(stdfs::exists(root / "docs/elsewhere/g.txt"));

  // A conflict stays as it is in later pulls.
  pull();
  EXPECT_EQ(row("docs/d.txt")->sync_state, core::SyncState::Conflict);
  EXPECT_EQ(read_file(root / "docs/d.txt"), "delta, edited here");
}

struct MoveCase {
  const char* name;
  std::map<std::string, std::string> before;  // remote path -> content
  std::map<std::string, std::string> moves;   // old remote path -> new remote path
};

// Renames that wait on each other must all land, by renaming the local files (same inodes, no
// download), with no temporary name left behind.
TEST_F(PullTest, SwapsChainsAndRingsOfMovesAllLand) {
  const MoveCase cases[] = {
      {"swap", {{"/a.txt", "A"}, {"/b.txt", "B"}}, {{"/a.txt", "/b.txt"}, {"/b.txt", "/a.txt"}}},
      {"swap of identical files", {{"/a.txt", ""}, {"/b.txt", ""}}, {{"/a.txt", "/b.txt"}, {"/b.txt", "/a.txt"}}},
      {"chain", {{"/a.txt", "A"}, {"/b.txt", "B"}}, {{"/a.txt", "/b.txt"}, {"/b.txt", "/c.txt"}}},
      {"ring of three",
       {{"/a.txt", "A"}, {"/b.txt", "B"}, {"/c.txt", "C"}},
       {{"/a.txt", "/b.txt"}, {"/b.txt", "/c.txt"}, {"/c.txt", "/a.txt"}}},
      {"swap across folders",
       {{"/x/a.txt", "A"}, {"/y/a.txt", "B"}},
       {{"/x/a.txt", "/y/a.txt"}, {"/y/a.txt", "/x/a.txt"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string space = "s" + std::to_string(++n);
    const std::string slug = "space" + std::to_string(n);
    drive->add_space({space, c.name, slug});
    set_config([&](core::ClientConfig& cfg) { cfg.selected_space_ids = {space}; });
    std::map<std::string, std::string> id_of;  // remote path -> id
    for (const auto& [path, content] : c.before) id_of[path] = seed(space, path, content);
    pull();
    ASSERT_EQ(progress().phase, "done");

    std::map<std::string, ino_t> inode;  // id -> inode
    for (const auto& [path, id] : id_of) inode[id] = inode_of(root / (slug + path));
    for (const auto& [from, to] : c.moves) ASSERT_TRUE(drive->move_file(id_of[from], to));
    drive->clear_requests();
    pull();

    sync::PullProgress p = progress();
    EXPECT_EQ(p.phase, "done") << p.last_error.value_or("");
    EXPECT_EQ(count(Route::DownloadUrl), 0u);
    for (const auto& [from, to] : c.moves) {
      const std::string key = slug + to;
      auto r = row(key);
      ASSERT_TRUE(r.has_value()) << key;
      EXPECT_EQ(r->file_id, id_of[from]) << key;
      EXPECT_EQ(r->sync_state, core::SyncState::Idle) << key;
      EXPECT_EQ(read_file(root / key), c.before.at(from)) << key;
      EXPECT_EQ(inode_of(root / key), inode[id_of[from]]) << key;
    }
    for (const auto& entry : tree_of(root / slug)) EXPECT_EQ(entry.find(".nv-move"), std::string::npos) << entry;
  }
}

// A rename applied for the server moves the copy's change time. A copy the row proved unchanged
// just before keeps a stamp that proves it after (no hash for every file of a moved folder); a
// copy edited in place with its time put back is never taken for the synchronised one: it is not
// moved at all, but kept where it is, and the server's file comes down at its new name: the copy
// then stands against nothing and is the user's new file at its name.
TEST_F(PullTest, AMovedCopyKeepsAProvingStampOnlyWhenItWasUnchanged) {
  drive->add_space({"sp1", "Documents", "docs"});
  const std::string clean = seed("sp1", "/a.txt", "alpha");
  const std::string edited = seed("sp1", "/b.txt", "bravo");
  pull();
  auto stat_of = [](const stdfs::path& p) {
    auto s = core::read_file_stamp(p);
    EXPECT_TRUE(s.ok()) << p;
    return s.ok() ? s.value() : core::FileStamp{};
  };
  constexpr int64_t kOld = 1'600'000'000;
  for (const char* key : {"docs/a.txt", "docs/b.txt"}) {
    set_mtime(root / key, kOld);  // written long before the row was recorded
    auto r = row(key).value();
    core::record_stamp(r, stat_of(root / key));
    put_row(r);
  }
  write_file(root / "docs/b.txt", "BRAVO");
  set_mtime(root / "docs/b.txt", kOld);
  ASSERT_TRUE(drive->move_file(clean, "/moved/a.txt"));
  ASSERT_TRUE(drive->move_file(edited, "/moved/b.txt"));
  pull();

  auto a = row("docs/moved/a.txt"), b = row("docs/b.txt");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(core::stamp_proves_unchanged(*a, stat_of(root / "docs/moved/a.txt")));
  EXPECT_EQ(read_file(root / "docs/b.txt"), "BRAVO");
  // Kept aside while the server's file came down at its new place: the user's new file there.
  EXPECT_EQ(b->sync_state, core::SyncState::PendingUpload);
  EXPECT_EQ(b->file_id, std::nullopt);
  EXPECT_EQ(read_file(root / "docs/moved/b.txt"), "bravo");
}

// A destination taken by a file the index does not know fails that row alone; the space goes on
// with its other rows, the downloads and the feed, and the user's file is untouched.
TEST_F(PullTest, TakenMoveDestinationFailsThatRowOnly) {
  drive->add_space({"sp1", "Documents", "docs"});
  const std::string a = seed("sp1", "/a.txt", "alpha");
  const std::string b = seed("sp1", "/b.txt", "bravo");
  pull();
  write_file(root / "docs/taken.txt", "mine");
  ASSERT_TRUE(drive->move_file(a, "/taken.txt"));
  ASSERT_TRUE(drive->move_file(b, "/z/b.txt"));
  update(b, "bravo v2");
  pull();

  sync::PullProgress p = progress();
  EXPECT_EQ(p.phase, "error");
  EXPECT_GE(p.failed_files, 1u);
  const std::string taken = "destination locale déjà occupée : " + (root / "docs/taken.txt").string();
  EXPECT_TRUE(logged("Échec déplacement docs/a.txt : " + taken));
  EXPECT_EQ(read_file(root / "docs/taken.txt"), "mine");
  EXPECT_EQ(read_file(root / "docs/a.txt"), "alpha");
  EXPECT_EQ(row("docs/a.txt")->file_id, a);
  // The rest of the space went on.
  EXPECT_EQ(read_file(root / "docs/z/b.txt"), "bravo v2");
  EXPECT_EQ(cursor("sp1"), drive->last_event_id());
  // The space itself succeeded: no failure reaches the connectivity report.
  EXPECT_FALSE(fx.state().offline.read().value());
  EXPECT_TRUE(fx.state().last_sync_at.read().value().has_value());
  auto notes = notifications();
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.front().title, "Norvane Drive : réception à vérifier");
}

}  // namespace
}  // namespace norvane::pull_test
