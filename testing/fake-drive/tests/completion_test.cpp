// The fake server's check of an upload completion, on both blob stores: it refuses a completion
// whose blob is missing or does not match the intent, and records the store's ETag otherwise.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fake_drive.hpp"
#include "net_fixtures.hpp"
#include "signing.hpp"

namespace norvane::fake {
namespace {

using Json = nlohmann::ordered_json;

// Each test loops over both stores; Azurite uses a shared instance and the built-in store needs
// nothing extra.
enum class Store { Builtin, Azurite };

// A request that gets no response leaves status 0 and both strings empty.
struct Answer {
  int status = 0;
  std::string body;
  std::string etag;
};

// One request to an absolute http://127.0.0.1:<port>/… URL.
Answer send(const std::string& method, const std::string& url, const httplib::Headers& headers,
            const std::string& body = {}, const std::string& type = {}) {
  const std::string scheme = "http://";
  std::string rest = url.substr(scheme.size());
  std::string hostport = rest.substr(0, rest.find('/'));
  std::string target = rest.substr(hostport.size());
  size_t colon = hostport.rfind(':');
  httplib::Client c(hostport.substr(0, colon), std::stoi(hostport.substr(colon + 1)));
  c.set_connection_timeout(5);
  httplib::Result r = method == "PUT" ? c.Put(target.c_str(), headers, body, type.c_str())
                                      : c.Post(target.c_str(), headers, body, type.c_str());
  if (!r) return {};
  return {r->status, r->body, r->get_header_value("etag")};
}

class Completion : public ::testing::Test {
 protected:
  // Each call builds a new drive, replacing the one from the previous loop pass, with one user
  // (whose token auth() sends) and the space "sp1".
  void start(Store store) {
    std::optional<norvane::testing::AzuriteInfo> az;
    if (store == Store::Azurite) {
      auto shared = norvane::testing::shared_azurite();
      ASSERT_TRUE(shared.ok()) << shared.error();
      az = shared.value();
    }
    auto d = norvane::testing::start_fake_drive(az);
    ASSERT_TRUE(d.ok()) << d.error();
    drive = std::move(d).value();
    token = drive->add_user({"ana@example.test", "secret", "Ana"});
    drive->add_space({"sp1", "Documents", "docs"});
  }

  // The contract violations, less those of this test's own client: cpp-httplib always sends a
  // user-agent header, which the program must not.
  std::vector<std::string> violations() const {
    std::vector<std::string> out;
    for (auto& v : drive->violations()) {
      // Filtering is by substring, so any message holding that phrase is dropped.
      if (v.find("a user-agent header was sent") == std::string::npos) out.push_back(v);
    }
    return out;
  }

  httplib::Headers auth() const { return {{"authorization", "Bearer " + token}}; }

  // An intent for `declared` at /a.bin, then (unless `uploaded` is none) a PUT of `uploaded`.
  // Answers the intent and the store's ETag of the PUT.
  std::pair<Json, std::string> intent_then_put(const std::string& declared, std::optional<std::string> uploaded) {
    // The intent declares the size and SHA-256 of `declared`, which the cases may make differ from
    // the uploaded bytes.
    Json req = Json::object();
    req["space_id"] = "sp1";
    req["path"] = "/a.bin";
    req["size_bytes"] = declared.size();
    req["sha256"] = sha256_hex(declared);
    Answer a = send("POST", drive->base_url() + "/api/drive/upload-intent", auth(), req.dump(), "application/json");
    EXPECT_EQ(a.status, 200) << a.body;
    Json intent = Json::parse(a.body);
    std::string etag;
    if (uploaded) {
      // The PUT goes straight to the store's upload URL from the intent, not through the API, and
      // sends only the block-blob header.
      Answer put =
          send("PUT", intent["upload_url"], {{"x-ms-blob-type", "BlockBlob"}}, *uploaded, "application/octet-stream");
      EXPECT_EQ(put.status, 201) << put.body;
      etag = put.etag;
    }
    return {intent, etag};
  }

