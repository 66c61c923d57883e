#pragma once
// Inside of the fake Drive server, shared by its source files.
#include <httplib.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "blob_store.hpp"
#include "fake_drive.hpp"

namespace norvane::fake {

using Json = nlohmann::ordered_json;

struct FileRec {
  RemoteFile f;
  std::string blob_key;
  uint64_t seq = 0;  // tree order: order of creation
  std::optional<std::string> tree_sha256;
  std::optional<int64_t> tree_size;
};

struct Event {
  int64_t id = 0;
  std::string space_id;
  std::string type;  // "upsert", "delete", "move", "touch"
  std::string file_id;
  std::string path;
};

struct Intent {
  std::string token;
  std::string space_id;
  std::string path;
  std::string file_id;
  int64_t version = 0;
  int64_t size_bytes = 0;
  std::string sha256;
  std::string blob_key;
  std::optional<int64_t> replaces_version;  // the version current when the intent was given
  bool used = false;
};

// An answer being prepared, before faults shape how it is sent.
struct Planned {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "application/json";
};

struct FakeDrive::Impl {
  FakeDrive* owner = nullptr;
  FakeDriveOptions opt;
  httplib::Server server;
  std::thread listener;
  int port = 0;
  std::string base;
  std::unique_ptr<BlobStore> blobs;
  BuiltinBlobStore* builtin = nullptr;

  mutable std::mutex mu;  // everything below
  std::vector<SeedUser> users;
  std::set<std::string> revoked;
  std::vector<SeedSpace> spaces;
  std::map<std::string, FileRec> files;
  uint64_t next_seq = 1;
  std::vector<Event> events;
  int64_t next_event = 1;
  std::map<std::string, Intent> intents;
  std::vector<Fault> faults;
  std::map<Route, std::function<void()>> served_hooks;
  std::vector<LoggedRequest> log;
  std::vector<std::string> violations;
  // Requests held by a delay fault whose action has not run yet (a client may have given up on
  // them, and they still change the server when they run).
  int delayed = 0;
  std::condition_variable delayed_cv;

  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopping = false;

  // Sleeps up to `ms`; false when the server is stopping.
  bool wait_for(std::chrono::milliseconds ms);
  void violation(std::string text);
  void handle(const httplib::Request& req, httplib::Response& res);
  std::optional<Fault> take_fault(Route route);

  // Routes (under `mu`).
  Planned login(const httplib::Request& req);
  Planned spaces_list(const SeedUser& user);
  Planned tree(const SeedUser& user, const std::map<std::string, std::string>& query);
  Planned changes(const SeedUser& user, const std::map<std::string, std::string>& query);
  Planned download_url(const SeedUser& user, const std::string& body);
  Planned upload_intent(const SeedUser& user, const std::string& body);
  Planned upload_complete(const SeedUser& user, const std::string& body);
  Planned delete_file(const SeedUser& user, const std::string& file_id);
  Planned move_file(const SeedUser& user, const std::string& file_id, const std::string& body);
  Planned blob(const httplib::Request& req, Route route, const std::string& key,
               const std::map<std::string, std::string>& query);

  // Helpers (under `mu`).
  const SeedSpace* find_space(const std::string& id) const;
  bool visible(const SeedSpace& s, const SeedUser& u) const;
  FileRec* active_at(const std::string& space_id, const std::string& path);
  void add_event(const std::string& space_id, std::string type, const std::string& file_id, const std::string& path);
  std::string new_file_id();
  std::string new_blob_key(const std::string& file_id);
};

// Control API under "/_test/" (control_api.cpp). Answers true when it handled the request.
bool handle_control(FakeDrive& drive, const httplib::Request& req, httplib::Response& res);

}  // namespace norvane::fake
