// What DriveClient puts on the wire: exact bodies and headers of the five operations, the token
// kept away from the blob store, identifiers that cannot change the route, and the ETag rule.
#include <algorithm>

#include "client_fixture.hpp"

namespace norvane::drive::test {
namespace {

using fake::Fault;
using fake::LoggedRequest;
using fake::Route;

// A JSON string literal, escapes included.
std::string json_text(const std::string& s) { return json::dump_compact(json::Value(s)).value(); }

// The one request of a route since the log was last cleared.
LoggedRequest only(const std::vector<LoggedRequest>& log) {
  // Fails unless exactly one request was logged. It returns the last one, or an empty record so
  // the field checks fail without reading out of range.
  EXPECT_EQ(log.size(), 1u);
  return log.empty() ? LoggedRequest{} : log.back();
}

TEST_F(DriveClientTest, UploadUpdateMoveAndDeleteSendExactRequests) {
  // trailing '/' of the configured base are not doubled into the paths
  DriveClient c = make_drive_client(drive->base_url() + "//", token);
  const std::string content = "bonjour le monde";
  const std::string sha = fake::sha256_hex(content);

  core::UploadIntentRequest req = intent_for("/notes/a.txt", content);
  req.content_type = "text/plain";
  auto intent = c.request_upload_intent(req);
  ASSERT_TRUE(intent.ok()) << intent.error().message;
  EXPECT_EQ(intent.value().action, "create");
  ASSERT_TRUE(intent.value().upload_url && intent.value().upload_token);
  {
    const LoggedRequest r = only(drive->requests(Route::UploadIntent));
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/drive/upload-intent");
    // Key order is space_id, path, size_bytes (16 for "bonjour le monde"), sha256, content_type.
    // Unset base fields are left out rather than sent as null.
    EXPECT_EQ(r.body, R"({"space_id":"sp1","path":"/notes/a.txt","size_bytes":16,"sha256":")" + sha +
                          R"(","content_type":"text/plain"})");
    EXPECT_EQ(r.header("authorization"), "Bearer " + token);
    EXPECT_EQ(r.header("content-type"), "application/json");
  }

  auto put = c.put_blob(*intent.value().upload_url, "text/plain", write("a.txt", content));
  ASSERT_TRUE(put.ok()) << put.error().message;
  // put_blob answers the ETag as an optional, and here it has one.
  ASSERT_TRUE(put.value().has_value());
  {
    const LoggedRequest r = only(drive->requests(Route::BlobPut));
    EXPECT_EQ(r.method, "PUT");
    // The blob PUT carries the type, length and block blob headers, but no authorization and no
    // user-agent.
    EXPECT_FALSE(r.header("authorization")) << "the bearer token must never reach the blob store";
    EXPECT_EQ(r.header("x-ms-blob-type"), "BlockBlob");
    EXPECT_EQ(r.header("content-type"), "text/plain");
    EXPECT_EQ(r.header("content-length"), "16");
    EXPECT_EQ(r.body_size, 16u);
    EXPECT_FALSE(r.header("user-agent"));
  }