  // Always declares the digest and size of `declared`; the etag field is sent only when given.
  Answer complete(const Json& intent, const std::string& declared, std::optional<std::string> etag) {
    Json req = Json::object();
    req["upload_token"] = intent["upload_token"];
    req["file_id"] = intent["file_id"];
    req["version"] = intent["version"];
    req["sha256"] = sha256_hex(declared);
    req["size_bytes"] = declared.size();
    if (etag) req["etag"] = *etag;
    return send("POST", drive->base_url() + "/api/drive/upload-complete", auth(), req.dump(), "application/json");
  }

  std::unique_ptr<FakeDrive> drive;
  std::string token;
};

constexpr Store kStores[] = {Store::Builtin, Store::Azurite};
const char* name_of(Store s) { return s == Store::Builtin ? "built-in blobs" : "azurite"; }

TEST_F(Completion, RecordsTheUploadWithTheStoresEtag) {
  for (Store store : kStores) {
    SCOPED_TRACE(name_of(store));
    start(store);
    const std::string content = "the bytes the intent announced";
    auto [intent, etag] = intent_then_put(content, content);
    Answer done = complete(intent, content, etag);
    EXPECT_EQ(done.status, 200) << done.body;
    auto f = drive->file_at("sp1", "/a.bin");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->etag, etag);
    EXPECT_EQ(f->sha256, sha256_hex(content));
    EXPECT_EQ(drive->content(f->id).value(), content);
    EXPECT_TRUE(violations().empty()) << ::testing::PrintToString(violations());
  }
}

// Other bytes of the right size pass on azurite (its properties hold no SHA-256); the built-in
// endpoint sees the bytes arrive and knows their digest, so it refuses them too.
TEST_F(Completion, RefusesAMissingBlobAndOneThatDoesNotMatchTheIntent) {
  struct Case {
    const char* name;
    Store store;
    std::optional<std::string> uploaded;
    const char* violation;
  };
  const std::string declared = "twenty bytes of text";
  const char* missing = "upload-complete: no blob was uploaded for this intent";
  const char* differs = "upload-complete: the uploaded blob's size or SHA-256 differs from the intent";
  // "twenty" is 6 bytes against the declared 20, so the size check catches it on both stores.
  for (const Case& c : {Case{"nothing uploaded", Store::Builtin, std::nullopt, missing},
                        Case{"nothing uploaded", Store::Azurite, std::nullopt, missing},
                        Case{"shorter blob", Store::Builtin, std::string("twenty"), differs},
                        Case{"shorter blob", Store::Azurite, std::string("twenty"), differs},
                        Case{"other bytes, same size", Store::Builtin, std::string("TWENTY BYTES OF TEXT"), differs}}) {
    SCOPED_TRACE(std::string(c.name) + " on " + name_of(c.store));
    start(c.store);
    auto [intent, etag] = intent_then_put(declared, c.uploaded);
    // No etag is sent, so only the blob's presence, size and digest decide the answer.
    Answer done = complete(intent, declared, std::nullopt);
    // Each refusal also leaves no file at the path and records exactly one violation.
    EXPECT_EQ(done.status, 409) << done.body;
    EXPECT_FALSE(drive->file_at("sp1", "/a.bin"));
    EXPECT_EQ(violations(), std::vector<std::string>{c.violation});
  }
}

TEST_F(Completion, AnEtagThatIsNotTheBlobsIsAViolation) {
  for (Store store : kStores) {
    SCOPED_TRACE(name_of(store));
    start(store);
    const std::string content = "some content";
    auto [intent, etag] = intent_then_put(content, content);
    // A made-up etag still completes with 200; the mismatch shows only as a recorded violation.
    Answer done = complete(intent, content, std::string("\"0x8DNOTTHEBLOB\""));
    EXPECT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(violations(),
              std::vector<std::string>{"upload-complete: etag differs from the blob store's: \"0x8DNOTTHEBLOB\""});
  }
}

}  // namespace
}  // namespace norvane::fake
