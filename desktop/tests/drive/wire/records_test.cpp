// Reading rules and writers of the Drive API records.
#include <gtest/gtest.h>

#include <functional>

#include "norvane/drive/drive_api.hpp"

namespace norvane::drive {
namespace {

template <typename T>
bool reads(std::string_view body) {
  return read_record<T>(body).ok();
}

struct ReadCase {
  const char* name;
  std::string body;
  // A type-erased reader, so one table can cover records of different types.
  std::function<bool(std::string_view)> read;
  bool ok;
};

std::string node(const std::string& extra) {
  // A file node with its four required fields. The extra text is spliced in before the closing
  // brace, so it must start with a comma.
  return R"({"id":"f1","path":"/a.txt","size_bytes":5,"current_version":2)" + extra + "}";
}

TEST(DriveRecords, ReadingRulesTable) {
  auto tree = [](std::string_view b) { return reads<ApiTreeResponse>(b); };
  auto changes = [](std::string_view b) { return reads<ApiChangesResponse>(b); };
  auto intent = [](std::string_view b) { return reads<UploadIntentResponse>(b); };
  auto spaces = [](std::string_view b) { return reads<std::vector<DriveSpaceResponse>>(b); };
  auto login = [](std::string_view b) { return reads<DesktopLoginResponse>(b); };
  const std::string space =
      R"({"id":"s","name":"N","slug":"n","type":"team","sensitivity":"internal","sync_policy":"allowed"})";
  // Integers must be plain JSON integers within i64: no fraction, no exponent, no strings. Exactly
  // i64 minimum reads, while one past i64 maximum fails. Keys with defaults refuse null, optionals
  // read null as none, duplicate keys fail at any depth, unknown keys are skipped however deep,
  // and surrounding white space is allowed but trailing text or a byte-order mark is not.
  const std::vector<ReadCase> cases = {
      {"node minimal", R"({"files":[)" + node("") + "]}", tree, true},
      {"status null fails (default, not optional)", R"({"files":[)" + node(R"(,"status":null)") + "]}", tree, false},
      {"optional null reads as none", R"({"files":[)" + node(R"(,"folder_id":null,"sha256":null,"etag":null)") + "]}",
       tree, true},
      {"required id null", R"({"files":[{"id":null,"path":"/a","size_bytes":1,"current_version":1}]})", tree, false},
      {"required path absent", R"({"files":[{"id":"f","size_bytes":1,"current_version":1}]})", tree, false},
      {"size with fraction", R"({"files":[{"id":"f","path":"/a","size_bytes":1.0,"current_version":1}]})", tree, false},
      {"size with exponent", R"({"files":[{"id":"f","path":"/a","size_bytes":1e3,"current_version":1}]})", tree, false},
      {"size above i64", R"({"files":[{"id":"f","path":"/a","size_bytes":9223372036854775808,"current_version":1}]})",
       tree, false},
      {"i64 minimum", R"({"files":[{"id":"f","path":"/a","size_bytes":0,"current_version":-9223372036854775808}]})",
       tree, true},
      {"size as string", R"({"files":[{"id":"f","path":"/a","size_bytes":"5","current_version":1}]})", tree, false},
      {"files absent", R"({})", tree, false},
      {"files not a list", R"({"files":{}})", tree, false},
      {"empty file list", R"({"files":[]})", tree, true},
      {"duplicate key", R"({"files":[],"files":[]})", tree, false},
      {"duplicate key inside a node", R"({"files":[)" + node(R"(,"path":"/b")") + "]}", tree, false},
      {"nested unknown keys skipped",
       R"({"extra":{"a":[1,{"b":null}],"c":1.5},"files":[)" + node(R"(,"meta":{"deep":[{"x":[]}]})") + "]}", tree,
       true},
      {"white space around the value", " \n\t" + std::string(R"({"files":[]})") + "\r\n ", tree, true},
      {"trailing text", R"({"files":[]}x)", tree, false},
      {"two values", R"({"files":[]} {})", tree, false},
      {"byte-order mark", "\xEF\xBB\xBF" + std::string(R"({"files":[]})"), tree, false},
      {"empty body", "", tree, false},
      {"changes with only last_event_id", R"({"last_event_id":7})", changes, true},
      {"changes without last_event_id", R"({"events":[],"has_more":false})", changes, false},
      {"changes events null", R"({"last_event_id":7,"events":null})", changes, false},
      {"changes has_more null", R"({"last_event_id":7,"has_more":null})", changes, false},
      {"event keys besides id skipped", R"({"last_event_id":7,"events":[{"id":3,"type":"x","file":{"a":1}}]})", changes,
       true},
      {"event without id", R"({"last_event_id":7,"events":[{"type":"x"}]})", changes, false},
      {"intent minimal", R"({"action":"upload","file_id":"f","version":-1})", intent, true},
      {"intent conflict null", R"({"action":"upload","file_id":"f","version":1,"conflict":null})", intent, false},
      {"intent conflict not boolean", R"({"action":"upload","file_id":"f","version":1,"conflict":1})", intent, false},
      {"intent without version", R"({"action":"noop","file_id":"f"})", intent, false},
      {"spaces empty list", "[]", spaces, true},
      {"spaces one record", "[" + space + "]", spaces, true},
      {"spaces record without slug", R"([{"id":"s","name":"N","type":"t","sensitivity":"i","sync_policy":"allowed"}])",
       spaces, false},
      {"spaces space_type instead of type",
       R"([{"id":"s","name":"N","slug":"n","space_type":"t","sensitivity":"i","sync_policy":"allowed"}])", spaces,
       false},
      {"spaces not a list", space, spaces, false},
      {"login without display_name", R"({"access_token":"t","user_email":"a@b.c"})", login, false},
      {"login with unknown key", R"({"access_token":"t","user_email":"a@b.c","display_name":"A","roles":["x"]})", login,
       true},
  };
  for (const auto& c : cases) {
    // The body is printed with the case name so a failing row can be identified.
    EXPECT_EQ(c.read(c.body), c.ok) << c.name << ": " << c.body;
  }
}

TEST(DriveRecords, DefaultsAndOptionalsReadAsDeclared) {
  auto n = read_record<ApiTreeResponse>(R"({"files":[)" + node("") + "]}");
  ASSERT_TRUE(n.ok());
  // Absent folder_id, sha256 and etag read as nullopt, and an absent status reads as "active".
  EXPECT_EQ(n.value().files.at(0),
            (ApiFileNode{"f1", std::nullopt, "/a.txt", 5, std::nullopt, std::nullopt, 2, "active"}));

  auto c = read_record<ApiChangesResponse>(R"({"last_event_id":7})");
  ASSERT_TRUE(c.ok());
  // Missing events and has_more read as an empty list and false.
  EXPECT_EQ(c.value(), (ApiChangesResponse{7, {}, false}));

  auto i = read_record<UploadIntentResponse>(R"({"action":"upload","file_id":"f","version":3})");
  ASSERT_TRUE(i.ok());
  // An absent conflict reads as false; the other optional fields read as nullopt.
  EXPECT_EQ(i.value(), (UploadIntentResponse{"upload", std::nullopt, std::nullopt, "f", 3, false, std::nullopt}));

  auto s = read_record<std::vector<ApiSpaceLite>>(
      R"([{"id":"s","name":"ignored","slug":"docs","type":"t","sync_policy":"allowed"}])");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value().at(0), (ApiSpaceLite{"s", "docs", "allowed"}));
}

TEST(DriveRecords, ReadFailureIsTheClientsDecodingFailure) {
  auto r = read_record<DesktopLoginResponse>(R"({"access_token":"t","user_email":"a@b.c"})");
  ASSERT_FALSE(r.ok());
  // A missing required field gives the same Decode kind and generic text as a transport decoding
  // failure.
  EXPECT_EQ(r.error().kind, HttpFailureKind::Decode);
  // The text names no field; the reader's message stays in the detail.
  EXPECT_EQ(r.error().text, "error decoding response body");
  EXPECT_NE(r.error().detail.find("display_name"), std::string::npos);
}

// Assumes the dump succeeds; value() is called without a check.
std::string compact(const json::Value& v) { return json::dump_compact(v).value(); }

// The three records of the remote-operation interface are checked with the sync core.
TEST(DriveRecords, WritersKeepDeclaredOrderAndLeaveAbsentOut) {
  // The password is written as given, with its surrounding spaces kept.
  EXPECT_EQ(compact(to_json(LoginRequest{"a@b.c", " pw "})), R"({"email":"a@b.c","password":" pw "})");
  EXPECT_EQ(compact(to_json(DownloadUrlRequest{"f1"})), R"({"file_id":"f1"})");
  EXPECT_EQ(compact(to_json(MoveRequest{"/new/place.txt"})), R"({"path":"/new/place.txt"})");
  EXPECT_EQ(
      compact(to_json(ApiFileNode{"f", "d", "/p", 1, "ab", "e", 2, "active"})),
      R"({"id":"f","folder_id":"d","path":"/p","size_bytes":1,"sha256":"ab","etag":"e","current_version":2,"status":"active"})");
  EXPECT_EQ(compact(to_json(DriveSpaceResponse{"i", "n", "s", "t", "x", "allowed"})),
            R"({"id":"i","name":"n","slug":"s","type":"t","sensitivity":"x","sync_policy":"allowed"})");
  EXPECT_EQ(compact(to_json(ApiChangesResponse{9, {{1}, {2}}, true})),
            R"({"last_event_id":9,"events":[{"id":1},{"id":2}],"has_more":true})");
}

TEST(DriveRecords, EveryRecordReadsBackWhatItsWriterWrote) {
  // Writes a record, serializes it compactly, reads it back as the same type, and requires
  // equality. decay_t strips the const reference from the deduced type.
  auto round = [](const auto& rec) {
    using T = std::decay_t<decltype(rec)>;
    auto back = read_record<T>(compact(to_json(rec)));
    return back.ok() && back.value() == rec;
  };
  EXPECT_TRUE(round(LoginRequest{"a@b.c", "pw"}));
  EXPECT_TRUE(round(DesktopLoginResponse{"t", "a@b.c", "Ana"}));
  EXPECT_TRUE(round(DriveSpaceResponse{"i", "n", "s", "t", "x", "allowed"}));
  EXPECT_TRUE(round(ApiSpace{"i", "n", "s", "allowed"}));
  EXPECT_TRUE(round(ApiSpaceLite{"i", "s", "denied"}));
  // The nullopt optionals are left out by the writer and read back as nullopt, so the round trip
  // still compares equal.
  EXPECT_TRUE(round(ApiTreeResponse{{ApiFileNode{"f", std::nullopt, "/p", 1, "ab", std::nullopt, 2, "archived"}}}));
  EXPECT_TRUE(round(ApiChangesResponse{9, {{1}}, true}));
  EXPECT_TRUE(round(ApiSyncEvent{4}));
  EXPECT_TRUE(round(DownloadUrlRequest{"f"}));
  EXPECT_TRUE(round(ApiDownloadUrlResponse{"https://blob/x?sig=1"}));
  EXPECT_TRUE(round(MoveRequest{"/x"}));
  EXPECT_TRUE(round(UploadIntentRequest{"s", "/a", 3, "ab", "text/plain", "f1", 4}));
  EXPECT_TRUE(round(UploadIntentResponse{"update", "u", "t", "f", 2, true, "why"}));
  EXPECT_TRUE(round(UploadCompleteRequest{"tok", "f1", 5, "ab", 3, "e"}));
}

}  // namespace
}  // namespace norvane::drive
