// The HTTP layer: texts, URL policy, failure classes produced for real on loopback sockets, TLS.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "wire_fixture.hpp"

namespace norvane::drive::test {
namespace {

using namespace std::chrono_literals;
using fake::Fault;
using fake::Route;

// rfind starting at position 0 can only match at the very start, so this is a prefix test that
// never scans the rest of the string.
bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

TEST(HttpTexts, StatusTexts) {
  // Codes with no known reason phrase get "<unknown status code>", even inside the 2xx range (299)
  // as well as 5xx (599).
  const std::pair<int, const char*> cases[] = {
      {200, "200 OK"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {408, "408 Request Timeout"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
  // The 4xx/5xx range picks "client error" or "server error", and the URL in the text has its
  // query cut off.
  EXPECT_EQ(status_failure_text(401, "https://h.test/api/drive/spaces?x=1"),
            "HTTP status client error (401 Unauthorized) for url (https://h.test/api/drive/spaces)");
  EXPECT_EQ(status_failure_text(503, "https://h.test/a"),
            "HTTP status server error (503 Service Unavailable) for url (https://h.test/a)");
}

TEST(HttpTexts, UrlsInTextsLoseQueryFragmentAndUserInfo) {
  EXPECT_EQ(redact_url("https://acct.blob.test/c/b?sv=1&sig=SECRET"), "https://acct.blob.test/c/b");
  // Everything from the first '#' is dropped, even a '?' that comes after the fragment.
  EXPECT_EQ(redact_url("https://h.test/a#frag?x"), "https://h.test/a");
  // User info before '@' is removed along with the query, so the password never reaches a message.
  EXPECT_EQ(redact_url("https://user:pw@h.test/a?q"), "https://h.test/a");
  // With no query, fragment or user info, the URL comes back unchanged, port included.
  EXPECT_EQ(redact_url("http://127.0.0.1:8/p"), "http://127.0.0.1:8/p");
}

TEST(HttpPolicy, OnlyHttpsAndLoopbackHttp) {
  const std::pair<const char*, bool> cases[] = {
      {"https://drive.example.test/api", true},
      {"http://127.0.0.1:9/x", true},
      {"http://127.8.9.10/x", true},
      {"http://localhost:9/x", true},
      {"http://[::1]:9/x", true},
      {"http://drive.example.test/x", false},
      {"http://127.0.0.1.evil.test/x", false},
      {"http://10.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"ftp://127.0.0.1/x", false},
      {"/api/drive/spaces", false},
      {"", false},
      {"https://h.test/a b", false},
  };
  // url_refusal returns a value only when the URL is refused, so "allowed" means that no value
  // came back.
  for (const auto& [url, allowed] : cases) EXPECT_EQ(!url_refusal(url).has_value(), allowed) << url;
}

// A port on which nothing listens: bound, then released.
int dead_port() {
  // The port is left zeroed, so bind takes any free loopback port. getsockname then reads which
  // one it got, and close frees it. listen is never called, so a connect to it finds no listener.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
  close(s);
  return ntohs(a.sin_port);
}

TEST(HttpFailures, NoListenerIsNotSentWithTheUrlWithoutQuery) {
  HttpClient c = make_client(HttpClientOptions::api(5s));
  // The query holds "secret" so the test can check that no part of the query leaks into the error
  // text.
  std::string url = "http://127.0.0.1:" + std::to_string(dead_port()) + "/api/drive/tree?space_id=secret";
  HttpRequest req;
  req.url = url;
  auto r = c.send(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpFailureKind::NotSent);
  EXPECT_TRUE(r.error().is_transport());
  EXPECT_TRUE(starts_with(
      r.error().text, "error sending request for url (http://127.0.0.1:" + url.substr(17, url.find('?') - 17) + "): "))
      << r.error().text;
  EXPECT_EQ(r.error().text.find("secret"), std::string::npos);
}

class HttpFailureClasses : public WireTest {};

TEST_F(HttpFailureClasses, FaultsOfTheServerGiveTheirClass) {
  struct Case {
    const char* name;
    Fault fault;
    HttpFailureKind kind;
    const char* text_prefix;
  };
  // Four faults on the spaces route: the header held back past the 400ms limit, the body stalled
  // after 3 bytes, the body cut after 3 bytes, and the connection dropped with no answer.
  Fault stalled_head{Route::Spaces};
  stalled_head.delay_before_head = 5s;
  Fault stalled_body{Route::Spaces};
  stalled_body.stall_after_bytes = 3;
  Fault truncated{Route::Spaces};
  truncated.truncate_after_bytes = 3;
  Fault dropped{Route::Spaces};
  dropped.drop_connection = true;
  const Case cases[] = {
      {"stalled head", stalled_head, HttpFailureKind::TimedOut, "error sending request for url ("},
      {"stalled body", stalled_body, HttpFailureKind::Decode, "error decoding response body"},
      {"truncated body", truncated, HttpFailureKind::Decode, "error decoding response body"},
      {"dropped connection", dropped, HttpFailureKind::NoAnswer, "error sending request for url ("},
  };
  // Short whole-request limit: the stalls end in a fraction of a second.
  HttpClient quick = make_client(HttpClientOptions::api(400ms));
  // The cases run in order against one fake server and one client. The request after the loop
  // expects success, so the client must not be left broken by any of them.
  for (const auto& c : cases) {
    drive->add_fault(c.fault);
    auto r = get_spaces(quick, target);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().failure.kind, c.kind) << c.name << ": " << r.error().text();
    EXPECT_TRUE(starts_with(r.error().text(), c.text_prefix)) << c.name << ": " << r.error().text();
    // Decoding failures carry only "error decoding response body", so the URL check applies just
    // to the sending failures.
    if (c.kind != HttpFailureKind::Decode) {
      // "error sending request for url (" is 31 characters long, so the URL with its closing
      // parenthesis must start right after that prefix.
      EXPECT_EQ(r.error().text().find(drive->base_url() + "/api/drive/spaces)"), 31u) << r.error().text();
    }
  }
  // the client is usable again afterwards
  EXPECT_TRUE(get_spaces(quick, target).ok());
}

TEST_F(HttpFailureClasses, BlobClientCutsAStallNotALongTransfer) {
  // 200000 bytes is far more than the 100 bytes sent before the stall, so the cut lands
  // mid-transfer and not at the end.
  ASSERT_TRUE(drive->put_file({"sp1", "/big.bin", std::string(200000, 'x')}).ok());
  auto link = post_download_url(api, target, {drive->files("sp1").at(0).id});
  ASSERT_TRUE(link.ok());
  // no whole-request limit; cut when under 1 KiB/s for a second
  HttpClient stall_aware = make_client(HttpClientOptions::blob(2s, 1s, 1024));
  Fault stalled{Route::BlobGet};
  stalled.stall_after_bytes = 100;
  drive->add_fault(stalled);
  size_t got = 0;
  // The sink counts each delivered chunk. Returning true asks for more, so any early stop comes
  // from the client.
  DownloadSink sink{nullptr, [&](std::string_view chunk) {
                      got += chunk.size();
                      return true;
                    }};
  auto r = get_blob(stall_aware, link.value().download_url, sink);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ApiErrorKind::Decode);
  // Exactly the 100 bytes sent before the stall reach the sink before the cut.
  EXPECT_EQ(got, 100u);

  Fault slow_head{Route::BlobGet};
  // A 10s wait for the header outlasts the client's limits and is classed as TimedOut, not as a
  // body stall.
  slow_head.delay_before_head = 10s;
  drive->add_fault(slow_head);
  auto r2 = get_blob(stall_aware, link.value().download_url, sink);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().failure.kind, HttpFailureKind::TimedOut);
}

TEST_F(HttpFailureClasses, RecordBodyAboveTheCapIsADecodingFailure) {
  // Fifty space records make the JSON list larger than the 1024-byte cap set below.
  for (int i = 0; i < 50; ++i) drive->add_space({"s" + std::to_string(i), "Space", "slug"});
  HttpClientOptions o = HttpClientOptions::api(5s);
  o.max_body_bytes = 1024;
  HttpClient capped = make_client(o);
  auto r = get_spaces(capped, target);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ApiErrorKind::Decode);
  EXPECT_EQ(r.error().text(), "error decoding response body");
}

TEST_F(HttpFailureClasses, ControlCharactersInHeadersAreRefusedBeforeSending) {
  // The tokens hold CR LF (header injection), a lone LF, a C0 control byte and DEL. Each one must
  // be refused.
  for (const char* bad : {"tok\r\nX-Injected: 1", "tok\n", "tok\x01", "tok\x7f"}) {
    auto r = get_spaces(api, ApiTarget{drive->base_url(), bad});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ApiErrorKind::Builder);
    EXPECT_EQ(r.error().text(), "builder error");
  }
  // The fake server saw no request at all, so each refusal happened before anything was sent.
  EXPECT_TRUE(drive->requests().empty());
}

TEST_F(HttpFailureClasses, PlainHttpToAnotherHostIsRefusedUnsent) {
  // Plain HTTP to a host that is not loopback fails the URL policy, giving a builder error with no
  // request sent.
  auto r = get_spaces(api, ApiTarget{"http://drive.example.test", token});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ApiErrorKind::Builder);
  EXPECT_EQ(r.error().text(), "builder error");
}

