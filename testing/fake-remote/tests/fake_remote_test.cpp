// The scripted fake's answers and its script reader, which `nvsync process-queue` relies on.
#include <gtest/gtest.h>

#include <string>

#include "norvane/testing/fake_remote.hpp"

namespace norvane::testing {
namespace {

using core::RemoteError;

// A scripted operation answers from its list in order, then from its sticky answer. With neither
// left, it refuses the call as non-retryable.
TEST(FakeRemoteScript, AnswersInOrderThenTheStickyOneThenRefuses) {
  FakeRemote fake;
  // The script's version of -2 is taken as given, and `conflict`, which the script leaves out,
  // reads back as false.
  auto loaded = load_fake_remote_script(R"({
    "request_upload_intent": [{"ok": {"action": "noop", "file_id": "f1", "version": -2}}],
    "put_blob": [{"ok": "\"0x1\""}, {"ok": null}],
    "delete_remote_file": [{"error": {"message": "refusé", "retryable": true}}, {"ok": null, "always": true}]
  })",
                                        fake);
  ASSERT_TRUE(loaded.ok()) << loaded.error();

  auto intent = fake.request_upload_intent(core::UploadIntentRequest{"s", "/a", 1, "ab", "text/plain", {}, {}});
  ASSERT_TRUE(intent.ok());
  EXPECT_EQ(intent.value().version, -2);
  EXPECT_FALSE(intent.value().conflict);

  EXPECT_EQ(fake.put_blob("u", "t", "/p").value(), std::optional<std::string>("\"0x1\""));
  EXPECT_EQ(fake.put_blob("u", "t", "/p").value(), std::nullopt);
  // put_blob has no sticky answer, so the third call meets an empty list.
  EXPECT_EQ(fake.put_blob("u", "t", "/p").error(),
            (RemoteError{"fake remote: no answer scripted for put_blob", false}));

  // The queued error answers first, then the "always" answer serves f2, f3 and any later call.
  EXPECT_EQ(fake.delete_remote_file("f1").error(), (RemoteError{"refusé", true}));
  EXPECT_TRUE(fake.delete_remote_file("f2").ok());
  EXPECT_TRUE(fake.delete_remote_file("f3").ok());

  // Refused calls are logged as well, in call order.
  EXPECT_EQ(fake.call_ops(),
            (std::vector<std::string>{"request_upload_intent", "put_blob", "put_blob", "put_blob", "delete_remote_file",
                                      "delete_remote_file", "delete_remote_file"}));
  EXPECT_EQ(fake.calls_of("delete_remote_file")[2].args["file_id"], "f3");
  // The request's empty optional fields are left out of the logged wire form.
  EXPECT_FALSE(fake.calls()[0].args.contains("base_file_id"));
}

TEST(FakeRemoteScript, RefusesMalformedScriptsSayingWhere) {
  // Each case gives the prefix its error must start with. The last case gives an empty prefix, so
  // it only requires that the strict reader refuse the repeated key.
  const std::pair<const char*, const char*> cases[] = {
      {R"([])", "the script must be a JSON object"},
      {R"({"put_blobs": []})", "unknown operation \"put_blobs\""},
      {R"({"put_blob": {}})", "put_blob: expected a list of answers"},
      {R"({"put_blob": [{"ok": 5}]})", "put_blob[0].ok: expected an ETag text or null"},
      {R"({"complete_upload": [{"ok": null, "error": {"message": "m", "retryable": true}}]})",
       "complete_upload[0]: give exactly one of"},
      {R"({"move_remote_file": [{"error": {"message": "m"}}]})",
       "move_remote_file[0].error: missing field `retryable`"},
      {R"({"request_upload_intent": [{"ok": {"action": "upload", "file_id": "f"}}]})",
       "request_upload_intent[0].ok: missing field `version`"},
      {R"({"delete_remote_file": [{"ok": null, "always": 1}]})", "delete_remote_file[0]: \"always\" must be a boolean"},
      {R"({"put_blob": [{"ok": null, "always": true}, {"ok": null}]})",
       "put_blob[0]: an \"always\" answer must be the last of its list"},
      {R"({"put_blob": [], "put_blob": []})", ""},
  };
  for (const auto& [script, start] : cases) {
    // A fresh fake for each case, since loading adds to existing answers.
    FakeRemote fake;
    auto r = load_fake_remote_script(script, fake);
    ASSERT_FALSE(r.ok()) << script;
    // rfind(start, 0) == 0 holds only when the message begins with `start`.
    EXPECT_EQ(r.error().rfind(start, 0), 0u) << r.error();
  }
}

}  // namespace
}  // namespace norvane::testing
