// Push cycles end to end: a local edit, a new file with a rename and a delete, a conflict, scan
// problems, spaces that cannot be scanned, failures before any space, the default selection and
// a queue longer than one run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

#include "norvane/core/client_config.hpp"
#include "norvane/core/hashing.hpp"
#include "push_fixture.hpp"

namespace norvane::push_test {
namespace {

using app::SyncLogLevel;

constexpr const char* kStarted = "Cycle d'envoi démarré";

std::string summary(const std::string& phase, int uploaded, int noop, int conflicts, int failed, int rescheduled,
                    int pending) {
  return "Cycle d'envoi terminé (" + phase + ") : " + std::to_string(uploaded) + " envoyé(s), " + std::to_string(noop) +
         " déjà connu(s), " + std::to_string(conflicts) + " conflit(s), " + std::to_string(failed) + " échec(s), " +
         std::to_string(rescheduled) + " replanifié(s), " + std::to_string(pending) + " en attente";
}

TEST_F(PushTest, LocalEditIsSentOnItsBaseThenNothingIsLeftToSend) {
  drive->add_space({"sp1", "Documents", "docs"});
  const std::string id = seed("sp1", "/a.txt", "version one");
  pull();
  write_file(root / "docs/a.txt", "version two, a little longer");
  drive->clear_requests();
  const size_t from = log_size();
  const size_t notes = notifications().size();

  push();

  sync::PushProgress p = progress();
  EXPECT_FALSE(p.running);
  EXPECT_EQ(p.phase, "done");
  EXPECT_EQ(p.scanned_files, 1u);
  EXPECT_EQ(p.queued_files, 1u);
  EXPECT_EQ(p.uploaded_files, 1u);
  EXPECT_EQ(p.noop_files + p.conflict_files + p.failed_files + p.rescheduled_files, 0u);
  EXPECT_EQ(p.pending_ops, 0);
  EXPECT_EQ(p.last_error, std::nullopt);
  EXPECT_TRUE(p.finished_at.has_value());

  // The server holds the new content as the next version of the same file, in azurite.
  auto f = drive->file(id);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->version, 2);
  EXPECT_EQ(remote_content("sp1", "/a.txt"), "version two, a little longer");
  auto intents = drive->requests(Route::UploadIntent);
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_NE(intents[0].body.find("\"base_file_id\":\"" + id + "\",\"base_version\":1"), std::string::npos)
      << intents[0].body;
  // The base URL's trailing '/' is not doubled into the path.
  auto spaces = drive->requests(Route::Spaces);
  ASSERT_EQ(spaces.size(), 1u);
  EXPECT_EQ(spaces[0].path, "/api/drive/spaces");
  EXPECT_EQ(spaces[0].header("authorization"), "Bearer " + token);

  auto r = row("docs/a.txt");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->sync_state, core::SyncState::Idle);
  EXPECT_EQ(r->version, 2);
  EXPECT_EQ(r->sha256, core::sha256_hex("version two, a little longer"));

  EXPECT_EQ(log(from), (std::vector<LogLine>{{SyncLogLevel::Info, "push", kStarted},
                                             {SyncLogLevel::Info, "push", summary("done", 1, 0, 0, 0, 0, 0)}}));
  auto n = notifications();
  ASSERT_EQ(n.size(), notes + 1);
  EXPECT_EQ(n[0].module, "drive");
  EXPECT_EQ(n[0].title, "Norvane Drive : fichiers envoyés");
  EXPECT_EQ(n[0].body, "1 fichier(s) envoyé(s) vers Azure.");
  EXPECT_TRUE(last_sync_at().has_value());

  // Nothing changed since: every count but the scanned one stays 0, no error, no notification.
  const size_t from2 = log_size();
  push();
  p = progress();
  EXPECT_EQ(p.phase, "done");
  EXPECT_EQ(p.scanned_files, 1u);
  EXPECT_EQ(p.queued_files + p.uploaded_files + p.noop_files + p.conflict_files + p.failed_files + p.rescheduled_files,
            0u);
  EXPECT_EQ(p.last_error, std::nullopt);
  EXPECT_EQ(log(from2), (std::vector<LogLine>{{SyncLogLevel::Info, "push", kStarted},
                                              {SyncLogLevel::Info, "push", summary("done", 0, 0, 0, 0, 0, 0)}}));
  EXPECT_EQ(notifications().size(), notes + 1);
}