  core::UploadCompleteRequest done{*intent.value().upload_token, intent.value().file_id, 1, sha, 16, put.value()};
  ASSERT_TRUE(c.complete_upload(done).ok());
  const std::string id = intent.value().file_id;
  {
    const LoggedRequest r = only(drive->requests(Route::UploadComplete));
    EXPECT_EQ(r.path, "/api/drive/upload-complete");
    EXPECT_EQ(r.body, R"({"upload_token":")" + *intent.value().upload_token + R"(","file_id":")" + id +
                          R"(","version":1,"sha256":")" + sha + R"(","size_bytes":16,"etag":)" +
                          json_text(*put.value()) + "}");
    EXPECT_EQ(r.header("authorization"), "Bearer " + token);
  }
  ASSERT_TRUE(drive->file(id));
  EXPECT_EQ(drive->file(id)->etag, put.value());
  EXPECT_EQ(drive->content(id).value(), content);

  // an update on the current base, without content type; its completion without an ETag
  drive->clear_requests();
  core::UploadIntentRequest upd = intent_for("/notes/a.txt", "v2");
  upd.base_file_id = id;
  upd.base_version = 1;
  auto intent2 = c.request_upload_intent(upd);
  ASSERT_TRUE(intent2.ok()) << intent2.error().message;
  EXPECT_EQ(intent2.value().action, "update");
  // With no content type that key is missing, and the base fields are added after sha256.
  EXPECT_EQ(only(drive->requests(Route::UploadIntent)).body,
            R"({"space_id":"sp1","path":"/notes/a.txt","size_bytes":2,"sha256":")" + fake::sha256_hex("v2") +
                R"(","base_file_id":")" + id + R"(","base_version":1})");
  ASSERT_TRUE(c.put_blob(*intent2.value().upload_url, "application/octet-stream", write("a2.txt", "v2")).ok());
  ASSERT_TRUE(c.complete_upload({*intent2.value().upload_token, id, 2, fake::sha256_hex("v2"), 2, std::nullopt}).ok());
  // With no ETag the "etag" key is left out entirely.
  EXPECT_EQ(only(drive->requests(Route::UploadComplete)).body,
            R"({"upload_token":")" + *intent2.value().upload_token + R"(","file_id":")" + id +
                R"(","version":2,"sha256":")" + fake::sha256_hex("v2") + R"(","size_bytes":2})");
  EXPECT_EQ(drive->file(id)->version, 2);

  ASSERT_TRUE(c.move_remote_file(id, "/archive/a.txt").ok());
  {
    const LoggedRequest r = only(drive->requests(Route::MoveFile));
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/drive/files/" + id + "/move");
    EXPECT_EQ(r.body, R"({"path":"/archive/a.txt"})");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("authorization"), "Bearer " + token);
  }
  EXPECT_EQ(drive->file(id)->path, "/archive/a.txt");

  // Delete sends no body. The file is gone from the fake afterwards.
  ASSERT_TRUE(c.delete_remote_file(id).ok());
  {
    const LoggedRequest r = only(drive->requests(Route::DeleteFile));
    EXPECT_EQ(r.method, "DELETE");
    EXPECT_EQ(r.path, "/api/drive/files/" + id);
    EXPECT_EQ(r.body_size, 0u);
    EXPECT_EQ(r.header("authorization"), "Bearer " + token);
  }
  EXPECT_FALSE(drive->file(id));
}

TEST_F(DriveClientTest, FileIdsAreOneUrlComponent) {
  DriveClient c = client();
  // ids that would change the route or the query if they were pasted into the URL as they are
  for (const std::string id : {"a/b", "x?y=1&z", "n#frag", "../up", "sp ace"}) {
    SCOPED_TRACE(id);
    drive->clear_requests();
    auto del = c.delete_remote_file(id);
    ASSERT_FALSE(del.ok());
    EXPECT_EQ(del.error(), (core::RemoteError{"suppression distante refusée (HTTP 404 Not Found)", false}));
    EXPECT_EQ(only(drive->requests(Route::DeleteFile)).path, "/api/drive/files/" + encode_component(id));
    auto mv = c.move_remote_file(id, "/x.txt");
    ASSERT_FALSE(mv.ok());
    EXPECT_EQ(mv.error(), (core::RemoteError{"déplacement distant refusé (HTTP 404 Not Found)", false}));
    EXPECT_EQ(only(drive->requests(Route::MoveFile)).path, "/api/drive/files/" + encode_component(id) + "/move");
  }

  // and the server reads back the very id it handed out
  auto id = drive->put_file({"sp1", "/odd.txt", "odd", "odd id/with?marks#"});
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(c.move_remote_file(id.value(), "/odd-moved.txt").ok());
  EXPECT_EQ(drive->file(id.value())->path, "/odd-moved.txt");
  ASSERT_TRUE(c.delete_remote_file(id.value()).ok());
  EXPECT_FALSE(drive->file(id.value()));
}

