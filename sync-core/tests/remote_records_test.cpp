// Wire form of the records of the remote-operation interface.
#include <gtest/gtest.h>

#include "norvane/core/remote.hpp"

namespace norvane::core {
namespace {

// Dumps to the single-line text that the expected strings are compared against; the result's
// value() is taken unchecked.
std::string compact(const json::Value& v) { return json::dump_compact(v).value(); }

TEST(RemoteRecords, RequestsLeaveAbsentOptionalsOutInDeclaredOrder) {
  // Absent optionals are left out entirely rather than written as null.
  EXPECT_EQ(compact(to_json(UploadIntentRequest{"s", "/a b.txt", 3, "ab", std::nullopt, std::nullopt, std::nullopt})),
            R"({"space_id":"s","path":"/a b.txt","size_bytes":3,"sha256":"ab"})");
  EXPECT_EQ(
      compact(to_json(UploadIntentRequest{"s", "/a", 3, "ab", "text/plain", "f1", 4})),
      R"({"space_id":"s","path":"/a","size_bytes":3,"sha256":"ab","content_type":"text/plain","base_file_id":"f1","base_version":4})");
  // With a gap in the middle of the optionals, only the present ones appear, still in declared
  // order.
  EXPECT_EQ(compact(to_json(UploadIntentRequest{"s", "/a", 3, "ab", std::nullopt, "f1", std::nullopt})),
            R"({"space_id":"s","path":"/a","size_bytes":3,"sha256":"ab","base_file_id":"f1"})");
  EXPECT_EQ(compact(to_json(UploadCompleteRequest{"tok", "f1", 5, "ab", 3, std::nullopt})),
            R"({"upload_token":"tok","file_id":"f1","version":5,"sha256":"ab","size_bytes":3})");
  // An empty etag is still present, so presence rather than emptiness decides whether a key is
  // written.
  EXPECT_EQ(compact(to_json(UploadCompleteRequest{"tok", "f1", 5, "ab", 3, ""})),
            R"({"upload_token":"tok","file_id":"f1","version":5,"sha256":"ab","size_bytes":3,"etag":""})");
}

TEST(RemoteRecords, IntentAnswerPresenceRules) {
  struct Case {
    const char* body;
    bool ok;
  };
  // Expected outcomes: null is accepted for upload_url, upload_token and conflict_reason, but not
  // for conflict or action. A missing action, a fractional version or a repeated key fails. An
  // unknown key is ignored, whatever its value.
  const Case cases[] = {
      {R"({"action":"noop","file_id":"f","version":-2})", true},
      {R"({"action":"upload","upload_url":null,"upload_token":null,"file_id":"f","version":1,"conflict_reason":null})",
       true},
      {R"({"action":"upload","file_id":"f","version":1,"conflict":null})", false},
      {R"({"action":null,"file_id":"f","version":1})", false},
      {R"({"file_id":"f","version":1})", false},
      {R"({"action":"upload","file_id":"f","version":1.5})", false},
      {R"({"action":"upload","file_id":"f","version":1,"version":2})", false},
      {R"({"action":"upload","file_id":"f","version":1,"extra":{"k":[null]}})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::read_as<UploadIntentResponse>(c.body).ok(), c.ok) << c.body;
  }
  // Keys arrive out of declared order, which reading must tolerate.
  auto r = json::read_as<UploadIntentResponse>(
      R"({"version":7,"file_id":"f","action":"conflict","conflict":true,"conflict_reason":"why"})");
  ASSERT_TRUE(r.ok());
  // Aggregate order: action, upload_url, upload_token, file_id, version, conflict,
  // conflict_reason.
  EXPECT_EQ(r.value(), (UploadIntentResponse{"conflict", std::nullopt, std::nullopt, "f", 7, true, "why"}));
}

// Writing and then reading must give back an equal record, with every optional set.
TEST(RemoteRecords, RequestsReadBackAsWritten) {
  UploadIntentRequest in{"s", "/a", 3, "ab", "text/plain", "f1", 4};
  auto back = json::read_as<UploadIntentRequest>(compact(to_json(in)));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), in);
  // A null etag must come back as null after being left out of the text.
  UploadCompleteRequest done{"tok", "f1", 5, "ab", 3, std::nullopt};
  auto back2 = json::read_as<UploadCompleteRequest>(compact(to_json(done)));
  ASSERT_TRUE(back2.ok());
  EXPECT_EQ(back2.value(), done);
}

}  // namespace
}  // namespace norvane::core
