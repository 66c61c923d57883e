// How each operation fails, with which text and retry flag: refused statuses, unreachable and
// stalled servers, broken and unreadable answers, local files that cannot be sent or that change
// while they are sent. Faults come from the fake server's injection, on real loopback sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <thread>

#include "client_fixture.hpp"
#include "norvane/core/error.hpp"
#include "norvane/core/fs.hpp"

namespace norvane::drive::test {
namespace {

using core::RemoteError;
using fake::Fault;
using fake::Route;

// rfind from position 0 only matches at the start, so this is a starts-with test.
bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// A port on which nothing listens: bound, then released.
int dead_port() {
  // The zeroed address has port 0, so bind lets the kernel choose a free loopback port, and
  // getsockname reads back which one. After close nothing listens there.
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

// The failure of one operation, or none when it succeeded.
using Op = std::function<std::optional<RemoteError>(DriveClient&)>;

// Reduces any result type with ok() and error() to its error, or nullopt on success, so calls with
// different return types fit one Op.
template <typename R>
std::optional<RemoteError> failure_of(const R& r) {
  if (r.ok()) return std::nullopt;
  return r.error();
}

// Each Op makes one call with fixed arguments (file "f-x", space "sp1"), so what it reports
// depends on the injected fault or the unreachable base.
Op intent_op() {
  return [](DriveClient& c) { return failure_of(c.request_upload_intent(intent_for("/f.txt", "abc"))); };
}
Op complete_op() {
  return [](DriveClient& c) {
    return failure_of(c.complete_upload({"upl-x", "f-x", 1, fake::sha256_hex("abc"), 3, std::nullopt}));
  };
}
Op delete_op() {
  return [](DriveClient& c) { return failure_of(c.delete_remote_file("f-x")); };
}
Op move_op() {
  return [](DriveClient& c) { return failure_of(c.move_remote_file("f-x", "/g.txt")); };
}
Op versions_op() {
  return [](DriveClient& c) { return failure_of(c.current_versions("sp1", {"f-x"})); };
}

// Retry rule shown by the table: 5xx through 599, 429, 408 and 401 are retryable, and other 4xx
// are final. For example, 599 is retryable with "<unknown status code>" but 600 falls outside and
// is final.
TEST_F(DriveClientTest, RefusedStatuses) {
  const auto file = write("f.txt", "abc");
  // Each run first fetches a fresh URL through upload_url(). In the BlobPut cases only the blob
  // route has a fault, so that intent still succeeds.
  auto put_op = [&](DriveClient& c) { return failure_of(c.put_blob(upload_url(), "text/plain", file)); };
  struct Case {
    Route route;
    int status;
    std::string message;
    bool retryable;
  };
  // Messages read "<operation> refusé (HTTP <code> <reason>)". The reason text comes from the
  // status code, and an unknown code gets a placeholder.
  const Case cases[] = {
      {Route::UploadIntent, 503, "upload-intent refusé (HTTP 503 Service Unavailable)", true},
      {Route::UploadIntent, 500, "upload-intent refusé (HTTP 500 Internal Server Error)", true},
      {Route::UploadIntent, 599, "upload-intent refusé (HTTP 599 <unknown status code>)", true},
      {Route::UploadIntent, 429, "upload-intent refusé (HTTP 429 Too Many Requests)", true},
      // a passing time-out or an expired session must not make the upload final
      {Route::UploadIntent, 408, "upload-intent refusé (HTTP 408 Request Timeout)", true},
      {Route::UploadIntent, 401, "upload-intent refusé (HTTP 401 Unauthorized)", true},
      {Route::UploadIntent, 403, "upload-intent refusé (HTTP 403 Forbidden)", false},
      {Route::UploadIntent, 404, "upload-intent refusé (HTTP 404 Not Found)", false},
      {Route::UploadIntent, 400, "upload-intent refusé (HTTP 400 Bad Request)", false},
      {Route::UploadIntent, 600, "upload-intent refusé (HTTP 600 <unknown status code>)", false},
      {Route::BlobPut, 403, "Azure Blob a refusé l'upload (HTTP 403 Forbidden)", false},
      {Route::BlobPut, 413, "Azure Blob a refusé l'upload (HTTP 413 Payload Too Large)", false},
      {Route::BlobPut, 503, "Azure Blob a refusé l'upload (HTTP 503 Service Unavailable)", true},
      {Route::BlobPut, 408, "Azure Blob a refusé l'upload (HTTP 408 Request Timeout)", true},
      {Route::UploadComplete, 409, "upload-complete refusé (HTTP 409 Conflict)", false},
      {Route::UploadComplete, 502, "upload-complete refusé (HTTP 502 Bad Gateway)", true},
      {Route::UploadComplete, 401, "upload-complete refusé (HTTP 401 Unauthorized)", true},
      {Route::DeleteFile, 404, "suppression distante refusée (HTTP 404 Not Found)", false},
      {Route::DeleteFile, 429, "suppression distante refusée (HTTP 429 Too Many Requests)", true},
      {Route::MoveFile, 409, "déplacement distant refusé (HTTP 409 Conflict)", false},
      {Route::MoveFile, 504, "déplacement distant refusé (HTTP 504 Gateway Timeout)", true},
      {Route::Tree, 503, "vérification des versions refusée (HTTP 503 Service Unavailable)", true},
      {Route::Tree, 403, "vérification des versions refusée (HTTP 403 Forbidden)", false},
  };
  DriveClient c = client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    // Tree maps to current_versions, because checking versions lists the tree. MoveFile, the only
    // route left, falls to the last branch.
    Op op = k.route == Route::UploadIntent     ? intent_op()
            : k.route == Route::BlobPut        ? Op(put_op)
            : k.route == Route::UploadComplete ? complete_op()
            : k.route == Route::DeleteFile     ? delete_op()
            : k.route == Route::Tree           ? versions_op()
                                               : move_op();
    // A fault with only a route and a status makes that route answer the status. Clearing it after
    // each case keeps one fault active at a time.
    Fault f;
    f.route = k.route;
    f.status = k.status;
    drive->add_fault(f);
    EXPECT_EQ(op(c), (RemoteError{k.message, k.retryable}));
    drive->clear_faults();
  }
}

TEST_F(DriveClientTest, UnreadableVersionListingIsFinal) {
  DriveClient c = client();
  Fault f;
  f.route = Route::Tree;
  f.status = 200;
  // A 200 answer whose file entry lacks the other fields cannot be decoded. That is final, unlike
  // a refused 5xx.
  f.body = R"({"files":[{"id":"f-x"}]})";
  drive->add_fault(f);
  EXPECT_EQ(versions_op()(c),
            (RemoteError{"réponse de vérification des versions invalide : error decoding response body", false}));
}

// An unreachable or stalled server says so (`unreachable`), so the queue stops its run at once;
// an answer, whatever its status, does not.
TEST_F(DriveClientTest, UnreachableServerIsRetryableAndKeepsSignedQueriesOut) {
  // Every call here fails to connect, since nothing listens on the port.
  const std::string base = "http://127.0.0.1:" + std::to_string(dead_port());
  DriveClient c = make_drive_client(base, token);
  // The cause text after ": " depends on the system, so only the prefix is compared. It names the
  // full request URL, including the encoded file id for delete and move.
  const std::pair<Op, std::string> cases[] = {
      {intent_op(),
       "upload-intent injoignable : error sending request for url (" + base + "/api/drive/upload-intent): "},
      {complete_op(),
       "upload-complete injoignable : error sending request for url (" + base + "/api/drive/upload-complete): "},
      {delete_op(),
       "suppression distante injoignable : error sending request for url (" + base + "/api/drive/files/f-x): "},
      {move_op(),
       "déplacement distant injoignable : error sending request for url (" + base + "/api/drive/files/f-x/move): "},
      {versions_op(),
       "vérification des versions injoignable : error sending request for url (" + base + "/api/drive/tree): "},
  };
  for (const auto& [op, prefix] : cases) {
    auto e = op(c);
    ASSERT_TRUE(e);
    EXPECT_TRUE(starts_with(e->message, prefix)) << e->message;
    EXPECT_TRUE(e->retryable);
    // `unreachable` is set only for failures to get any answer. Refused statuses in the tests
    // above report the status instead.
    EXPECT_TRUE(e->unreachable) << e->message;
  }

  const auto file = write("f.txt", "abc");
  // The signed query holds a signature and permissions. The message below shows the URL only up to
  // its path.
  auto put = c.put_blob(base + "/_blob/files/f-1/k?sv=2021-08-06&sp=cw&sig=S3CR3T%2Bsig", "text/plain", file);
  ASSERT_FALSE(put.ok());
  EXPECT_TRUE(starts_with(put.error().message,
                          "PUT Blob impossible : error sending request for url (" + base + "/_blob/files/f-1/k): "))
      << put.error().message;
  EXPECT_EQ(put.error().message.find("S3CR3T"), std::string::npos);
  EXPECT_EQ(put.error().message.find("sp=cw"), std::string::npos);
  EXPECT_TRUE(put.error().retryable);
  EXPECT_TRUE(put.error().unreachable);
}

TEST_F(DriveClientTest, UnusableUploadUrlSendsNothing) {
  DriveClient c = client();
  const auto file = write("f.txt", "abc");
  // None of these is a usable http URL to a blob endpoint. Each fails before anything is sent,
  // with the same retryable builder error.
  for (const std::string url :
       {"file:///etc/passwd", "ftp://127.0.0.1/x", "http://blob.example.test/c/b?sig=x", "", "/_blob/relative"}) {
    SCOPED_TRACE(url);
    auto put = c.put_blob(url, "text/plain", file);
    ASSERT_FALSE(put.ok());
    EXPECT_EQ(put.error(), (RemoteError{"PUT Blob impossible : builder error", true}));
  }
  // The log is empty, including the intent route, because this test never asks for an upload URL.
  EXPECT_TRUE(drive->requests().empty());
}

TEST_F(DriveClientTest, StalledServersTimeOutRetryably) {
  DriveClientOptions o = quick_options();
  // The fault below holds the head back 10s. That is longer than the 300ms API limit and the blob
  // client's stall detection, so every call ends on its own limit.
  o.api = HttpClientOptions::api(300ms);
  o.blob = HttpClientOptions::blob(2s, 1s);
  DriveClient c = client(o);
  const auto file = write("f.txt", "abc");
  // Fetched before any fault is set, so this intent is answered normally.
  const std::string url = upload_url();
  auto put_op = [&](DriveClient& dc) { return failure_of(dc.put_blob(url, "text/plain", file)); };
  const std::tuple<Route, Op, std::string> cases[] = {
      {Route::UploadIntent, intent_op(), "upload-intent injoignable : error sending request for url ("},
      {Route::UploadComplete, complete_op(), "upload-complete injoignable : error sending request for url ("},
      {Route::DeleteFile, delete_op(), "suppression distante injoignable : error sending request for url ("},
      {Route::MoveFile, move_op(), "déplacement distant injoignable : error sending request for url ("},
      {Route::Tree, versions_op(), "vérification des versions injoignable : error sending request for url ("},
      // the blob client has no whole-request limit: its stall detection cuts a head that never comes
      {Route::BlobPut, put_op, "PUT Blob impossible : error sending request for url ("},
  };
  for (const auto& [route, op, prefix] : cases) {
    SCOPED_TRACE(prefix);
    Fault f;
    f.route = route;
    f.delay_before_head = 10s;
    drive->add_fault(f);
    auto e = op(c);
    ASSERT_TRUE(e);
    EXPECT_TRUE(starts_with(e->message, prefix)) << e->message;
    EXPECT_TRUE(e->retryable);
    EXPECT_TRUE(e->unreachable);
    drive->clear_faults();
  }
}

// A body that starts and then stops (stalled past the 500ms limit) or is cut short after 10 bytes
// cannot be decoded, but it is retryable. A connection dropped before any answer counts as
// unreachable.
TEST_F(DriveClientTest, IntentAnswersThatBreakOffAreRetryable) {
  DriveClientOptions o = quick_options();
  o.api = HttpClientOptions::api(500ms);
  DriveClient c = client(o);
  const RemoteError broken{"réponse upload-intent invalide : error decoding response body", true};
  Fault stalled;
  stalled.route = Route::UploadIntent;
  stalled.stall_after_bytes = 10;
  drive->add_fault(stalled);
  EXPECT_EQ(intent_op()(c), broken);

  Fault truncated;
  truncated.route = Route::UploadIntent;
  truncated.truncate_after_bytes = 10;
  drive->add_fault(truncated);
  EXPECT_EQ(intent_op()(c), broken);

  Fault dropped;
  dropped.route = Route::UploadIntent;
  dropped.drop_connection = true;
  drive->add_fault(dropped);
  auto e = intent_op()(c);
  ASSERT_TRUE(e);
  EXPECT_TRUE(starts_with(e->message, "upload-intent injoignable : error sending request for url (")) << e->message;
  EXPECT_TRUE(e->retryable);
  EXPECT_TRUE(e->unreachable) << "a connection dropped before the answer";
}

TEST_F(DriveClientTest, UnreadableIntentAnswersAreFinal) {
  // Each body is answered with 200 and must be refused: empty or blank text, missing fields, a
  // fractional version, 9223372036854775808 (one above the int64 maximum), null for a required
  // field, a wrong type, a repeated key, text after the object, an array, or extra bytes before
  // the object.
  const std::string bodies[] = {
      "",
      "   ",
      R"({})",
      R"({"action":"create","file_id":"f"})",
      R"({"action":"create","file_id":"f","version":1.5})",
      R"({"action":"create","file_id":"f","version":9223372036854775808})",
      R"({"action":null,"file_id":"f","version":1})",
      R"({"action":"create","file_id":"f","version":1,"conflict":null})",
      R"({"action":"create","file_id":"f","version":1,"upload_url":7})",
      R"({"action":"create","file_id":"f","file_id":"g","version":1})",
      R"({"action":"create","file_id":"f","version":1} x)",
      R"([{"action":"create","file_id":"f","version":1}])",
      "\xEF\xBB\xBF{\"action\":\"create\",\"file_id\":\"f\",\"version\":1}",
  };
  DriveClient c = client();
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    Fault f;
    f.route = Route::UploadIntent;
    f.status = 200;
    f.body = body;
    drive->add_fault(f);
    // An answer that decodes wrongly is final, unlike one that breaks off.
    EXPECT_EQ(intent_op()(c), (RemoteError{"réponse upload-intent invalide : error decoding response body", false}));
  }