TEST_F(PushTest, NewFileRenameAndDeleteGoOutInOnePush) {
  drive->add_space({"sp1", "Documents", "docs"});
  const std::string a = seed("sp1", "/a.txt", "alpha");
  const std::string b = seed("sp1", "/b.txt", "bravo");
  const std::string c = seed("sp1", "/c.txt", "charlie");
  pull();
  write_file(root / "docs/new.txt", "nouveau");
  stdfs::create_directories(root / "docs/sub");
  stdfs::rename(root / "docs/b.txt", root / "docs/sub/b2.txt");
  stdfs::remove(root / "docs/c.txt");
  drive->clear_requests();

  push();

  sync::PushProgress p = progress();
  EXPECT_EQ(p.phase, "done");
  EXPECT_EQ(p.queued_files, 3u);
  EXPECT_EQ(p.uploaded_files, 1u);
  EXPECT_EQ(p.pending_ops, 0);
  EXPECT_EQ(p.last_error, std::nullopt);

  EXPECT_EQ(remote_content("sp1", "/new.txt"), "nouveau");
  auto moved = drive->file(b);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->path, "/sub/b2.txt");
  EXPECT_EQ(remote_content("sp1", "/sub/b2.txt"), "bravo");
  EXPECT_FALSE(drive->file(c).has_value());
  EXPECT_EQ(drive->file(a)->version, 1);
  EXPECT_EQ(drive->requests(Route::UploadIntent).size(), 1u);
  EXPECT_EQ(drive->requests(Route::MoveFile).size(), 1u);
  EXPECT_EQ(drive->requests(Route::DeleteFile).size(), 1u);

  EXPECT_EQ(row("docs/sub/b2.txt").value_or(core::LocalFile{}).file_id, b);
  EXPECT_FALSE(row("docs/b.txt").has_value());
  EXPECT_TRUE(row("docs/new.txt").has_value());
  auto c_row = row("docs/c.txt");
  EXPECT_TRUE(!c_row.has_value() || c_row->sync_state != core::SyncState::Idle || !stdfs::exists(root / "docs/c.txt"));
}

// A conflict is no failure of the cycle: the phase says "error" and the user is told, but the
// server was reached, so the connectivity report hears of a success.
TEST_F(PushTest, ConflictEndsInErrorYetCountsAsReachingTheServer) {
  drive->add_space({"sp1", "Documents", "docs"});
  const std::string id = seed("sp1", "/a.txt", "one");
  pull();
  ASSERT_TRUE(drive->put_file({"sp1", "/a.txt", "server two", id, std::nullopt, 2}).ok());
  write_file(root / "docs/a.txt", "my local edit");
  ASSERT_TRUE(fx.state().last_sync_at.with([](std::optional<uint64_t>& t) { t.reset(); }).ok());
  ASSERT_TRUE(fx.state().offline.with([](bool& o) { o = true; }).ok());
  const size_t from = log_size();

  push();

  const std::string line = "[conflit] docs/a.txt : Le fichier distant a changé (version 2)";
  sync::PushProgress p = progress();
  EXPECT_EQ(p.phase, "error");
  EXPECT_EQ(p.conflict_files, 1u);
  EXPECT_EQ(p.uploaded_files, 0u);
  EXPECT_EQ(p.last_error, line);
  EXPECT_EQ(
      log(from),
      (std::vector<LogLine>{
          {SyncLogLevel::Info, "push", kStarted},
          {SyncLogLevel::Error, "push", line},
          {SyncLogLevel::Warn, "push", "1 conflit(s) détecté(s) — fichiers marqués « conflict », aucun écrasement"},
          {SyncLogLevel::Info, "push", summary("error", 0, 0, 1, 0, 0, 0)},
          {SyncLogLevel::Error, "push", line},
          {SyncLogLevel::Info, "push", "API Drive de nouveau joignable — reprise"},
      }));
  auto n = notifications();
  ASSERT_GE(n.size(), 2u);
  EXPECT_EQ(n[1].title, "Norvane Drive : envoi à vérifier");
  EXPECT_EQ(n[1].body, "0 fichier(s) envoyé(s), 1 conflit(s), 0 échec(s), 0 en attente.");
  EXPECT_EQ(n[0].title, "Norvane Drive de nouveau en ligne");
  EXPECT_TRUE(last_sync_at().has_value());
  EXPECT_FALSE(offline());

  // Nothing was overwritten on either side.
  EXPECT_EQ(read_file(root / "docs/a.txt"), "my local edit");
  EXPECT_EQ(remote_content("sp1", "/a.txt"), "server two");
  EXPECT_EQ(row("docs/a.txt").value().sync_state, core::SyncState::Conflict);
}