TEST_F(HttpFailureClasses, RedirectsAreCheckedAndKeepCredentialsAtHome) {
  // elsewhere on loopback but another origin: followed, without the bearer token
  auto other = norvane::testing::start_fake_drive();
  ASSERT_TRUE(other.ok());
  // The 307 points at a second fake server on another port: a different origin, but still
  // loopback, so the policy lets the redirect be followed.
  Fault moved{Route::Spaces};
  moved.status = 307;
  moved.body = "";
  moved.set_headers = {{"Location", other.value()->base_url() + "/api/drive/spaces"}};
  drive->add_fault(moved);
  auto r = get_spaces(api, target);
  ASSERT_FALSE(r.ok());  // the other server knows no token
  EXPECT_EQ(r.error().status, 401);
  auto seen = other.value()->requests();
  ASSERT_EQ(seen.size(), 1u);
  // The followed request reached the other origin without an Authorization header, which is why
  // that server answered 401.
  EXPECT_FALSE(seen[0].header("authorization").has_value());
  other.value()->stop();

  // to a scheme or host the policy refuses: not followed
  for (const char* where : {"file:///etc/passwd", "http://drive.example.test/api/drive/spaces"}) {
    // A redirect whose Location fails the URL policy is not followed. It ends as NotSent with
    // "redirect refused" in the text.
    Fault away{Route::Spaces};
    away.status = 302;
    away.set_headers = {{"Location", where}};
    drive->add_fault(away);
    auto r2 = get_spaces(api, target);
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error().failure.kind, HttpFailureKind::NotSent) << r2.error().text();
    EXPECT_NE(r2.error().text().find("redirect refused"), std::string::npos) << r2.error().text();
  }
}

