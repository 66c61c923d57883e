// The Drive API requests as they leave the program: URLs, headers, bodies, status classes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "signing.hpp"
#include "wire_fixture.hpp"

namespace norvane::drive::test {
namespace {

using namespace std::chrono_literals;
using fake::Fault;
using fake::Route;

// Every trailing slash is removed, so "///" leaves an empty base. Identifiers are percent-encoded
// into the URL: the space in "sp 1" becomes %20 and the slash in "a/b" becomes %2F, which keeps
// the file id one path segment. A negative cursor is passed as written.
TEST(DriveUrls, BaseUrlLosesEveryTrailingSlash) {
  EXPECT_EQ(trim_base_url("https://drive.example.test"), "https://drive.example.test");
  EXPECT_EQ(trim_base_url("https://drive.example.test//"), "https://drive.example.test");
  EXPECT_EQ(trim_base_url("https://drive.example.test/base/"), "https://drive.example.test/base");
  EXPECT_EQ(trim_base_url("///"), "");
  EXPECT_EQ(spaces_url(trim_base_url("https://h.test//")), "https://h.test/api/drive/spaces");
  EXPECT_EQ(changes_url("https://h.test", "sp 1", -3),
            "https://h.test/api/drive/changes?space_id=sp%201&since_event_id=-3");
  EXPECT_EQ(move_url("https://h.test", "a/b"), "https://h.test/api/drive/files/a%2Fb/move");
}

// An empty base gives a URL that cannot be built, reported as a Builder error whose text is
// "builder error".
TEST(DriveUrls, AnEmptyBaseIsABuilderError) {
  HttpClient c = make_client(HttpClientOptions::api(5s));
  auto r = get_spaces(c, ApiTarget{trim_base_url("///"), "tok"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ApiErrorKind::Builder);
  EXPECT_EQ(r.error().text(), "builder error");
}

// The header name matches in any case, and the first of repeated headers wins. An empty value or a
// tab is kept, a value with bytes above ASCII gives no etag, and a header whose name only contains
// etag does not count.
TEST(DriveHeaders, UsableEtag) {
  auto etag_of = [](std::vector<std::pair<std::string, std::string>> hs) {
    HttpHeaders h;
    for (auto& [k, v] : hs) h.add(k, v);
    return usable_etag(h);
  };
  EXPECT_EQ(etag_of({{"ETag", "\"0x8D1\""}}), std::optional<std::string>("\"0x8D1\""));
  EXPECT_EQ(etag_of({{"etag", ""}}), std::optional<std::string>(""));
  EXPECT_EQ(etag_of({{"etag", "a\tb"}}), std::optional<std::string>("a\tb"));
  EXPECT_EQ(etag_of({{"etag", "first"}, {"ETAG", "second"}}), std::optional<std::string>("first"));
  EXPECT_EQ(etag_of({{"etag", "caf\xC3\xA9"}}), std::nullopt);
  EXPECT_EQ(etag_of({{"x-etag", "v"}}), std::nullopt);
}

class DriveApi : public WireTest {
 protected:
  // A file on disk for uploads.
  std::string write_temp(const std::string& content) {
    // The name joins the process id and a per-fixture counter, so parallel test processes and
    // repeated calls in one test use distinct files, all removed in TearDown.
    auto p = std::filesystem::temp_directory_path() /
             ("nv-wire-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    std::ofstream(p, std::ios::binary) << content;
    temps_.push_back(p);
    return p.string();
  }
  void TearDown() override {
    for (auto& p : temps_) std::filesystem::remove(p);
    WireTest::TearDown();
  }
  // The size and SHA-256 come from the content itself. The last two optional fields stay empty,
  // and the expected intent body below omits them.
  UploadIntentRequest intent_for(const std::string& path, const std::string& content) {
    return UploadIntentRequest{
        "sp1",        path,        static_cast<int64_t>(content.size()), fake::sha256_hex(content), "text/plain",
        std::nullopt, std::nullopt};
  }

 private:
  int counter_ = 0;
  std::vector<std::filesystem::path> temps_;
};

// Every request of the table, then what the server saw of each.
TEST_F(DriveApi, HeadersPerRequest) {
  // One call per route, each required to succeed, so every row of the table below has at least one
  // request to check.
  ASSERT_TRUE(post_login(api, target.base_url, {"ana@example.test", "secret"}).ok());
  ASSERT_TRUE(get_spaces(api, target).ok());
  ASSERT_TRUE(get_spaces_for_pull(api, target).ok());
  ASSERT_TRUE(get_spaces_for_push(api, target).ok());
  ASSERT_TRUE(get_tree(api, target, "sp1").ok());
  ASSERT_TRUE(get_changes(api, target, "sp1", 0).ok());

  std::string content = "hello drive";
  // The calls run in order because later ones use earlier answers. The intent gives the upload
  // URL, upload token, file id and version; the blob store's answer gives the etag for completion;
  // the download URL fetches the content back.
  auto intent = post_upload_intent(api, target, intent_for("/notes.txt", content));
  ASSERT_TRUE(intent.ok()) << intent.error().text();
  std::string file = write_temp(content);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  auto put =
      put_blob(blob, *intent.value().upload_url, "text/plain", FileBody{fd, static_cast<int64_t>(content.size())});
  ::close(fd);
  ASSERT_TRUE(put.ok()) << put.error().text();
  auto etag = usable_etag(put.value().headers);
  ASSERT_TRUE(etag.has_value());
  ASSERT_TRUE(post_upload_complete(api, target,
                                   {*intent.value().upload_token, intent.value().file_id, intent.value().version,
                                    fake::sha256_hex(content), static_cast<int64_t>(content.size()), etag})
                  .ok());
  std::string id = intent.value().file_id;
  auto link = post_download_url(api, target, {id});
  ASSERT_TRUE(link.ok());
  std::string got;
  // There is no head callback; each chunk is appended to got.
  DownloadSink sink{nullptr, [&](std::string_view c) {
                      got.append(c);
                      return true;
                    }};
  ASSERT_TRUE(get_blob(blob, link.value().download_url, sink).ok());
  EXPECT_EQ(got, content);
  ASSERT_TRUE(post_move(api, target, id, {"/moved.txt"}).ok());
  ASSERT_TRUE(delete_file(api, target, id).ok());

  struct Expect {
    Route route;
    bool bearer;
    bool json;
  };
  // Bearer tokens go only to the API routes, never to the blob store's PUT and GET. A JSON content
  // type is expected on the routes that send a JSON body.
  const Expect table[] = {
      {Route::Login, false, true},         {Route::Spaces, true, false},      {Route::Tree, true, false},
      {Route::Changes, true, false},       {Route::UploadIntent, true, true}, {Route::BlobPut, false, false},
      {Route::UploadComplete, true, true}, {Route::DownloadUrl, true, true},  {Route::BlobGet, false, false},
      {Route::MoveFile, true, true},       {Route::DeleteFile, true, false},
  };
  for (const auto& e : table) {
    auto seen = drive->requests(e.route);
    ASSERT_FALSE(seen.empty()) << fake::route_name(e.route);
    for (const auto& r : seen) {
      SCOPED_TRACE(fake::route_name(e.route));
      EXPECT_EQ(r.header("authorization"), e.bearer ? std::optional<std::string>("Bearer " + token) : std::nullopt);
      if (e.json) {
        EXPECT_EQ(r.header("content-type"), std::optional<std::string>("application/json"));
      }
      EXPECT_FALSE(r.header("user-agent").has_value());
      EXPECT_FALSE(r.header("expect").has_value());
    }
  }
  // get_spaces, the pull list and the push list all use the spaces route, hence three requests.
  EXPECT_EQ(drive->requests(Route::Spaces).size(), 3u);
  auto put_seen = drive->requests(Route::BlobPut).at(0);
  EXPECT_EQ(put_seen.header("x-ms-blob-type"), std::optional<std::string>("BlockBlob"));
  EXPECT_EQ(put_seen.header("content-type"), std::optional<std::string>("text/plain"));
  // Content-Length equals the declared length, 11 bytes for "hello drive".
  EXPECT_EQ(put_seen.header("content-length"), std::optional<std::string>(std::to_string(content.size())));
  EXPECT_EQ(drive->requests(Route::Login).at(0).body, R"({"email":"ana@example.test","password":"secret"})");
  EXPECT_EQ(drive->requests(Route::MoveFile).at(0).body, R"({"path":"/moved.txt"})");
  EXPECT_EQ(drive->requests(Route::DownloadUrl).at(0).body, R"({"file_id":")" + id + R"("})");
  // The optional intent fields left empty are absent from the body, not sent as null.
  EXPECT_EQ(drive->requests(Route::UploadIntent).at(0).body,
            R"({"space_id":"sp1","path":"/notes.txt","size_bytes":11,"sha256":")" + fake::sha256_hex(content) +
                R"(","content_type":"text/plain"})");
}

TEST_F(DriveApi, HostileIdentifiersStayOneUrlComponent) {
  // The id holds a space, a slash, dot-dot, query, fragment and ampersand characters, plus a fake
  // since_event_id parameter, all of which must stay inside the one value.
  const std::string space_id = "a b/../?x=1#&since_event_id=9";
  drive->add_space({space_id, "Hostile", "hostile"});
  auto file_id = drive->put_file({space_id, "/f.txt", "x", "id/../../spaces?#"});
  ASSERT_TRUE(file_id.ok());

  auto tree = get_tree(api, target, space_id);
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  ASSERT_EQ(tree.value().files.size(), 1u);
  auto changes = get_changes(api, target, space_id, 0);
  ASSERT_TRUE(changes.ok()) << changes.error().text();
  ASSERT_TRUE(post_move(api, target, file_id.value(), {"/g.txt"}).ok());
  ASSERT_TRUE(delete_file(api, target, file_id.value()).ok());
  EXPECT_FALSE(drive->file(file_id.value()).has_value());

  auto log = drive->requests();
  // add_space and put_file seed the fake directly, so only the four client calls are logged.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].path, "/api/drive/tree");
  EXPECT_EQ(log[0].query, "space_id=a%20b%2F..%2F%3Fx%3D1%23%26since_event_id%3D9");
  // The injected "&since_event_id=9" is encoded inside space_id, and the real cursor, 0, follows
  // as its own parameter.
  EXPECT_EQ(log[1].query, "space_id=a%20b%2F..%2F%3Fx%3D1%23%26since_event_id%3D9&since_event_id=0");
  // The slashes and ?# in the file id are encoded, so the path still ends in /move.
  EXPECT_EQ(log[2].path, "/api/drive/files/id%2F..%2F..%2Fspaces%3F%23/move");
  EXPECT_EQ(log[3].path, "/api/drive/files/id%2F..%2F..%2Fspaces%3F%23");
}

TEST_F(DriveApi, StatusOnlyAnswersAndRefusals) {
  auto id = drive->put_file({"sp1", "/a.txt", "abc"});
  ASSERT_TRUE(id.ok());
  // success on the status alone, whatever the body holds
  for (int status : {200, 204}) {
    Fault f{Route::DeleteFile};
    f.status = status;
    f.body = status == 204 ? "" : "not json at all";
    drive->add_fault(f);
    EXPECT_TRUE(delete_file(api, target, id.value()).ok()) << status;
  }
  struct Case {
    int status;
    const char* text;
    bool retryable;
  };
  // Every row is a refusal with its status text. Only 429 and the 5xx statuses, the unknown 599
  // included, count as retryable; 408, 401 and 404 do not.
  const Case cases[] = {{401, "401 Unauthorized", false},         {408, "408 Request Timeout", false},
                        {429, "429 Too Many Requests", true},     {503, "503 Service Unavailable", true},
                        {599, "599 <unknown status code>", true}, {404, "404 Not Found", false}};
  for (const auto& c : cases) {
    Fault f{Route::MoveFile};
    f.status = c.status;
    drive->add_fault(f);
    auto r = post_move(api, target, id.value(), {"/b.txt"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ApiErrorKind::Refused);
    EXPECT_EQ(r.error().status_text(), c.text);
    EXPECT_EQ(r.error().retryable_status(), c.retryable) << c.status;
  }
  // No refused move changed the file's path.
  EXPECT_EQ(drive->file(id.value())->path, "/a.txt");
}

TEST_F(DriveApi, PushSpacesListRefusesOnly4xxAnd5xx) {
  Fault odd{Route::Spaces, 2};
  odd.status = 302;  // no Location: nothing to follow
  odd.body = R"([{"id":"sp1","slug":"docs","sync_policy":"allowed"}])";
  drive->add_fault(odd);
  // The push list decodes the body of a 302, holding only id, slug and sync_policy, because it
  // refuses only 4xx and 5xx. The pull list, asked next, fails with status 302.
  auto push = get_spaces_for_push(api, target);
  ASSERT_TRUE(push.ok()) << push.error().text();
  EXPECT_EQ(push.value().at(0).slug, "docs");
  auto pull = get_spaces_for_pull(api, target);
  ASSERT_FALSE(pull.ok());
  EXPECT_EQ(pull.error().status, 302);

  Fault refused{Route::Spaces};
  refused.status = 401;
  drive->add_fault(refused);
  auto r = get_spaces_for_push(api, target);
  ASSERT_FALSE(r.ok());
  // A push-list refusal reads as the client's status error, naming the status and the full URL.
  EXPECT_EQ(r.error().text(),
            "HTTP status client error (401 Unauthorized) for url (" + drive->base_url() + "/api/drive/spaces)");
}

TEST_F(DriveApi, SignInRefusalCarriesItsBody) {
  auto wrong = post_login(api, target.base_url, {"ana@example.test", "nope"});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().status, 401);
  // A refusal keeps the server's body for the caller to show.
  EXPECT_EQ(wrong.error().body, R"({"detail":"Identifiants invalides"})");

  // a refusal whose body breaks off counts as an empty body
  Fault cut{Route::Login};
  cut.status = 503;
  cut.body = std::string(500, 'x');
  // The fake cuts the 500-byte body after 10 bytes. The error stays a refusal with its status, and
  // the partial body is reported as empty rather than as those 10 bytes.
  cut.truncate_after_bytes = 10;
  drive->add_fault(cut);
  auto broken = post_login(api, target.base_url, {"ana@example.test", "secret"});
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind, ApiErrorKind::Refused);
  EXPECT_EQ(broken.error().status, 503);
  EXPECT_EQ(broken.error().body, "");