TEST_F(PushTest, ScanProblemsAloneKeepThePhaseDone) {
  drive->add_space({"sp1", "Documents", "docs"});
  write_file(root / "docs/new.txt", "nouveau");
  write_file(root / "docs" / std::string("bad\xff.txt"), "latin-1 name");
  const size_t from = log_size();

  push();

  sync::PushProgress p = progress();
  EXPECT_EQ(p.phase, "done");
  EXPECT_EQ(p.uploaded_files, 1u);
  ASSERT_TRUE(p.last_error.has_value());
  EXPECT_NE(p.last_error->find("non valide en UTF-8"), std::string::npos) << *p.last_error;
  EXPECT_EQ(log(from), (std::vector<LogLine>{
                           {SyncLogLevel::Info, "push", kStarted},
                           {SyncLogLevel::Warn, "push", "scan : " + *p.last_error},
                           {SyncLogLevel::Info, "push", summary("done", 1, 0, 0, 0, 0, 0)},
                           {SyncLogLevel::Error, "push", *p.last_error},
                       }));
  EXPECT_EQ(notifications().at(0).title, "Norvane Drive : fichiers envoyés");
  EXPECT_EQ(remote_content("sp1", "/new.txt"), "nouveau");
  EXPECT_TRUE(last_sync_at().has_value());
}

// A space that cannot be scanned at all was not pushed: the other spaces still go out, but the
// cycle ends in "error", the user is told, and the cycle does not count as a successful one.
TEST_F(PushTest, SpaceThatCannotBeScannedMakesThePushFail) {
  const stdfs::path outside = fx.dir / "outside";
  stdfs::create_directories(outside);
  // A blank slug falls back to an id that would climb out of the sync root; another space's folder
  // is a link to elsewhere. Neither is scanned; the ordinary space is.
  drive->add_space({"../evil", "Evil", "  "});
  drive->add_space({"spL", "Linked", "linked"});
  drive->add_space({"sp1", "Documents", "docs"});
  stdfs::create_directory_symlink(outside, root / "linked");
  write_file(outside / "lure.txt", "must not be sent");
  write_file(root / "docs/new.txt", "nouveau");
  ASSERT_TRUE(fx.state().last_sync_at.with([](std::optional<uint64_t>& t) { t.reset(); }).ok());
  const size_t from = log_size();

  push();

  sync::PushProgress p = progress();
  EXPECT_EQ(p.phase, "error");
  EXPECT_EQ(p.uploaded_files, 1u);
  EXPECT_EQ(p.failed_files, 0u);
  EXPECT_EQ(remote_content("sp1", "/new.txt"), "nouveau");
  EXPECT_TRUE(drive->files("spL").empty());
  EXPECT_TRUE(drive->files("../evil").empty());
  EXPECT_FALSE(stdfs::exists(fx.dir / "evil"));

  auto lines = log(from);
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].message, kStarted);
  EXPECT_EQ(lines[1].level, SyncLogLevel::Warn);
  EXPECT_EQ(lines[1].message.rfind("scan : [  ] scan impossible : configuration invalide: ", 0), 0u)
      << lines[1].message;
  EXPECT_EQ(lines[2].level, SyncLogLevel::Warn);
  EXPECT_EQ(lines[2].message.rfind("scan : [linked] scan impossible : erreur E/S: ", 0), 0u) << lines[2].message;
  EXPECT_EQ(lines[3].message, summary("error", 1, 0, 0, 0, 0, 0));
  EXPECT_EQ(lines[4], (LogLine{SyncLogLevel::Error, "push", lines[2].message.substr(7)}));
  EXPECT_EQ(p.last_error, lines[2].message.substr(7));

  auto n = notifications();
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(n[0].title, "Norvane Drive : envoi à vérifier");
  EXPECT_EQ(n[0].body, "1 fichier(s) envoyé(s), 0 conflit(s), 0 échec(s), 0 en attente.");
  // Not a successful cycle, though not a network failure either.
  EXPECT_FALSE(last_sync_at().has_value());
  EXPECT_FALSE(offline());
}

