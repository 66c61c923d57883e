// What the pull keeps aside ends as the user's own or as the server's, never as a third thing: no
// name of the pull's own stays on the disk, no two rows hold one server file, and a copy that is,
// by its identity, the server's file renamed the same way with an unsent edit goes up as that
// file's next version. Real pull and push cycles against the fake server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "norvane/core/fs.hpp"
#include "norvane/core/json.hpp"
#include "norvane/core/placements.hpp"
#include "norvane/core/sqlite.hpp"
#include "push_fixture.hpp"

namespace norvane::push_test {
namespace {

class KeptCopiesTest : public PushTest {
 protected:
  void SetUp() override {
    PushTest::SetUp();
    if (HasFatalFailure()) return;
    drive->add_space({"sp1", "Documents", "docs"});
  }

  // Every entry of the sync root whose name is one the pull gives a parked file.
  std::vector<std::string> parked_names() {
    std::vector<std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(root))
      if (e.path().filename().string().find(".nv-move") != std::string::npos)
        out.push_back(e.path().lexically_relative(root));
    return out;
  }

  bool on_disk(const std::string& content) {
    for (const auto& e : stdfs::recursive_directory_iterator(root))
      if (e.is_regular_file() && read_file(e.path()) == content) return true;
    return false;
  }
  bool on_server(const std::string& content) {
    for (const auto& f : drive->files("sp1")) {
      auto c = drive->content(f.id);
      if (f.status == "active" && c.ok() && c.value() == content) return true;
    }
    return false;
  }
  bool active(const std::string& id) {
    auto f = drive->file(id);
    return f && f->status == "active";
  }

  void round() {
    pull();
    push();
  }

  // Every row whose key is one the pull gives a parked file.
  std::vector<std::string> parked_rows() {
    std::vector<std::string> out;
    auto c = db();
    const std::vector<core::LocalFile> rows = core::page_local_files(c, -1, 0).value();
    for (const core::LocalFile& r : rows)
      if (r.local_path.find(".nv-move") != std::string::npos) out.push_back(r.local_path);
    return out;
  }
};

// a.txt (A) and b.txt (B) are synchronised; the user edits b.txt while another device swaps the
// two names. The edit stays a conflict at b.txt, B comes down at a.txt, and A, whose place is held
// by that conflict, stays on the server only: its parked copy held nothing the server lacks. Then
// each of the user's deletes does what he asked: B's copy deleted goes up as B's delete and stays
// deleted; the conflict deleted frees b.txt for A.
TEST_F(KeptCopiesTest, ASwapMetByAnEditLeavesNoParkedCopyAndNoServerFileTwice) {
  enum class Then { Nothing, DeleteTheServersB, DeleteTheConflict };
  struct Case {
    const char* name;
    Then then;
  };
  const Case cases[] = {{"the user does nothing more", Then::Nothing},
                        {"the user deletes B's copy", Then::DeleteTheServersB},
                        {"the user deletes his conflicting copy", Then::DeleteTheConflict}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(n++);
    const std::string a = "a" + tag + ".txt", b = "b" + tag + ".txt";
    const std::string a_content = "A" + tag + ", as synchronised", b_content = "B" + tag + ", as synchronised";
    const std::string edit = "B" + tag + ", edited here";
    const std::string id_a = seed("sp1", "/" + a, a_content);
    const std::string id_b = seed("sp1", "/" + b, b_content);
    pull();
    write_file(root / "docs" / b, edit);
    ASSERT_TRUE(drive->move_file(id_a, "/" + a + "~swap"));
    ASSERT_TRUE(drive->move_file(id_b, "/" + a));
    ASSERT_TRUE(drive->move_file(id_a, "/" + b));
    round();
    round();

    EXPECT_EQ(parked_names(), std::vector<std::string>{});
    EXPECT_EQ(ids_held_twice(), std::vector<std::string>{});
    EXPECT_EQ(read_file(root / "docs" / a), b_content);
    EXPECT_EQ(read_file(root / "docs" / b), edit);
    EXPECT_EQ(row("docs/" + a)->file_id, id_b);
    EXPECT_EQ(row("docs/" + b)->sync_state, core::SyncState::Conflict);
    EXPECT_EQ(drive->file(id_a)->path, "/" + b);
    EXPECT_EQ(drive->file(id_b)->path, "/" + a);
    EXPECT_EQ(drive->content(id_a).value(), a_content);
    EXPECT_EQ(drive->content(id_b).value(), b_content);

    if (c.then == Then::DeleteTheServersB) {
      stdfs::remove(root / "docs" / a);
      drive->clear_requests();
      push();
      EXPECT_EQ(drive->requests(Route::DeleteFile).size(), 1u);
      EXPECT_FALSE(active(id_b));
      round();
      round();
      EXPECT_FALSE(stdfs::exists(root / "docs" / a)) << "brought back";
      EXPECT_FALSE(row("docs/" + a).has_value());
    }
    if (c.then == Then::DeleteTheConflict) {
      stdfs::remove(root / "docs" / b);
      round();
      round();
      EXPECT_EQ(read_file(root / "docs" / b), a_content);
      auto r = row("docs/" + b);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->file_id, id_a);
      EXPECT_EQ(r->sync_state, core::SyncState::Idle);
      EXPECT_TRUE(active(id_b));
    }

    EXPECT_EQ(parked_names(), std::vector<std::string>{});
    EXPECT_EQ(ids_held_twice(), std::vector<std::string>{});
    EXPECT_TRUE(active(id_a));
    EXPECT_EQ(drive->content(id_a).value(), a_content);
    if (c.then != Then::DeleteTheConflict) {
      EXPECT_TRUE(on_disk(edit) || on_server(edit)) << "the edit is lost";
    }
    EXPECT_TRUE(on_disk(a_content) || on_server(a_content));
  }
}