  // the same reader accepts what the record allows: unknown keys, null optionals, a negative version
  Fault ok;
  ok.route = Route::UploadIntent;
  ok.status = 201;
  // Status 201 is accepted too. Nested unknown keys are skipped, a null upload_url means none, and
  // a negative version is kept as it is.
  ok.body = R"({"action":"noop","extra":{"a":[1,{"b":null}]},"upload_url":null,"file_id":"f-9","version":-3})";
  drive->add_fault(ok);
  auto r = c.request_upload_intent(intent_for("/f.txt", "abc"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value(),
            (core::UploadIntentResponse{"noop", std::nullopt, std::nullopt, "f-9", -3, false, std::nullopt}));
}

// The descriptor of this process that has `path` open, or -1.
int fd_of(const std::filesystem::path& path) {
  // Linux only: each entry of /proc/self/fd links to the file it has open. An entry closed during
  // the scan makes read_symlink fail through `ec` and yields no match.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == path) return std::stoi(e.path().filename().string());
  }
  return -1;
}

// How far the descriptor has been read.
int64_t read_offset(int fd) {
  // The fdinfo "pos:" field is the current file offset. The result is -1 when the field is not
  // found.
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
  std::string key;
  int64_t value = -1;
  while (in >> key) {
    if (key == "pos:") {
      in >> value;
      break;
    }
  }
  return value;
}

TEST_F(DriveClientTest, LocalFileThatCannotBeReadSendsNothing) {
  DriveClient c = client();
  const std::string url = upload_url();
  const auto regular = write("regular.txt", "abc");
  const auto folder = dir / "folder";
  std::filesystem::create_directory(folder);
  const auto link = dir / "link.txt";
  std::filesystem::create_symlink(regular, link);
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // Every local read failure is retryable, and its text carries the system error text for the
  // code.
  auto unreadable = [](int e) { return RemoteError{"lecture fichier impossible : " + core::os_error_text(e), true}; };
  EXPECT_EQ(failure_of(c.put_blob(url, "text/plain", dir / "missing.txt")), unreadable(ENOENT));
  EXPECT_EQ(failure_of(c.put_blob(url, "text/plain", folder)), unreadable(EISDIR));
  EXPECT_EQ(failure_of(c.put_blob(url, "text/plain", link)), unreadable(ELOOP));
  EXPECT_EQ(failure_of(c.put_blob(url, "text/plain", fifo)), unreadable(EINVAL));
  {
    // While `faults` is in scope, the callback's nonzero errno is injected for the matching
    // operation and path. Here only opening `regular` fails; the scope ends at the closing brace.
    core::fs::ScopedFsFaults faults([&](core::fs::FsOp op, const std::filesystem::path& p) {
      return op == core::fs::FsOp::Open && p == regular ? EACCES : 0;
    });
    EXPECT_EQ(failure_of(c.put_blob(url, "text/plain", regular)), unreadable(EACCES));
  }
  {
    // the size cannot be read: the blob store refuses a PUT without a length, so none is sent
    core::fs::ScopedFsFaults faults([&](core::fs::FsOp op, const std::filesystem::path& p) {
      return op == core::fs::FsOp::Stat && p == regular ? EIO : 0;
    });
    EXPECT_EQ(failure_of(c.put_blob(url, "text/plain", regular)), unreadable(EIO));
  }
  // None of these failures reached the blob route, and no descriptor to `regular` is left open.
  EXPECT_TRUE(drive->requests(Route::BlobPut).empty());
  EXPECT_EQ(fd_of(regular), -1) << "the file is closed in every case";
}

TEST_F(DriveClientTest, FileThatChangesSizeWhileSentFails) {
  DriveClient c = client();
  const RemoteError changed{"PUT Blob impossible : le fichier a changé de taille pendant l'envoi", true};

  // Each case holds the answer back long enough to change the file while the upload is open.
  auto put_while = [&](const std::filesystem::path& file, const std::function<void(int fd)>& change) {
    const std::string url = upload_url();
    Fault f;
    f.route = Route::BlobPut;
    f.delay_before_head = 1s;
    drive->add_fault(f);
    std::optional<RemoteError> result;
    std::thread t([&] { result = failure_of(c.put_blob(url, "application/octet-stream", file)); });
    int fd = -1;
    for (int i = 0; i < 20000 && fd < 0; ++i) {
      fd = fd_of(file);
      if (fd < 0) std::this_thread::sleep_for(100us);
    }
    // If the descriptor is never seen, the change is skipped and EXPECT_GE below fails the test.
    if (fd >= 0) change(fd);
    t.join();
    EXPECT_GE(fd, 0);
    drive->clear_faults();
    return result;
  };

  // grows once every declared byte was read: exactly the declared bytes went out, then it fails
  const std::string content(1000, 'g');
  const auto growing = write("growing.bin", content);
  auto grew = put_while(growing, [&](int fd) {
    // Waits until the offset reaches all 1000 declared bytes, then appends 8 more. The server
    // still gets exactly 1000 bytes with content-length 1000, and the client reports the change.
    for (int i = 0; i < 20000 && read_offset(fd) < 1000; ++i) std::this_thread::sleep_for(100us);
    std::ofstream(growing, std::ios::binary | std::ios::app) << "appended";
  });
  EXPECT_EQ(grew, changed);
  auto puts = drive->requests(Route::BlobPut);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body_size, 1000u);
  EXPECT_EQ(puts[0].header("content-length"), "1000");

  // shrinks after the first bytes were read
  const auto shrinking = write("shrinking.bin", std::string(8 << 20, 's'));
  auto shrank = put_while(shrinking, [&](int fd) {
    for (int i = 0; i < 20000 && read_offset(fd) <= 0; ++i) std::this_thread::sleep_for(100us);
    std::filesystem::resize_file(shrinking, 100);
  });
  EXPECT_EQ(shrank, changed);
}

}  // namespace
}  // namespace norvane::drive::test