// The space folders are out of reach (moved away, a disk not mounted): every scan fails, and the
// queue is not run at all, so nothing queued earlier is sent, settled or counted as an attempt
// while the files cannot be seen.
TEST_F(PushTest, PushWhoseScansAllFailedLeavesTheQueueAlone) {
  drive->add_space({"sp1", "Documents", "docs"});
  const std::string kept = seed("sp1", "/kept.txt", "kept");
  seed("sp1", "/edited.txt", "v1");
  pull();
  {
    auto c = db();
    ASSERT_TRUE(core::enqueue_op(c, "delete", "docs/kept.txt", std::nullopt,
                                 R"({"file_id":")" + kept + R"(","space_id":"sp1"})")
                    .ok());
    ASSERT_TRUE(core::enqueue_op(c, "upload", "docs/edited.txt", "/edited.txt", R"({"space_id":"sp1"})").ok());
  }
  stdfs::rename(root / "docs", root / "docs-moved");
  drive->clear_requests();

  push();
  sync::PushProgress p = progress();
  EXPECT_EQ(p.phase, "error");
  EXPECT_EQ(p.pending_ops, 2);
  EXPECT_EQ(p.rescheduled_files + p.failed_files + p.uploaded_files, 0u);
  ASSERT_TRUE(p.last_error);
  EXPECT_NE(p.last_error->find("dossier d'espace introuvable"), std::string::npos) << *p.last_error;
  auto sent = drive->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].route, Route::Spaces);
  EXPECT_EQ(remote_content("sp1", "/kept.txt"), "kept");
  auto c = db();
  auto due = core::next_due_op(c, std::numeric_limits<int64_t>::max());
  ASSERT_TRUE(due.ok() && due.value());
  EXPECT_EQ(due.value()->retry_count, 0);
}

// Spaces that would share a folder (one slug, or one folder inside the other's) are not scanned,
// so nothing of one is uploaded into the other; the other spaces go out.
TEST_F(PushTest, SpacesThatWouldShareAFolderAreNotPushed) {
  drive->add_space({"spO", "Dehors", "dehors"});
  drive->add_space({"spI", "Dedans", "dehors/dedans"});
  drive->add_space({"sp1", "Documents", "docs"});
  write_file(root / "dehors/dedans/inner.txt", "inner");
  write_file(root / "dehors/outer.txt", "outer");
  write_file(root / "docs/new.txt", "nouveau");

  push();
  sync::PushProgress p = progress();
  EXPECT_EQ(p.phase, "error");
  EXPECT_EQ(p.uploaded_files, 1u);
  EXPECT_EQ(remote_content("sp1", "/new.txt"), "nouveau");
  EXPECT_TRUE(drive->files("spO").empty());
  EXPECT_TRUE(drive->files("spI").empty());
  EXPECT_FALSE(row("dehors/outer.txt").has_value());
  EXPECT_FALSE(row("dehors/dedans/inner.txt").has_value());
  const std::vector<LogLine> lines = log();
  for (const std::string text :
       {"scan : [dehors] dossier local « dehors » identique ou imbriqué avec celui de l'espace « dehors/dedans » : "
        "espace non synchronisé",
        "scan : [dehors/dedans] dossier local « dehors/dedans » identique ou imbriqué avec celui de l'espace « "
        "dehors » : espace non synchronisé"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), LogLine{SyncLogLevel::Warn, "push", text}), lines.end()) << text;
}