// a.txt (A) is freed and b.txt (B) synchronised; another device swaps the two names, while the
// user edits b.txt or not, and the push or the pull runs first. The freed A has no copy to move:
// it takes b.txt as a placeholder when that place is free, and when the user's edit keeps it, A
// stays on the server only. No row stays under the pull's temporary name, and no pull fails for it.
TEST_F(KeptCopiesTest, AFreedFileMetByAServerSwapNeverStaysUnderTheTemporaryName) {
  struct Case {
    const char* name;
    bool edit_b;
    bool push_first;
  };
  const Case cases[] = {{"b.txt edited here, the pull first", true, false},
                        {"b.txt edited here, the push first", true, true},
                        {"b.txt unchanged", false, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(n++);
    const std::string a = "a" + tag + ".txt", b = "b" + tag + ".txt";
    const std::string a_content = "A" + tag + ", freed", b_content = "B" + tag + ", as synchronised";
    const std::string edit = "B" + tag + ", edited here";
    const std::string id_a = seed("sp1", "/" + a, a_content);
    const std::string id_b = seed("sp1", "/" + b, b_content);
    pull();
    free_copy("docs/" + a);
    ASSERT_FALSE(stdfs::exists(root / "docs" / a));
    if (c.edit_b) write_file(root / "docs" / b, edit);
    ASSERT_TRUE(drive->move_file(id_a, "/" + a + "~swap"));
    ASSERT_TRUE(drive->move_file(id_b, "/" + a));
    ASSERT_TRUE(drive->move_file(id_a, "/" + b));
    drive->clear_requests();
    if (c.push_first) push();
    for (int i = 0; i < 3; ++i) {
      const sync::PullProgress p = pull_record();
      EXPECT_EQ(p.last_error.value_or("").find("destination locale déjà occupée"), std::string::npos)
          << p.last_error.value_or("");
      push();
    }
    const sync::PullProgress last = pull_record();
    EXPECT_EQ(last.phase, "done") << last.last_error.value_or("");

    EXPECT_EQ(parked_rows(), std::vector<std::string>{});
    EXPECT_EQ(parked_names(), std::vector<std::string>{});
    EXPECT_EQ(ids_held_twice(), std::vector<std::string>{});
    EXPECT_TRUE(drive->requests(Route::DeleteFile).empty());
    EXPECT_EQ(drive->file(id_a)->path, "/" + b);
    EXPECT_EQ(drive->file(id_b)->path, "/" + a);
    EXPECT_EQ(drive->content(id_a).value(), a_content);
    EXPECT_EQ(drive->content(id_b).value(), b_content);
    EXPECT_EQ(read_file(root / "docs" / a), b_content);
    EXPECT_EQ(row("docs/" + a)->file_id, id_b);
    if (c.edit_b) {
      EXPECT_EQ(read_file(root / "docs" / b), edit);
      EXPECT_EQ(row("docs/" + b)->sync_state, core::SyncState::Conflict);
    } else {
      EXPECT_FALSE(stdfs::exists(root / "docs" / b));
      auto placeholder = row("docs/" + b);
      ASSERT_TRUE(placeholder);
      EXPECT_EQ(placeholder->file_id, id_a);
      EXPECT_EQ(placeholder->pin_state, core::PinState::Evicted);
    }
  }
}

// x.txt (X) and y.txt (Y) are synchronised; the user edits y.txt while another device swaps the
// two names, and the pull that meets it is stopped (the program killed) right after one of its
// renames: the parking of x.txt's copy under the pull's temporary name, or the download that puts
// Y in place at x.txt, each before the row that follows it is written. Whether the pull or the
// push comes first after the restart, no name of the pull's own stays, nothing goes up under such
// a name, no server file is held by two rows, and the user's later delete of x.txt holds.
TEST_F(KeptCopiesTest, APullStoppedRightAfterARenameOfASwapLeavesNothingHalfDone) {
  enum class Stop { AfterParking, AfterDownload };
  struct Case {
    const char* name;
    Stop stop;
    bool push_first;
  };
  const Case cases[] = {{"stopped after parking x.txt, the pull first", Stop::AfterParking, false},
                        {"stopped after parking x.txt, the push first", Stop::AfterParking, true},
                        {"stopped after putting Y at x.txt, the pull first", Stop::AfterDownload, false},
                        {"stopped after putting Y at x.txt, the push first", Stop::AfterDownload, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(n++);
    const std::string x = "x" + tag + ".txt", y = "y" + tag + ".txt";
    const std::string x_content = "X" + tag + ", as synchronised", y_content = "Y" + tag + ", as synchronised";
    const std::string edit = "Y" + tag + ", edited here";
    const std::string id_x = seed("sp1", "/" + x, x_content);
    const std::string id_y = seed("sp1", "/" + y, y_content);
    pull_any();  // the cases before leave conflicts to show
    write_file(root / "docs" / y, edit);
    ASSERT_TRUE(drive->move_file(id_x, "/" + x + "~swap"));
    ASSERT_TRUE(drive->move_file(id_y, "/" + x));
    ASSERT_TRUE(drive->move_file(id_x, "/" + y));

    // The stop: the row's write fails, and so does putting the parked copy back.
    const std::string stopped_key = "docs/" + x + (c.stop == Stop::AfterParking ? ".nv-move" : "");
    {
      auto d = db();
      ASSERT_TRUE(d.exec("CREATE TRIGGER stopped BEFORE INSERT ON local_files WHEN NEW.local_path = '" + stopped_key +
                         "' BEGIN SELECT RAISE(ABORT, 'stopped'); END")
                      .ok());
    }
    {
      const stdfs::path back = root / "docs" / x;
      core::fs::ScopedFsFaults faults([&](core::fs::FsOp op, const stdfs::path& p) {
        return c.stop == Stop::AfterParking && op == core::fs::FsOp::Rename && p == back ? EIO : 0;
      });
      pull_any();
    }
    {
      auto d = db();
      ASSERT_TRUE(d.exec("DROP TRIGGER stopped").ok());
    }
    if (c.stop == Stop::AfterParking) {
      ASSERT_EQ(read_file(root / "docs" / (x + ".nv-move")), x_content);
      ASSERT_FALSE(stdfs::exists(root / "docs" / x));
      ASSERT_EQ(row("docs/" + x)->file_id, id_x);
    } else {
      ASSERT_EQ(read_file(root / "docs" / x), y_content);
      ASSERT_FALSE(row("docs/" + x).has_value());
      auto d = db();
      ASSERT_TRUE(core::get_placement(d, "docs/" + x).value().has_value());
    }

    drive->clear_requests();
    if (c.push_first) push();
    for (int i = 0; i < 3; ++i) {
      pull_any();
      push();
    }
    pull_any();

    EXPECT_EQ(parked_names(), std::vector<std::string>{});
    EXPECT_EQ(parked_rows(), std::vector<std::string>{});
    EXPECT_EQ(ids_held_twice(), std::vector<std::string>{});
    for (const auto& r : drive->requests())
      EXPECT_EQ(r.body.find(".nv-move"), std::string::npos) << r.path << " " << r.body;
    EXPECT_TRUE(drive->requests(Route::DeleteFile).empty());
    EXPECT_EQ(drive->file(id_x)->path, "/" + y);
    EXPECT_EQ(drive->file(id_y)->path, "/" + x);
    EXPECT_EQ(drive->content(id_x).value(), x_content);
    EXPECT_EQ(drive->content(id_y).value(), y_content);
    EXPECT_EQ(read_file(root / "docs" / x), y_content);
    ASSERT_TRUE(row("docs/" + x).has_value());
    EXPECT_EQ(row("docs/" + x)->file_id, id_y);
    EXPECT_EQ(row("docs/" + x)->sync_state, core::SyncState::Idle);
    EXPECT_EQ(read_file(root / "docs" / y), edit);

    // The user deletes x.txt: Y's delete goes up and x.txt stays deleted.
    stdfs::remove(root / "docs" / x);
    rounds(2);
    EXPECT_FALSE(active(id_y));
    EXPECT_FALSE(stdfs::exists(root / "docs" / x)) << "brought back";
    EXPECT_FALSE(row("docs/" + x).has_value());
    EXPECT_TRUE(active(id_x));
    EXPECT_TRUE(on_disk(edit) || on_server(edit)) << "the edit is lost";
  }
}

// The synchronised f.txt (F) is renamed g.txt and edited while another device creates G at
// /g.txt: the move is refused, the upload of the edit is kept aside as a conflict, and the pull
// brings F back at f.txt. The copy at g.txt then no longer stands for F: one row holds F, and the
// edit stays on the disk.
TEST_F(KeptCopiesTest, ACopyKeptAsideAfterARefusedMoveGivesUpTheServerFileBroughtBack) {
  const std::string f = seed("sp1", "/f.txt", "F, as synchronised");
  pull();
  drive->clear_requests();
  stdfs::rename(root / "docs/f.txt", root / "docs/g.txt");
  write_file(root / "docs/g.txt", "F, edited here");
  const std::string g = seed("sp1", "/g.txt", "G, another device's file");
  push();
  ASSERT_EQ(drive->requests(Route::MoveFile).size(), 1u);
  pull_record();
  push();
  pull_record();

  EXPECT_EQ(ids_held_twice(), std::vector<std::string>{});
  EXPECT_EQ(read_file(root / "docs/f.txt"), "F, as synchronised");
  ASSERT_TRUE(row("docs/f.txt") && row("docs/g.txt"));
  EXPECT_EQ(row("docs/f.txt")->file_id, f);
  EXPECT_EQ(read_file(root / "docs/g.txt"), "F, edited here");
  EXPECT_EQ(row("docs/g.txt")->sync_state, core::SyncState::Conflict);
  EXPECT_TRUE(active(f));
  EXPECT_TRUE(active(g));
  EXPECT_EQ(drive->content(g).value(), "G, another device's file");

  // The user deletes the copy brought back: F's delete goes up, and F stays deleted here.
  stdfs::remove(root / "docs/f.txt");
  push();
  pull_record();
  push();
  pull_record();
  EXPECT_FALSE(active(f));
  EXPECT_FALSE(stdfs::exists(root / "docs/f.txt"));
  EXPECT_EQ(read_file(root / "docs/g.txt"), "F, edited here");
  EXPECT_EQ(ids_held_twice(), std::vector<std::string>{});
}

// a.txt (F) is synchronised; the user renames it b.txt and edits it in place (the same file by
// its device, inode and birth time) while another device renames F to /b.txt. The pull takes the
// copy for F at its new place with the edit unsent, and the push sends the edit as F's next
// version: nothing is deleted, nothing is left at the old name. Control: the same rename without
// an edit.
TEST_F(KeptCopiesTest, TheSameRenameHereAndThereWithAnEditGoesUpAsTheNextVersion) {
  struct Case {
    const char* name;
    bool edited;
  };
  int n = 0;
  for (const Case& c : {Case{"edited in place", true}, Case{"not edited", false}}) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(n++);
    const std::string a = "a" + tag + ".txt", b = "b" + tag + ".txt";
    const std::string original = "F" + tag + ", as synchronised", edit = "F" + tag + ", edited here";
    const std::string id = seed("sp1", "/" + a, original);
    pull();
    stdfs::rename(root / "docs" / a, root / "docs" / b);
    if (c.edited) write_file(root / "docs" / b, edit);
    ASSERT_TRUE(drive->move_file(id, "/" + b));
    const size_t from = log_size();
    drive->clear_requests();
    pull();
    push();
    pull();

    const std::string expected = c.edited ? edit : original;
    const std::vector<LogLine> lines = log(from);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        LogLine{app::SyncLogLevel::Info, "pull",
                                "Copie locale déjà déplacée reprise : docs/" + a + " → docs/" + b}),
              lines.end());
    EXPECT_EQ(drive->requests(Route::DeleteFile).size(), 0u);
    ASSERT_TRUE(active(id));
    EXPECT_EQ(drive->file(id)->path, "/" + b);
    EXPECT_EQ(drive->file(id)->version, c.edited ? 2 : 1);
    EXPECT_EQ(drive->content(id).value(), expected);
    EXPECT_FALSE(drive->file_at("sp1", "/" + a).has_value());
    EXPECT_FALSE(stdfs::exists(root / "docs" / a));
    EXPECT_EQ(read_file(root / "docs" / b), expected);
    auto r = row("docs/" + b);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->file_id, id);
    EXPECT_EQ(r->version, c.edited ? 2 : 1);
    EXPECT_EQ(r->sync_state, core::SyncState::Idle);
    EXPECT_FALSE(row("docs/" + a).has_value());
    EXPECT_EQ(ids_held_twice(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace norvane::push_test
