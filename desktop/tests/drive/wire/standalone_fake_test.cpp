// The fake Drive server as a process, driven through its control API as end-to-end tests do.
#include "wire_fixture.hpp"

namespace norvane::drive::test {
namespace {

using namespace std::chrono_literals;

// Sends the method to base+path, and only a non-empty body gets the JSON content-type and a body.
// A transport failure is a non-fatal failure tagged with the path, and the caller then gets a
// default HttpResponse, so its status check fails instead of the test stopping.
HttpResponse control(HttpClient& c, const std::string& base, const std::string& method, const std::string& path,
                     const std::string& body = "") {
  HttpRequest r;
  r.method = method;
  r.url = base + path;
  if (!body.empty()) {
    r.headers.add("content-type", "application/json");
    r.bytes_body = BytesBody{body};
  }
  auto a = c.send(r);
  EXPECT_TRUE(a.ok()) << path;
  return a.ok() ? a.value() : HttpResponse{};
}

TEST(StandaloneFakeDrive, SeededThroughTheControlApi) {
  auto p = norvane::testing::FakeDriveProcess::start();
  ASSERT_TRUE(p.ok()) << p.error();
  const std::string base = p.value()->base_url();
  // rfind at position 0 is a prefix test: the process must be listening on the loopback address.
  ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u);
  HttpClient c = make_client(HttpClientOptions::api(5s));

  EXPECT_EQ(control(c, base, "POST", "/_test/users",
                    R"({"email":"ana@example.test","password":"pw","display_name":"Ana","token":"t-1"})")
                .head.status,
            200);
  EXPECT_EQ(control(c, base, "POST", "/_test/spaces", R"({"id":"sp1","name":"Docs","slug":"docs"})").head.status, 200);
  EXPECT_EQ(
      control(c, base, "POST", "/_test/files", R"({"space_id":"sp1","path":"/a.txt","content":"abc"})").head.status,
      200);
  // The fault is set for the "spaces" route only, so get_spaces then gets 503 while get_tree on
  // the same target still succeeds.
  EXPECT_EQ(control(c, base, "POST", "/_test/faults", R"({"route":"spaces","status":503})").head.status, 200);

  ApiTarget t{base, "t-1"};
  auto refused = get_spaces(c, t);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().status, 503);
  auto tree = get_tree(c, t, "sp1");
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  // 3 is the length of the seeded content "abc".
  EXPECT_EQ(tree.value().files.at(0).size_bytes, 3);

  // a request without the bearer is a contract violation the tests can read back
  HttpRequest bare;
  bare.url = base + "/api/drive/spaces";
  // ok() here means only that a response came back; the missing bearer shows up in the violations
  // list instead.
  ASSERT_TRUE(c.send(bare).ok());
  auto violations = read_record<std::vector<std::string>>(control(c, base, "GET", "/_test/violations").body);
  ASSERT_TRUE(violations.ok());
  EXPECT_EQ(violations.value(), std::vector<std::string>{"spaces: no authorization header"});
  auto log = control(c, base, "GET", "/_test/requests").body;
  // The request log is searched as raw JSON text for the earlier get_tree call.
  EXPECT_NE(log.find(R"("route":"tree")"), std::string::npos);
}

}  // namespace
}  // namespace norvane::drive::test