  // a success that is not the record: the client's decoding failure
  Fault odd{Route::Login};
  odd.status = 200;
  odd.body = R"({"access_token":"t","user_email":"ana@example.test"})";
  drive->add_fault(odd);
  auto bad = post_login(api, target.base_url, {"ana@example.test", "secret"});
  ASSERT_FALSE(bad.ok());
  // A 200 missing display_name is a Decode error, not a refusal.
  EXPECT_EQ(bad.error().kind, ApiErrorKind::Decode);
  EXPECT_EQ(bad.error().text(), "error decoding response body");

  auto ok = post_login(api, target.base_url, {"ana@example.test", "secret"});
  ASSERT_TRUE(ok.ok());
  // Success gives the token with the user's email and name.
  EXPECT_EQ(ok.value(), (DesktopLoginResponse{token, "ana@example.test", "Ana"}));
}

TEST_F(DriveApi, BlobTransfersNeverCarryTheBearerAndDeclareTheFileLength) {
  std::string content(70000, 'z');
  auto intent = post_upload_intent(api, target, intent_for("/big.bin", content));
  ASSERT_TRUE(intent.ok());
  std::string file = write_temp(content);

  // declared longer than the file: refused before the store sees a short body as complete
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // A transport failure here shows the client stops when the file ends short of the declared
  // length.
  auto shorter = put_blob(blob, *intent.value().upload_url, "application/octet-stream",
                          FileBody{fd, static_cast<int64_t>(content.size() + 10)});
  ::close(fd);
  ASSERT_FALSE(shorter.ok());
  EXPECT_TRUE(shorter.error().failure.is_transport()) << shorter.error().text();

  // without a length the body goes chunked, which the blob store refuses
  fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  auto chunked = put_blob(blob, *intent.value().upload_url, "application/octet-stream", FileBody{fd, std::nullopt});
  ::close(fd);
  ASSERT_FALSE(chunked.ok());
  EXPECT_EQ(chunked.error().status, 400);

  fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // Each attempt opens its own descriptor and closes it right after the call.
  auto put = put_blob(blob, *intent.value().upload_url, "application/octet-stream",
                      FileBody{fd, static_cast<int64_t>(content.size())});
  ::close(fd);
  ASSERT_TRUE(put.ok()) << put.error().text();
  // None of the three blob requests carried Authorization.
  for (const auto& r : drive->requests(Route::BlobPut)) EXPECT_FALSE(r.header("authorization").has_value());
}

TEST_F(DriveApi, RefusedOrBrokenDownloads) {
  auto id = drive->put_file({"sp1", "/a.bin", std::string(5000, 'a')});
  ASSERT_TRUE(id.ok());
  auto link = post_download_url(api, target, {id.value()});
  ASSERT_TRUE(link.ok());
  // The same sink serves all three downloads, so head_seen and bytes accumulate across them.
  bool head_seen = false;
  size_t bytes = 0;
  DownloadSink sink{[&](const HttpResponseHead&) {
                      head_seen = true;
                      return true;
                    },
                    [&](std::string_view c) {
                      bytes += c.size();
                      return true;
                    }};
  Fault forbidden{Route::BlobGet};
  forbidden.status = 403;
  drive->add_fault(forbidden);
  auto r = get_blob(blob, link.value().download_url, sink);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ApiErrorKind::Refused);
  EXPECT_EQ(r.error().status_text(), "403 Forbidden");
  // A refused download calls neither callback.
  EXPECT_FALSE(head_seen);
  EXPECT_EQ(bytes, 0u);

