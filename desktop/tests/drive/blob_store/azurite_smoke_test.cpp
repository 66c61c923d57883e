// End to end against the real blob store: upload intent, PUT to azurite, completion, download link
// reading the same bytes back; then the intent's other answers (noop, update, conflict).
#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "drive/wire/wire_fixture.hpp"
#include "signing.hpp"

namespace norvane::drive::test {
namespace {

using namespace std::chrono_literals;

class AzuriteSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    auto az = norvane::testing::shared_azurite();
    // A fatal assertion here ends SetUp and gtest then skips the test body, so `drive` can stay
    // null; TearDown checks for that before using it.
    ASSERT_TRUE(az.ok()) << az.error();
    auto d = norvane::testing::start_fake_drive(az.value());
    ASSERT_TRUE(d.ok()) << d.error();
    drive = std::move(d).value();
    target = ApiTarget{drive->base_url(), drive->add_user({"ana@example.test", "secret", "Ana"})};
    drive->add_space({"sp1", "Documents", "docs"});
  }
  void TearDown() override {
    // `drive` is null when SetUp stopped early; otherwise any violation the fake drive recorded
    // fails the test and is printed in full.
    if (drive) {
      EXPECT_TRUE(drive->violations().empty()) << ::testing::PrintToString(drive->violations());
    }
    // Tests that never uploaded leave no file here; std::filesystem::remove then returns false
    // instead of throwing.
    std::filesystem::remove(file_);
  }

  // Uploads `content` as `path` through the whole protocol; answers the intent.
  UploadIntentResponse upload(const std::string& path, const std::string& content,
                              std::optional<std::pair<std::string, int64_t>> base = std::nullopt) {
    // Fields in order: space, path, declared size, hex SHA-256 of the content, content type, then
    // two empty base fields that `base` fills in below.
    UploadIntentRequest req{"sp1",
                            path,
                            static_cast<int64_t>(content.size()),
                            fake::sha256_hex(content),
                            "application/octet-stream",
                            std::nullopt,
                            std::nullopt};
    // A base (file id, version) makes the intent a change on that version; without one it asks for
    // a new file, which the test expects as "create".
    if (base) {
      req.base_file_id = base->first;
      req.base_version = base->second;
    }
    auto intent = post_upload_intent(api, target, req);
    EXPECT_TRUE(intent.ok()) << intent.error().text();
    // A failed intent, or one without an upload URL (noop, conflict), stops here. A failed one
    // returns a default response, so the caller's field checks fail instead of reading an error
    // result.
    if (!intent.ok() || !intent.value().upload_url) return intent.ok() ? intent.value() : UploadIntentResponse{};
    // rfind(prefix, 0) == 0 is a starts-with test: the upload URL must point at the azurite
    // instance on loopback.
    EXPECT_EQ(intent.value().upload_url->rfind(azurite_prefix(), 0), 0u) << *intent.value().upload_url;

    // put_blob takes a descriptor and a length, not bytes, so the content goes to the scratch file
    // first. The temporary ofstream is flushed and closed at the end of this statement, before the
    // open below.
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << content;
    int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    // The descriptor stays open only for this call and is closed right after it.
    auto put = put_blob(blob, *intent.value().upload_url, "application/octet-stream",
                        FileBody{fd, static_cast<int64_t>(content.size())});
    ::close(fd);
    EXPECT_TRUE(put.ok()) << put.error().text();
    if (!put.ok()) return intent.value();
    // 201 Created is the blob service's answer to a stored block blob.
    EXPECT_EQ(put.value().status, 201);
    // The ETag must be longer than two characters and start with a quote. It is then passed to
    // completion as it was received.
    auto etag = usable_etag(put.value().headers);
    EXPECT_TRUE(etag && etag->size() > 2 && etag->front() == '"') << etag.value_or("(none)");
    // Completion repeats the token, file id and version from the intent with the declared hash and
    // size, so the server can tie the stored blob to this intent.
    auto done = post_upload_complete(api, target,
                                     {*intent.value().upload_token, intent.value().file_id, intent.value().version,
                                      req.sha256, req.size_bytes, etag});
    EXPECT_TRUE(done.ok()) << done.error().text();
    return intent.value();
  }

