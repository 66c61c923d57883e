// The cycle around the spaces: failures before any space, a failing space among others, HTTP 401
// on the spaces list, a space whose folder would leave the sync root, and spaces that would share
// a folder.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pull_fixture.hpp"

namespace norvane::pull_test {
namespace {

TEST_F(PullTest, CycleFailsBeforeAnySpace) {
  drive->add_space({"sp1", "Documents", "docs", "team", "internal", "forbidden"});
  const stdfs::path missing = fx.dir / "nowhere";
  write_file(fx.dir / "a-file", "x");
  struct Case {
    const char* name;
    bool token;
    std::optional<stdfs::path> sync_root;
    std::vector<std::string> selection;
    std::string text;
    size_t requests;
  };
  const Case cases[] = {
      {"no token (tested before the sync root)", false, std::nullopt, {}, "Session expirée : reconnectez-vous", 0},
      {"no sync root", true, std::nullopt, {}, "Dossier local non défini : choisissez un dossier", 0},
      {"sync root missing", true, missing, {}, "Le dossier local n'existe pas : " + missing.string(), 0},
      {"sync root is a file",
       true,
       fx.dir / "a-file",
       {},
       "Le dossier local n'existe pas : " + (fx.dir / "a-file").string(),
       0},
      {"no allowed space", true, root, {}, "Aucun espace synchronisable parmi la sélection", 1},
      {"selection of a space not allowed", true, root, {"sp1"}, "Aucun espace synchronisable parmi la sélection", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fx.state()
                    .access_token
                    .with([&](std::optional<std::string>& t) {
                      t = c.token ? std::optional<std::string>(token) : std::nullopt;
                    })
                    .ok());
    set_config([&](core::ClientConfig& cfg) {
      cfg.sync_root = c.sync_root;
      cfg.selected_space_ids = c.selection;
    });
    drive->clear_requests();
    pull();
    sync::PullProgress p = progress();
    EXPECT_FALSE(p.running);
    EXPECT_EQ(p.phase, "error");
    EXPECT_EQ(p.last_error, c.text);
    EXPECT_EQ(drive->requests().size(), c.requests);
    EXPECT_EQ(log_lines().back(), c.text);
    EXPECT_EQ(fx.state().config.read().value().selected_space_ids, c.selection);
  }
}

// The first space fails, the second is still pulled; the cycle's failure is the first space's,
// and only a network failure takes the program offline.
TEST_F(PullTest, FirstOfTwoSpacesFails) {
  drive->add_space({"spA", "Alpha", "alpha"});
  drive->add_space({"spB", "Bravo", "bravo"});
  seed("spA", "/a.txt", "a");
  seed("spB", "/b.txt", "b");
  struct Case {
    const char* name;
    fake::Fault fault;
    std::string text_prefix;
    bool offline;
  };
  fake::Fault refused{Route::Tree};
  refused.status = 500;
  fake::Fault gateway{Route::Tree};
  gateway.status = 503;
  // No answer within the API client's limit (short here); a dropped connection is not used, as
  // the HTTP client may send the request again on a fresh connection.
  fake::Fault silent{Route::Tree};
  silent.delay_before_head = std::chrono::milliseconds(2500);
  const Case cases[] = {
      {"500", refused, "[Alpha] tree inaccessible : HTTP 500 Internal Server Error", false},
      {"503", gateway, "[Alpha] tree inaccessible : HTTP 503 Service Unavailable", true},
      {"no answer", silent, "[Alpha] tree inaccessible : requête impossible : error sending request", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fx.state().offline.with([](bool& o) { o = false; }).ok());
    stdfs::remove_all(root / "bravo");
    {
      auto conn = db();
      ASSERT_TRUE(core::delete_local_file(conn, "bravo/b.txt").ok());
    }
    drive->add_fault(c.fault);
    pull_settings.api = drive::HttpClientOptions::api(std::chrono::milliseconds(1000));
    pull();
    sync::PullProgress p = progress();
    EXPECT_EQ(p.phase, "error");
    EXPECT_EQ(p.failed_files, 1u);
    ASSERT_TRUE(p.last_error.has_value());
    EXPECT_EQ(p.last_error->rfind(c.text_prefix, 0), 0u) << *p.last_error;
    EXPECT_EQ(read_file(root / "bravo/b.txt"), "b");
    EXPECT_EQ(fx.state().offline.read().value(), c.offline);
    auto notes = notifications();
    bool checked = false;
    for (const auto& n : notes)
      if (n.title == "Norvane Drive : réception à vérifier") {
        EXPECT_EQ(n.body, "1 fichier(s) reçu(s), 0 à jour, 1 échec(s). Ouvrez le diagnostic sync.");
        checked = true;
        break;
      }
    EXPECT_TRUE(checked);
    ASSERT_TRUE(fx.state().notifications.with([](auto& d) { d.clear(); }).ok());
  }
}

// A 401 on the spaces list is a plain failure of the cycle: the token stays, the page reads the
// "401" in the text.
TEST_F(PullTest, UnauthorizedSpacesListFailsTheCycleAndKeepsTheToken) {
  drive->add_space({"sp1", "Documents", "docs"});
  seed("sp1", "/a.txt", "a");
  drive->revoke_token(token);
  pull();
  sync::PullProgress p = progress();
  EXPECT_EQ(p.phase, "error");
  EXPECT_EQ(p.last_error, "Chargement des espaces impossible : HTTP 401 Unauthorized");
  EXPECT_EQ(fx.state().access_token.read().value(), token);
  EXPECT_EQ(drive->requests().size(), 1u);
  EXPECT_TRUE(fx.state().config.read().value().selected_space_ids.empty());
  EXPECT_FALSE(stdfs::exists(root / "docs"));
  EXPECT_FALSE(fx.state().offline.read().value());
}

// A space whose id is ".." and whose slug is blank names no folder: that space fails before any
// request, and nothing outside the sync root (nor its rows inside) is touched.
TEST_F(PullTest, SpaceWithoutACanonicalFolderTouchesNothing) {
  drive->add_space({"..", "Évasion", "  \t "});
  drive->add_space({"sp1", "Documents", "docs"});
  seed("..", "/x.txt", "escape");
  seed("sp1", "/a.txt", "a");
  write_file(fx.dir / "outside.txt", "keep me");
  write_file(root / "victim.txt", "mine");
  core::LocalFile victim;
  victim.local_path = "victim.txt";
  victim.space_id = "..";
  victim.file_id = "f-not-on-server";
  victim.sha256 = core::sha256_hex("mine");
  victim.size_bytes = 4;
  put_row(victim);

  pull();

  sync::PullProgress p = progress();
  EXPECT_EQ(p.phase, "error");
  EXPECT_EQ(p.last_error, "[Évasion] dossier local de l'espace refusé : « .. » n'est pas un chemin relatif valide");
  EXPECT_EQ(p.failed_files, 1u);
  for (const auto& r : drive->requests())
    EXPECT_EQ(r.query.find("space_id=.."), std::string::npos) << r.path << "?" << r.query;
  EXPECT_EQ(count(Route::DownloadUrl), 1u);
  EXPECT_EQ(read_file(fx.dir / "outside.txt"), "keep me");
  EXPECT_EQ(read_file(root / "victim.txt"), "mine");
  EXPECT_EQ(row("victim.txt"), victim);
  EXPECT_FALSE(stdfs::exists(fx.dir / "x.txt"));
  EXPECT_EQ(read_file(root / "docs/a.txt"), "a");
  std::vector<std::string> outside_after;
  for (const auto& e : tree_of(fx.dir))
    if (e.rfind("data", 0) != 0 && e.rfind("root", 0) != 0) outside_after.push_back(e);
  EXPECT_EQ(outside_after, std::vector<std::string>{"outside.txt"});
}

// Two spaces with one slug, or one nested in the other's folder: each of them fails alone with a
// text that says why, nothing of theirs is requested or written; the other spaces go on.
TEST_F(PullTest, SpacesThatWouldShareAFolderAreNotPulled) {
  drive->add_space({"spA", "Équipe A", "commun"});
  drive->add_space({"spB", "Équipe B", "commun"});
  drive->add_space({"spO", "Dehors", "dehors"});
  drive->add_space({"spI", "Dedans", "dehors/dedans"});
  drive->add_space({"sp1", "Documents", "docs"});
  for (const char* sp : {"spA", "spB", "spO", "spI"}) seed(sp, "/shared.txt", std::string("from ") + sp);
  seed("sp1", "/a.txt", "a");

  pull();

  sync::PullProgress p = progress();
  EXPECT_EQ(p.phase, "error");
  EXPECT_EQ(p.failed_files, 4u);
  EXPECT_EQ(p.downloaded_files, 1u);
  EXPECT_EQ(read_file(root / "docs/a.txt"), "a");
  EXPECT_EQ(tree_of(root), (std::vector<std::string>{"docs", "docs/a.txt"}));
  for (const auto& r : drive->requests()) EXPECT_EQ(r.route == Route::Tree, r.query == "space_id=sp1") << r.query;
  // The cycle's failure is the first space's; each of the four counts as a failed space.
  EXPECT_TRUE(
      logged("[Équipe A] dossier local « commun » identique ou imbriqué avec celui de l'espace « Équipe B » "
             ": espace non synchronisé"));
  EXPECT_EQ(p.last_error,
            "[Équipe A] dossier local « commun » identique ou imbriqué avec celui de l'espace « Équipe "
            "B » : espace non synchronisé");
}

}  // namespace
}  // namespace norvane::pull_test
