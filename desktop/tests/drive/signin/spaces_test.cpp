// The spaces list against the fake Drive server and the selection among the loaded spaces.
#include <cerrno>

#include "norvane/core/error.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/drive/spaces.hpp"
#include "signin_fixture.hpp"

namespace norvane::drive {
namespace {

namespace fs = core::fs;
using signin_testing::DriveTest;
using signin_testing::kAnaSessionFile;

// Adds three spaces to the fixture's sp1, then signs in as Ana: sp2 is blocked, sp3 is personal
// but allowed, and sp4 spells its policy "Allowed" with a capital. The login request is cleared,
// so each test counts only its own requests.
struct Spaces : DriveTest {
  void SetUp() override {
    DriveTest::SetUp();
    drive->add_space({"sp2", "Finance", "finance", "department", "confidential", "blocked"});
    drive->add_space({"sp3", "Perso", "perso", "personal", "private", "allowed"});
    drive->add_space({"sp4", "Casse", "casse", "team", "internal", "Allowed"});
    ASSERT_TRUE(sign_in().ok);
    drive->clear_requests();
  }
  shell::headless::InvokeOutcome select(const std::string& ids_json) {
    return call("select_spaces", R"({"spaceIds":)" + ids_json + "}");
  }
  // Reads the selection from config.json on disk, not from memory; when there is no file it gives
  // nullopt.
  std::optional<json::Value> saved_selection() {
    auto text = signin_testing::read_file(state().data_dir / "config.json");
    if (!text) return std::nullopt;
    return json::Value::parse(*text)["selected_space_ids"];
  }
  void expect_session_untouched() {
    EXPECT_EQ(token(), ana_token);
    EXPECT_EQ(secret(), ana_token);
    EXPECT_EQ(session_text(), kAnaSessionFile);
  }
};

// The page's copy keeps the API's order and renames type to space_type, with the keys in this
// order. The server's own field is type, since a server answer using space_type is rejected below.
const std::string kListAnswer =
    R"([{"id":"sp1","name":"Documents","slug":"docs","space_type":"team","sync_policy":"allowed","sensitivity":"internal"},)"
    R"({"id":"sp2","name":"Finance","slug":"finance","space_type":"department","sync_policy":"blocked","sensitivity":"confidential"},)"
    R"({"id":"sp3","name":"Perso","slug":"perso","space_type":"personal","sync_policy":"allowed","sensitivity":"private"},)"
    R"({"id":"sp4","name":"Casse","slug":"casse","space_type":"team","sync_policy":"Allowed","sensitivity":"internal"}])";

TEST_F(Spaces, ListedInTheApiOrderWithTypeAsSpaceType) {
  auto out = call("list_spaces_real");
  ASSERT_TRUE(out.ok) << out.payload;
  EXPECT_EQ(out.payload, kListAnswer);
  ASSERT_EQ(spaces().size(), 4u);
  // DriveSpaceResponse holds id, name, slug, type, sensitivity and sync_policy, in the order
  // add_space takes them.
  EXPECT_EQ(spaces()[1], (DriveSpaceResponse{"sp2", "Finance", "finance", "department", "confidential", "blocked"}));

  auto sent = drive->requests(fake::Route::Spaces);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + ana_token);
}

TEST_F(Spaces, WithoutATokenNothingIsAsked) {
  set_token(std::nullopt);
  EXPECT_EQ(call("list_spaces_real").payload, kSessionExpiredText);
  EXPECT_TRUE(drive->requests().empty());
}

TEST_F(Spaces, UnauthorizedEndsTheSession) {
  ASSERT_TRUE(call("list_spaces_real").ok);
  drive->revoke_token(ana_token);
  // A 401 on the list ends the whole session: the token, the secret, the session file and the
  // loaded spaces are all cleared.
  EXPECT_EQ(call("list_spaces_real").payload, kSessionExpiredText);
  EXPECT_EQ(token(), std::nullopt);
  EXPECT_EQ(secret(), std::nullopt);
  EXPECT_FALSE(session_text());
  EXPECT_TRUE(spaces().empty());

  // With no token left, the next list is refused before any request is sent.
  drive->clear_requests();
  EXPECT_EQ(call("list_spaces_real").payload, kSessionExpiredText);
  EXPECT_TRUE(drive->requests().empty());
}

TEST_F(Spaces, RefusalsAndBadAnswersChangeNothing) {
  ASSERT_TRUE(call("list_spaces_real").ok);
  struct Case {
    int status;
    std::string body;
    std::string failure;
  };
  const std::string invalid = "Réponse API Drive invalide: error decoding response body";
  // Refusals show only the status, never the body, and a 599 keeps its number. The decoding
  // failures are: slug missing, space_type sent in place of type, an object instead of an array,
  // and text after the array.
  const Case cases[] = {
      {403, R"({"detail":"x"})", "API Drive a refusé la requête (HTTP 403 Forbidden)"},
      {500, "", "API Drive a refusé la requête (HTTP 500 Internal Server Error)"},
      {599, "", "API Drive a refusé la requête (HTTP 599 <unknown status code>)"},
      {200, R"([{"id":"a","name":"A","type":"team","sensitivity":"s","sync_policy":"allowed"}])", invalid},
      {200, R"([{"id":"a","name":"A","slug":"a","space_type":"team","sensitivity":"s","sync_policy":"allowed"}])",
       invalid},
      {200, R"({"spaces":[]})", invalid},
      {200, "[] x", invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    fake::Fault fault;
    fault.route = fake::Route::Spaces;
    fault.status = c.status;
    fault.body = c.body;
    drive->add_fault(fault);
    EXPECT_EQ(call("list_spaces_real").payload, c.failure);
    // The four spaces loaded before stay after each failure.
    EXPECT_EQ(spaces().size(), 4u);
  }
  expect_session_untouched();
}

TEST_F(Spaces, UnreachableServer) {
  const std::string base = drive->base_url();
  drive->stop();
  // A stopped server gives a text that starts with the full spaces URL, and Ana stays signed in.
  auto out = call("list_spaces_real");
  EXPECT_EQ(
      out.payload.rfind("API Drive inaccessible: error sending request for url (" + base + "/api/drive/spaces)", 0), 0u)
      << out.payload;
  expect_session_untouched();
  drive.reset();
}

TEST_F(Spaces, EmptyListLeavesNothingToSelect) {
  ASSERT_TRUE(call("list_spaces_real").ok);
  fake::Fault fault;
  fault.route = fake::Route::Spaces;
  fault.status = 200;
  fault.body = "[]";
  drive->add_fault(fault);
  auto out = call("list_spaces_real");
  EXPECT_EQ(out.payload, "[]");
  // The empty list succeeds and replaces the four loaded spaces, so a selection now has nothing to
  // pick from.
  EXPECT_EQ(select(R"(["sp1"])").payload, kLoadSpacesFirstText);
}

TEST_F(Spaces, SelectionKeepsAllowedListedSpacesInListOrder) {
  ASSERT_TRUE(call("list_spaces_real").ok);
  struct Case {
    std::string ids;
    std::string kept;
  };
  // Rows: the blocked sp2 and an unknown id are dropped; the result follows the list's order, not
  // the request's; repeated ids give one entry; "Allowed" and "SP1" match nothing; an empty
  // request saves an empty selection.
  const Case cases[] = {
      {R"(["sp1","sp2","unknown"])", R"(["sp1"])"},  // another policy, unknown id
      {R"(["sp3","sp1"])", R"(["sp1","sp3"])"},      // the list's order
      {R"(["sp1","sp1","sp3","sp1"])", R"(["sp1","sp3"])"},
      {R"(["sp4","SP1"])", "[]"},  // policy and id compared byte for byte
      {"[]", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ids);
    auto out = select(c.ids);
    ASSERT_TRUE(out.ok) << out.payload;
    EXPECT_EQ(out.payload, c.kept);
    // After each row the selection is checked both on disk and in memory.
    EXPECT_EQ(saved_selection(), json::Value::parse(c.kept));
    EXPECT_EQ(json::Value(selection()), json::Value::parse(c.kept));
  }
}

// The result walks the loaded list and keeps each entry whose id was asked for, so a space listed
// twice appears twice even though the request names it once.
TEST_F(Spaces, SpaceListedTwiceIsKeptTwice) {
  set_spaces({{"sp1", "A", "a", "team", "n", "allowed"}, {"sp1", "A", "a", "team", "n", "allowed"}});
  EXPECT_EQ(select(R"(["sp1"])").payload, R"(["sp1","sp1"])");
}

TEST_F(Spaces, NothingToSelectBeforeAList) {
  ASSERT_TRUE(call("list_spaces_real").ok);
  ASSERT_TRUE(select(R"(["sp1"])").ok);
  // the next start of the program: the selection is saved, the list is not
  set_spaces({});
  EXPECT_EQ(select(R"(["sp3"])").payload, kLoadSpacesFirstText);
  // The refusal leaves the earlier selection in place, both on disk and in memory.
  EXPECT_EQ(saved_selection(), json::Value::parse(R"(["sp1"])"));
  EXPECT_EQ(selection(), std::vector<std::string>{"sp1"});
}

TEST_F(Spaces, SelectionStaysInForceWhenTheSaveFails) {
  ASSERT_TRUE(call("list_spaces_real").ok);
  const auto config_file = state().data_dir / "config.json";
  // Failing only the renames onto config.json is enough to make the save fail.
  fs::ScopedFsFaults faults([&](fs::FsOp op, const std::filesystem::path& p) {
    return op == fs::FsOp::Rename && p == config_file ? EROFS : 0;
  });
  auto out = select(R"(["sp3"])");
  EXPECT_EQ(out.payload, "erreur E/S: " + core::os_error_text(EROFS));
  // The save failed, yet the new selection is already in force in memory.
  EXPECT_EQ(selection(), std::vector<std::string>{"sp3"});
}

TEST_F(Spaces, PoisonedLocks) {
  ASSERT_TRUE(call("list_spaces_real").ok);
  // A poisoned config lock blocks both the selection and the list, and the list also reads its API
  // base from the config.
  state().config.poison();
  EXPECT_EQ(select(R"(["sp1"])").payload, core::kPoisonedLockText);
  EXPECT_EQ(call("list_spaces_real").payload, core::kPoisonedLockText);
  state().spaces.poison();
  EXPECT_EQ(select(R"(["sp1"])").payload, core::kPoisonedLockText);
}

}  // namespace
}  // namespace norvane::drive