// Failures that end the cycle before any space is scanned: the record, the log, the notification
// and the connectivity report, each case from a fresh start.
TEST_F(PushTest, CycleFailsBeforeAnySpace) {
  drive->add_space({"spF", "Fermé", "ferme", "team", "internal", "forbidden"});
  const stdfs::path missing = fx.dir / "nowhere";
  const std::string url = drive->base_url() + "/api/drive/spaces";
  fake::Fault unauthorized{Route::Spaces};
  unauthorized.status = 401;
  fake::Fault unavailable{Route::Spaces};
  unavailable.status = 503;
  fake::Fault not_a_list{Route::Spaces};
  not_a_list.status = 200;
  not_a_list.body = R"({"spaces":[]})";
  fake::Fault dropped{Route::Spaces};
  dropped.drop_connection = true;
  struct Case {
    const char* name;
    bool token;
    std::optional<stdfs::path> sync_root;
    std::optional<fake::Fault> fault;
    std::string text;  // a prefix when `prefix_only`
    bool prefix_only;
    size_t requests;
    bool offline;
  };
  const Case cases[] = {
      {"no token, tested before the sync root",
       false,
       std::nullopt,
       {},
       "Session expirée : reconnectez-vous",
       false,
       0,
       false},
      {"no sync root", true, std::nullopt, {}, "Dossier local non défini : choisissez un dossier", false, 0, false},
      {"sync root missing", true, missing, {}, "Le dossier local n'existe pas : " + missing.string(), false, 0, false},
      {"spaces refused with 401", true, root, unauthorized,
       "Chargement des espaces refusé : HTTP status client error (401 Unauthorized) for url (" + url + ")", false, 1,
       false},
      {"spaces refused with 503", true, root, unavailable,
       "Chargement des espaces refusé : HTTP status server error (503 Service Unavailable) for url (" + url + ")",
       false, 1, true},
      {"spaces answer not a list", true, root, not_a_list, "Réponse espaces invalide : error decoding response body",
       false, 1, false},
      {"spaces not answered", true, root, dropped,
       "Chargement des espaces impossible : error sending request for url (" + url + ")", true, 1, true},
      {"no allowed space to push", true, root, {}, "Aucun espace synchronisable parmi la sélection", false, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_token(c.token ? std::optional<std::string>(token) : std::nullopt);
    set_config([&](core::ClientConfig& cfg) { cfg.sync_root = c.sync_root; });
    ASSERT_TRUE(fx.state().offline.with([](bool& o) { o = false; }).ok());
    drive->clear_requests();
    drive->clear_faults();
    if (c.fault) drive->add_fault(*c.fault);
    const size_t from = log_size();
    const size_t notes = notifications().size();

    push();

    sync::PushProgress p = progress();
    EXPECT_FALSE(p.running);
    EXPECT_EQ(p.phase, "error");
    ASSERT_TRUE(p.last_error.has_value());
    if (c.prefix_only)
      EXPECT_EQ(p.last_error->rfind(c.text, 0), 0u) << *p.last_error;
    else
      EXPECT_EQ(*p.last_error, c.text);
    EXPECT_TRUE(p.finished_at.has_value());
    EXPECT_EQ(drive->requests().size(), c.requests);

    auto lines = log(from);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], (LogLine{SyncLogLevel::Info, "push", kStarted}));
    EXPECT_EQ(lines[1], (LogLine{SyncLogLevel::Info, "push", summary("error", 0, 0, 0, 0, 0, 0)}));
    EXPECT_EQ(lines[2], (LogLine{SyncLogLevel::Error, "push", *p.last_error}));
    EXPECT_EQ(lines.size(), c.offline ? 4u : 3u);
    EXPECT_EQ(offline(), c.offline);

    auto n = notifications();
    ASSERT_GE(n.size(), notes + 1);
    const auto& check = n[n.size() - notes - 1];  // the cycle's own, below a connectivity one
    EXPECT_EQ(check.title, "Norvane Drive : envoi à vérifier");
    EXPECT_EQ(check.body, "0 fichier(s) envoyé(s), 0 conflit(s), 0 échec(s), 0 en attente.");
    EXPECT_FALSE(last_sync_at().has_value());
  }
  // Never a selection saved by a cycle that found nothing to push.
  EXPECT_TRUE(fx.state().config.read().value().selected_space_ids.empty());
  EXPECT_FALSE(stdfs::exists(fx.dir / "data" / "config.json"));
}