  Fault cut{Route::BlobGet};
  cut.truncate_after_bytes = 100;
  drive->add_fault(cut);
  auto r2 = get_blob(blob, link.value().download_url, sink);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().kind, ApiErrorKind::Decode);
  // A body cut after 100 bytes delivers its head and exactly those 100 bytes, then fails as a
  // Decode error.
  EXPECT_TRUE(head_seen);
  EXPECT_EQ(bytes, 100u);

  // a URL altered on the way is refused by the store
  auto altered = link.value().download_url;
  // Flipping the last character to '1' when it is '0', and to '0' otherwise, always changes the
  // URL, whatever it ended with.
  altered.back() = altered.back() == '0' ? '1' : '0';
  auto r3 = get_blob(blob, altered, sink);
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.error().status, 403);
}

TEST_F(DriveApi, ChangeFeedPages) {
  // The 250 events come back in pages of at most 100: 100, 100, then 50. Every page reports 250 as
  // the last event id, each next cursor is the id of the page's final event, and has_more false on
  // the third page ends the loop.
  drive->add_events("sp1", 250);
  int64_t cursor = 0;
  std::vector<size_t> pages;
  for (;;) {
    auto page = get_changes(api, target, "sp1", cursor);
    ASSERT_TRUE(page.ok());
    pages.push_back(page.value().events.size());
    EXPECT_EQ(page.value().last_event_id, 250);
    if (!page.value().has_more) break;
    cursor = page.value().events.back().id;
  }
  EXPECT_EQ(pages, (std::vector<size_t>{100, 100, 50}));
}

TEST_F(DriveApi, ExpiredTokenIs401) {
  // A revoked token makes the spaces request fail with status 401.
  drive->revoke_token(token);
  auto r = get_spaces(api, target);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status, 401);
}

}  // namespace
}  // namespace norvane::drive::test