TEST_F(DriveClientTest, CurrentVersionsAreOneListingOfTheSpace) {
  // Space "sp1" ends up with a at version 3 under the same id, b at version 1, gone removed and
  // trashed marked "trashed". A file in "sp2" must not show up in the answer.
  auto a = drive->put_file({"sp1", "/a.txt", "a1"});
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(drive->put_file({"sp1", "/a.txt", "a3", a.value(), std::nullopt, 3}).ok());
  auto b = drive->put_file({"sp1", "/b.txt", "b"});
  ASSERT_TRUE(b.ok());
  auto gone = drive->put_file({"sp1", "/gone.txt", "g"});
  ASSERT_TRUE(gone.ok());
  ASSERT_TRUE(drive->remove_file(gone.value()));
  auto trashed = drive->put_file({"sp1", "/trashed.txt", "t", "", std::nullopt, 2, "trashed"});
  ASSERT_TRUE(trashed.ok());
  drive->add_space({"sp2", "Autre", "autre"});
  ASSERT_TRUE(drive->put_file({"sp2", "/other.txt", "o"}).ok());

  DriveClient c = client();
  drive->clear_requests();
  // The asked ids include gone and trashed, but only the active files a and b come back, from one
  // GET of the tree with a space_id query.
  auto v = c.current_versions("sp1", {a.value(), gone.value(), trashed.value()});
  ASSERT_TRUE(v.ok()) << v.error().message;
  // every active file of the space (extra ids are allowed), nothing deleted, trashed or elsewhere
  std::vector<core::RemoteFileVersion> got = v.value();
  // Both sides are sorted by id, so the test does not depend on the order of the listing.
  std::sort(got.begin(), got.end(), [](const auto& x, const auto& y) { return x.file_id < y.file_id; });
  std::vector<core::RemoteFileVersion> want = {{a.value(), 3, fake::sha256_hex("a3")},
                                               {b.value(), 1, fake::sha256_hex("b")}};
  std::sort(want.begin(), want.end(), [](const auto& x, const auto& y) { return x.file_id < y.file_id; });
  EXPECT_EQ(got, want);
  const LoggedRequest r = only(drive->requests(Route::Tree));
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/api/drive/tree");
  EXPECT_EQ(r.query, "space_id=sp1");
  EXPECT_EQ(r.header("authorization"), "Bearer " + token);
  EXPECT_EQ(drive->requests().size(), 1u);
}

TEST_F(DriveClientTest, EtagOfTheUploadAnswer) {
  struct Case {
    const char* name;
    // `set` replaces a header, `remove` drops it and `add` appends another. The cases show that a
    // non-ASCII byte gives no ETag rather than an error, that of two ETags the first wins, and
    // that the header name is matched without regard to case.
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> remove;
    std::vector<std::pair<std::string, std::string>> add;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"quoted value kept as is", {{"etag", "\"0x8DC1\""}}, {}, {}, "\"0x8DC1\""},
      {"weak tag with a tab and spaces", {{"etag", "W/\"a\tb c\""}}, {}, {}, "W/\"a\tb c\""},
      {"no etag header", {}, {"etag"}, {}, std::nullopt},
      {"a byte above 0x7E", {{"etag", "\"caf\xC3\xA9\""}}, {}, {}, std::nullopt},
      {"two etag headers: the first", {{"etag", "\"first\""}}, {}, {{"etag", "\"second\""}}, "\"first\""},
      {"name in another case", {}, {"etag"}, {{"ETag", "\"upper\""}}, "\"upper\""},
  };
  DriveClient c = client();
  const auto file = write("e.bin", "etag test");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new URL for each case, fetched before that case's fault is added.
    const std::string url = upload_url();
    Fault f;
    f.route = Route::BlobPut;
    f.set_headers = k.set;
    f.remove_headers = k.remove;
    f.add_headers = k.add;
    drive->add_fault(f);
    auto put = c.put_blob(url, "application/octet-stream", file);
    ASSERT_TRUE(put.ok()) << put.error().message;
    EXPECT_EQ(put.value(), k.expected);
  }
}

}  // namespace
}  // namespace norvane::drive::test