TEST_F(PushTest, EmptySelectionTakesAndSavesTheAllowedSpaces) {
  drive->add_space({"spA", "Alpha", "alpha"});
  drive->add_space({"spB", "Bravo", ""});
  drive->add_space({"spC", "Charlie", "charlie", "team", "restricted", "forbidden"});
  write_file(root / "charlie/never.txt", "not this space");

  push();

  EXPECT_EQ(progress().phase, "done");
  const std::vector<std::string> allowed = {"spA", "spB"};
  EXPECT_EQ(fx.state().config.read().value().selected_space_ids, allowed);
  auto saved = core::load_client_config(fx.dir / "data");
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_EQ(saved.value().selected_space_ids, allowed);
  // Each chosen space's folder was scanned (and so made); a blank slug gives the id's folder.
  EXPECT_TRUE(stdfs::is_directory(root / "alpha"));
  EXPECT_TRUE(stdfs::is_directory(root / "spB"));
  EXPECT_TRUE(drive->files("spC").empty());
  EXPECT_EQ(progress().scanned_files, 0u);

  // A selection naming only spaces no longer allowed fails and is left as it is.
  set_config([](core::ClientConfig& c) { c.selected_space_ids = {"spC", "gone"}; });
  push();
  EXPECT_EQ(progress().last_error, "Aucun espace synchronisable parmi la sélection");
  EXPECT_EQ(fx.state().config.read().value().selected_space_ids, (std::vector<std::string>{"spC", "gone"}));
}

// A progress record whose lock was poisoned by a failed holder never stops the push: the files
// still go out, the end logs the bare summary, raises no notification and still reports success.
TEST_F(PushTest, PoisonedProgressRecordDoesNotStopThePush) {
  drive->add_space({"sp1", "Documents", "docs"});
  write_file(root / "docs/new.txt", "nouveau");
  fx.state().push_progress.poison();
  const size_t from = log_size();

  app::CycleEnd end(fx.app, app::CycleDirection::Push);
  app::run_push_cycle_with(fx.app, end, push_settings);

  EXPECT_TRUE(end.progress_done());
  EXPECT_TRUE(end.connectivity_done());
  EXPECT_EQ(remote_content("sp1", "/new.txt"), "nouveau");
  EXPECT_EQ(log(from), (std::vector<LogLine>{{SyncLogLevel::Info, "push", kStarted},
                                             {SyncLogLevel::Info, "push", "Cycle d'envoi terminé"}}));
  EXPECT_TRUE(notifications().empty());
  EXPECT_TRUE(last_sync_at().has_value());
}

// One queue run takes at most 500 operations; what is left shows in `pending_ops` and goes out
// with the next push. The 500 operations ahead are uploads of files removed since they were
// queued: the run settles them without a request.
TEST_F(PushTest, QueueBeyondOneRunLeavesPendingOperations) {
  drive->add_space({"sp1", "Documents", "docs"});
  {
    auto c = db();
    ASSERT_TRUE(c.exec("BEGIN").ok());
    for (int i = 0; i < 500; ++i)
      ASSERT_TRUE(core::enqueue_op(c, "upload", "docs/removed-" + std::to_string(i) + ".txt", std::nullopt,
                                   R"({"space_id":"sp1"})")
                      .ok());
    ASSERT_TRUE(c.exec("COMMIT").ok());
  }
  write_file(root / "docs/new.txt", "nouveau");

  push();
  sync::PushProgress p = progress();
  EXPECT_EQ(p.phase, "done");
  EXPECT_EQ(p.queued_files, 1u);
  EXPECT_EQ(p.uploaded_files, 0u);
  EXPECT_EQ(p.pending_ops, 1);
  EXPECT_EQ(drive->requests(Route::UploadIntent).size(), 0u);
  EXPECT_EQ(log().back().message, summary("done", 0, 0, 0, 0, 0, 1));

  push();
  p = progress();
  EXPECT_EQ(p.uploaded_files, 1u);
  EXPECT_EQ(p.pending_ops, 0);
  EXPECT_EQ(remote_content("sp1", "/new.txt"), "nouveau");
}

}  // namespace
}  // namespace norvane::push_test