  // Gets a download link for `file_id` and streams the blob through a sink that appends every
  // chunk to `got`. It returns an empty string when any step fails, which then differs from the
  // expected content.
  std::string download(const std::string& file_id) {
    auto link = post_download_url(api, target, {file_id});
    EXPECT_TRUE(link.ok());
    if (!link.ok()) return {};
    std::string got;
    DownloadSink sink{nullptr, [&](std::string_view c) {
                        got.append(c);
                        return true;
                      }};
    auto r = get_blob(blob, link.value().download_url, sink);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return got;
  }

  // The same loopback address and port that the upload URLs are checked against.
  std::string azurite_prefix() const {
    return "http://127.0.0.1:" + std::to_string(norvane::testing::shared_azurite().value().port) + "/";
  }

  std::unique_ptr<fake::FakeDrive> drive;
  ApiTarget target;
  // API calls take `target` with its user token, while blob calls take only the signed URL, so
  // each kind has its own client.
  HttpClient api = make_client(HttpClientOptions::api(10s));
  HttpClient blob = make_client(HttpClientOptions::blob(10s, 10s));
  // The process id keeps parallel test processes apart. Within one process every upload truncates
  // and reuses the same file.
  std::string file_ = (std::filesystem::temp_directory_path() / ("nv-smoke-" + std::to_string(getpid()))).string();
};

TEST_F(AzuriteSmoke, UploadThenDownloadTheSameBytes) {
  // 300 * 1024 + 7 = 307,207 random bytes, so a lost, duplicated or reordered chunk anywhere
  // changes the byte-for-byte comparison below.
  std::string content(300 * 1024 + 7, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(content.data()), static_cast<int>(content.size()));
  auto created = upload("/reports/q1.bin", content);
  EXPECT_EQ(created.action, "create");
  EXPECT_EQ(created.version, 1);

  auto tree = get_tree(api, target, "sp1");
  ASSERT_TRUE(tree.ok());
  // After one upload the space holds exactly this one file, with the declared path, size and hash.
  ASSERT_EQ(tree.value().files.size(), 1u);
  const ApiFileNode& n = tree.value().files[0];
  EXPECT_EQ(n.path, "/reports/q1.bin");
  EXPECT_EQ(n.size_bytes, static_cast<int64_t>(content.size()));
  EXPECT_EQ(n.sha256, fake::sha256_hex(content));
  EXPECT_EQ(download(n.id), content);

  // the same content again: nothing to upload
  UploadIntentRequest same{
      "sp1", "/reports/q1.bin", static_cast<int64_t>(content.size()), fake::sha256_hex(content), std::nullopt, n.id, 1};
  // Same path, size and hash, no content type, based on the current version 1: the server answers
  // noop and gives no URL to upload to.
  auto noop = post_upload_intent(api, target, same);
  ASSERT_TRUE(noop.ok());
  EXPECT_EQ(noop.value().action, "noop");
  EXPECT_FALSE(noop.value().upload_url.has_value());

  // a change on the current base: a new version
  auto updated = upload("/reports/q1.bin", "second version", std::make_pair(n.id, int64_t{1}));
  EXPECT_EQ(updated.action, "update");
  EXPECT_EQ(updated.version, 2);
  EXPECT_EQ(download(n.id), "second version");

  // a change on a stale base: a conflict, nothing to upload
  UploadIntentRequest stale{"sp1", "/reports/q1.bin", 5, fake::sha256_hex("third"), std::nullopt, n.id, 1};
  auto conflict = post_upload_intent(api, target, stale);
  ASSERT_TRUE(conflict.ok());
  EXPECT_TRUE(conflict.value().conflict);
  EXPECT_EQ(conflict.value().action, "conflict");
  EXPECT_TRUE(conflict.value().conflict_reason.has_value());
  EXPECT_EQ(drive->file(n.id)->version, 2);
}

}  // namespace
}  // namespace norvane::drive::test