// Status-only requests (blob PUTs, completions) read and drop their answer's body, so one client
// keeps one connection for all of them; a body too long to drain is cut, the request still
// succeeds, and the next one opens a new connection.
TEST(HttpKeepAlive, StatusOnlyRequestsKeepTheirConnection) {
  httplib::Server server;
  std::mutex mu;
  std::vector<int> ports;  // the client port of each request: one per connection
  // remote_port is the client's source port, so requests on the same connection share one value.
  auto note = [&](const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mu);
    ports.push_back(req.remote_port);
  };
  server.Put("/blob", [&](const httplib::Request& req, httplib::Response& res) {
    note(req);
    res.status = 201;
  });
  server.Post("/small", [&](const httplib::Request& req, httplib::Response& res) {
    note(req);
    res.set_content(R"({"ok":true})", "application/json");
  });
  server.Post("/large", [&](const httplib::Request& req, httplib::Response& res) {
    note(req);
    res.set_content(std::string(200 * 1024, 'x'), "text/plain");
  });
  server.set_keep_alive_max_count(100);  // the server's default closes after 5 requests
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  // Waits up to about a second for the listener thread before the first request.
  for (int i = 0; i < 1000 && !server.is_running(); ++i) std::this_thread::sleep_for(1ms);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  auto file = std::filesystem::temp_directory_path() / ("nv-keepalive-" + std::to_string(getpid()));
  // The file is exactly 4096 bytes, matching the length given to FileBody below.
  std::ofstream(file, std::ios::binary) << std::string(4096, 'b');
  HttpClient c = make_client(HttpClientOptions::blob(5s, 5s));
  auto status_only = [&](const std::string& method, const std::string& path) {
    HttpRequest req;
    req.method = method;
    req.url = base + path;
    int fd = -1;
    if (method == "PUT") {
      fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      req.file_body = FileBody{fd, 4096};
    } else {
      req.bytes_body = BytesBody{"{}"};
    }
    auto r = c.send_head_only(req);
    if (fd >= 0) ::close(fd);
    // A failed send maps to -1, so any failure shows up as a status mismatch.
    return r.ok() ? r.value().status : -1;
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(status_only("PUT", "/blob"), 201);
    EXPECT_EQ(status_only("POST", "/small"), 200);
  }
  // The 200 KiB answer body is too long to drain, so the connection is cut while the request still
  // reports 200.
  EXPECT_EQ(status_only("POST", "/large"), 200);
  EXPECT_EQ(status_only("PUT", "/blob"), 201);
  server.stop();
  t.join();
  std::filesystem::remove(file);

  // 3 PUT and 3 small POST requests, then the large POST and a final PUT: 8 in total.
  ASSERT_EQ(ports.size(), 8u);
  // Requests 0 through 6, the large POST included, all share the first connection.
  for (size_t i = 1; i < 7; ++i) EXPECT_EQ(ports[i], ports[0]) << "request " << i;
  EXPECT_NE(ports[7], ports[6]) << "the connection cut in a long body is not used again";
}

