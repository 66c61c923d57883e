#pragma once
// A fake Drive API server for tests: the Drive API's contract (sign-in, spaces, tree, change feed,
// download links, upload intents and completions, deletes and moves, bearer checks) on a loopback
// port, with a request log, a list of contract violations that tests require to be empty, and fault
// injection. Blobs go either to azurite (real Azure Blob Storage behaviour, service-SAS URLs signed
// with the account key) or to a built-in blob endpoint, which also takes faults.
//
// In-process use:
//   auto drive = norvane::fake::FakeDrive::start({}).value();   // built-in blobs
//   drive->add_user({"ana@example.test", "secret", "Ana"});
//   drive->add_space({"sp1", "Docs", "docs"});
//   drive->put_file({"sp1", "/a.txt", "hello"});
//   ... point the client at drive->base_url() ...
//   EXPECT_TRUE(drive->violations().empty());
//
// Standalone use: the `fake-drive` executable prints "BASE_URL=http://127.0.0.1:<port>" first and
// serves the same through the control API under "/_test/" (see control_api.cpp).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "norvane/core/result.hpp"

namespace norvane::fake {

struct AzuriteBlobSettings {
  std::string endpoint;  // "http://127.0.0.1:<port>/<account>" (path style)
  std::string account;
  std::string account_key;  // base64, as azurite was given it
  std::string container = "norvane-drive";
};

struct FakeDriveOptions {
  std::string host = "127.0.0.1";
  int port = 0;                                // 0: a free port
  std::optional<AzuriteBlobSettings> azurite;  // none: the built-in blob endpoint
  int changes_page_size = 100;
  int64_t url_lifetime_secs = 3600;
};

struct SeedUser {
  std::string email;
  std::string password;
  std::string display_name;
  std::string token;  // empty: a random one
};

struct SeedSpace {
  std::string id;
  std::string name;
  std::string slug;
  std::string type = "team";
  std::string sensitivity = "internal";
  std::string sync_policy = "allowed";
  std::vector<std::string> visible_to;  // user e-mails; empty: every user
};

struct SeedFile {
  std::string space_id;
  std::string path;  // inside the space, e.g. "/reports/q1.pdf"
  std::string content;
  std::string id;  // empty: generated
  std::optional<std::string> folder_id;
  int64_t version = 1;
  std::string status = "active";
  // What the tree tells about the file, when a test wants it to lie (the real content is stored).
  std::optional<std::string> tree_sha256;  // replaces the digest; "" leaves the key out
  std::optional<int64_t> tree_size_bytes;
};

// A file as the server holds it.
struct RemoteFile {
  std::string id;
  std::string space_id;
  std::string path;
  std::optional<std::string> folder_id;
  int64_t version = 0;
  std::string sha256;
  int64_t size_bytes = 0;
  std::optional<std::string> etag;
  std::string status;
};

enum class Route {
  Any,
  Login,
  Spaces,
  Tree,
  Changes,
  DownloadUrl,
  UploadIntent,
  UploadComplete,
  DeleteFile,
  MoveFile,
  BlobGet,  // built-in blob endpoint only
  BlobPut,  // built-in blob endpoint only
  Unknown,
};
const char* route_name(Route r);
std::optional<Route> route_from_name(std::string_view name);

// A fault applies to the next `times` requests of its route (0: to every one until cleared). The
// first matching fault, in the order added, wins.
struct Fault {
  Route route = Route::Any;
  int times = 1;
  std::chrono::milliseconds delay_before_head{0};
  bool drop_connection = false;     // close the connection without an answer (after the delay)
  std::optional<int> status;        // answer this instead of serving the request (state unchanged)
  std::optional<std::string> body;  // with `status`: the body (default {"detail":"injected fault"})
  std::string content_type = "application/json";
  std::optional<size_t> stall_after_bytes;                       // send this many body bytes, then stall until stopped
  std::optional<size_t> truncate_after_bytes;                    // declare the full length, send this many, close
  std::vector<std::pair<std::string, std::string>> set_headers;  // replace or add
  std::vector<std::string> remove_headers;
  std::vector<std::pair<std::string, std::string>> add_headers;  // added as further lines
};

struct LoggedRequest {
  Route route = Route::Unknown;
  std::string method;
  std::string path;   // raw, as sent (percent-encoding kept)
  std::string query;  // raw; the value of a `sig` parameter replaced by "REDACTED"
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;                                          // API bodies; empty for blob bodies
  size_t body_size = 0;
  int status = 0;  // 0 when the connection was dropped
  std::optional<std::string> header(std::string_view name) const;
};

class FakeDrive {
 public:
  static Result<std::unique_ptr<FakeDrive>, std::string> start(FakeDriveOptions options = {});
  ~FakeDrive();
  FakeDrive(const FakeDrive&) = delete;
  FakeDrive& operator=(const FakeDrive&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:<port>"
  int port() const;
  void stop();

  // Seeding and server-side changes (each change adds an event to the space's feed).
  std::string add_user(SeedUser user);  // returns the token
  void revoke_token(const std::string& token);
  void add_space(SeedSpace space);
  Result<std::string, std::string> put_file(SeedFile file);  // returns the file id
  bool remove_file(const std::string& file_id);
  bool move_file(const std::string& file_id, const std::string& new_path);
  void add_events(const std::string& space_id, int count);

  // Inspection.
  std::vector<SeedSpace> spaces() const;
  std::optional<RemoteFile> file(const std::string& file_id) const;
  std::optional<RemoteFile> file_at(const std::string& space_id, const std::string& path) const;
  std::vector<RemoteFile> files(const std::string& space_id) const;
  Result<std::string, std::string> content(const std::string& file_id) const;  // reads the blob
  int64_t last_event_id() const;

  // Faults.
  void add_fault(Fault fault);
  void clear_faults();
  // Called on the server's thread after each request of `route` was served (its changes made) and
  // before the answer goes out, until replaced (an empty function removes it): a test kills its
  // client there, as after the server's work and before the client learns of it.
  void on_served(Route route, std::function<void()> hook);
  // Waits until every request held by a delay fault has run its action (false after `at_most`).
  bool wait_for_delayed_requests(std::chrono::milliseconds at_most);

  // Observation.
  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests(Route route) const;
  void clear_requests();
  std::vector<std::string> violations() const;

  struct Impl;

 private:
  explicit FakeDrive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvane::fake