// A TLS server on loopback with a self-signed certificate made for this test.
TEST(HttpTls, SelfSignedLoopbackServerIsRefused) {
  auto dir = std::filesystem::temp_directory_path() / ("nv-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
      "subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  httplib::SSLServer server(cert.c_str(), key.c_str());
  ASSERT_TRUE(server.is_valid());
  bool reached = false;
  // The handler records whether any request got past the TLS handshake.
  server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    reached = true;
    res.set_content("[]", "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  for (int i = 0; i < 1000 && !server.is_running(); ++i) std::this_thread::sleep_for(1ms);

  HttpClient c = make_client(HttpClientOptions::api(5s));
  auto r = get_spaces(c, ApiTarget{"https://127.0.0.1:" + std::to_string(port), "tok"});
  // The server is stopped and joined before any ASSERT, so an early return cannot leave the
  // listener thread running.
  server.stop();
  t.join();
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(r.ok());
  // A certificate the client does not trust fails the handshake, so the failure is NotSent and the
  // handler is never reached.
  EXPECT_EQ(r.error().failure.kind, HttpFailureKind::NotSent);
  EXPECT_TRUE(starts_with(r.error().text(), "error sending request for url (https://127.0.0.1:" + std::to_string(port) +
                                                "/api/drive/spaces): "))
      << r.error().text();
  EXPECT_FALSE(reached);
}

}  // namespace
}  // namespace norvane::drive::test
