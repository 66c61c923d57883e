/*
 * Runs an HTTP server that imitates the Drive API for client tests and records how the client used
 * it. Every request enters Impl::handle, which classifies it into a Route, logs it with its
 * signature redacted and takes any matching fault. It then answers from the fault, sends blob
 * routes to the built-in store, or authenticates a bearer token and dispatches to one API handler,
 * all under the shared mutex mu. Handlers keep users, spaces, files, upload intents and one
 * ordered event log in Impl, and record each departure from the expected protocol as a violation
 * for tests to read. Some violations also change the answer; others leave it unchanged.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "fake_drive_impl.hpp"
#include "norvane/core/json.hpp"
#include "signing.hpp"

namespace norvane::fake {

namespace {

int64_t now_unix() { return static_cast<int64_t>(std::time(nullptr)); }

// ASCII-only lowering; logged header names are stored in this form, which makes lookups by name
// case-insensitive.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Serializes the body with dump(), in compact form; the status and body are the only fields set.
Planned json_answer(int status, const Json& body) {
  Planned p;
  p.status = status;
  p.body = body.dump();
  return p;
}

// Error answers share the shape {"detail":"<text>"}.
Planned detail(int status, const std::string& text) { return json_answer(status, Json{{"detail", text}}); }

// Unlike the control API's parser, a repeated key keeps its first value and an empty key is
// dropped: "a=1&a=2&=x" gives {a:"1"}. The empty() test in the loop condition makes an empty query
// give an empty map.
std::map<std::string, std::string> parse_query(const std::string& query) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i <= query.size() && !query.empty()) {
    size_t amp = query.find('&', i);
    std::string part = query.substr(i, amp == std::string::npos ? std::string::npos : amp - i);
    size_t eq = part.find('=');
    std::string k = query_decode(part.substr(0, eq));
    std::string v = eq == std::string::npos ? "" : query_decode(part.substr(eq + 1));
    if (!k.empty()) out.emplace(k, v);
    if (amp == std::string::npos) break;
    i = amp + 1;
  }
  return out;
}

// Only a sig parameter at the very start or right after '&' is rewritten: "se=9&sp=r&sig=abc"
// becomes "se=9&sp=r&sig=REDACTED", while "xsig=1" is left as it is.
std::string redact_sig(const std::string& query) {
  size_t p = query.find("sig=");
  if (p == std::string::npos || (p > 0 && query[p - 1] != '&')) return query;
  size_t end = query.find('&', p);
  return query.substr(0, p + 4) + "REDACTED" + (end == std::string::npos ? "" : query.substr(end));
}

// Closes the server side of one client connection without an answer. cpp-httplib keeps the socket
// to itself; the connection is found by its two ports.
void drop_connection(int local_port, int remote_port) {
  // /proc/self/fd lists this process's open descriptors; each one that is a connected socket is
  // matched on its local and peer ports.
  DIR* d = opendir("/proc/self/fd");
  if (!d) return;
  while (dirent* e = readdir(d)) {
    int fd = std::atoi(e->d_name);
    // Skips the standard streams; "." and ".." convert to 0 with atoi and are skipped here too.
    if (fd <= 2) continue;
    sockaddr_storage a{}, b{};
    socklen_t la = sizeof a, lb = sizeof b;
    // Non-socket and unconnected descriptors fail one of these two calls and are passed over.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &la) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&b), &lb) != 0) continue;
    auto port_of = [](const sockaddr_storage& s) -> int {
      if (s.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(s).sin_port);
      if (s.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(s).sin6_port);
      return -1;
    };
    if (port_of(a) == local_port && port_of(b) == remote_port) {
      // Linger on with a zero timeout makes the eventual close reset the connection instead of
      // draining it, and shutdown stops both directions at once, so the client sees the connection
      // cut with no answer.
      linger l{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      shutdown(fd, SHUT_RDWR);
    }
  }
  closedir(d);
}

// A declared body field: its name, the JSON type it must have, and whether it may be left out.
enum class T { Str, Int, Bool };
struct Key {
  const char* name;
  T type;
  bool required;
};

// Checks a JSON request body against its declared form: compact, an object whose keys follow the
// declared order, every required key present, no unknown key, no null. Problems become violations.
std::optional<Json> check_body(FakeDrive::Impl& d, const char* what, const std::string& body,
                               const std::vector<Key>& keys) {
  // The syntax check and its error text come from norvane::json::parse; only the root value is
  // kept for the checks below.
  auto doc = norvane::json::parse(body);
  if (!doc.ok()) {
    d.violation(std::string(what) + ": body is not one JSON value: " + doc.error().text());
    return std::nullopt;
  }
  Json v = doc.value().root();
  if (!v.is_object()) {
    d.violation(std::string(what) + ": body is not an object");
    return std::nullopt;
  }
  // Re-serializing and comparing enforces compact form. For example, {"email": "a"} with a space
  // is recorded as a violation, but the body is still accepted.
  if (v.dump() != body) d.violation(std::string(what) + ": body is not compact JSON");
  // next is the index of the first declared key not yet passed. Each body key is searched from
  // next onward, and a required key skipped on the way is reported missing. With keys (email,
  // password), the body {"password":…,"email":…} finds password at index 1, reporting email
  // missing; email is then not found after that and is reported out of order.
  size_t next = 0;
  bool ok = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    size_t k = next;
    while (k < keys.size() && it.key() != keys[k].name) ++k;
    // A key not found from next onward either appears earlier in the declared order or is not
    // declared at all; any_of tells the two apart for the message.
    if (k == keys.size()) {
      bool known = std::any_of(keys.begin(), keys.end(), [&](const Key& x) { return it.key() == x.name; });
      d.violation(std::string(what) + (known ? ": key out of order: " : ": unknown key: ") + it.key());
      ok = false;
      continue;
    }
    for (size_t m = next; m < k; ++m) {
      if (keys[m].required) {
        d.violation(std::string(what) + ": missing key: " + keys[m].name);
        ok = false;
      }
    }
    next = k + 1;
    const Json& val = it.value();
    // A non-integer number for an Int key, or any value of another kind, fails this test.
    bool type_ok = (keys[k].type == T::Str && val.is_string()) || (keys[k].type == T::Int && val.is_number_integer()) ||
                   (keys[k].type == T::Bool && val.is_boolean());
    // A null is reported as such rather than as a wrong type.
    if (val.is_null()) {
      d.violation(std::string(what) + ": null sent for " + it.key() + " (absent values are left out)");
      ok = false;
    } else if (!type_ok) {
      d.violation(std::string(what) + ": wrong type for " + it.key());
      ok = false;
    }
  }
  // Required keys declared after the last key that matched never appeared in the body.
  for (size_t m = next; m < keys.size(); ++m) {
    if (keys[m].required) {
      d.violation(std::string(what) + ": missing key: " + keys[m].name);
      ok = false;
    }
  }
  // Any missing, unknown, misordered, null or mistyped key refuses the body; a compact-form
  // violation on its own does not.
  if (!ok) return std::nullopt;
  return v;
}

// Exactly 64 characters, all digits or lower-case a to f; an upper-case digest fails.
bool is_sha256_hex(const std::string& s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Builds one tree entry. Seeded tree overrides replace the reported size and digest, folder_id and
// etag are left out when absent (the control API writes null instead), and sha256 is left out when
// empty.
Json node_json(const FileRec& r) {
  Json n = Json::object();
  n["id"] = r.f.id;
  if (r.f.folder_id) n["folder_id"] = *r.f.folder_id;
  n["path"] = r.f.path;
  n["size_bytes"] = r.tree_size ? *r.tree_size : r.f.size_bytes;
  std::string sha = r.tree_sha256 ? *r.tree_sha256 : r.f.sha256;
  if (!sha.empty()) n["sha256"] = sha;
  if (r.f.etag) n["etag"] = *r.f.etag;
  n["current_version"] = r.f.version;
  n["status"] = r.f.status;
  return n;
}

}  // namespace

// These names appear in violations and the request log, and route_from_name maps them back for the
// control API's faults.
const char* route_name(Route r) {
  switch (r) {
    case Route::Any: return "any";
    case Route::Login: return "login";
    case Route::Spaces: return "spaces";
    case Route::Tree: return "tree";
    case Route::Changes: return "changes";
    case Route::DownloadUrl: return "download-url";
    case Route::UploadIntent: return "upload-intent";
    case Route::UploadComplete: return "upload-complete";
    case Route::DeleteFile: return "delete";
    case Route::MoveFile: return "move";
    case Route::BlobGet: return "blob-get";
    case Route::BlobPut: return "blob-put";
    case Route::Unknown: return "unknown";
  }
  return "unknown";
}

// Route::Unknown is not in the list, so "unknown" and any other name give std::nullopt.
std::optional<Route> route_from_name(std::string_view name) {
  for (Route r :
       {Route::Any, Route::Login, Route::Spaces, Route::Tree, Route::Changes, Route::DownloadUrl, Route::UploadIntent,
        Route::UploadComplete, Route::DeleteFile, Route::MoveFile, Route::BlobGet, Route::BlobPut}) {
    if (name == route_name(r)) return r;
  }
  return std::nullopt;
}

// The name is lowered because handle stores header names in lower case; the first match wins when
// a name occurs more than once.
std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  std::string n = lower(std::string(name));
  for (const auto& [k, v] : headers) {
    if (k == n) return v;
  }
  return std::nullopt;
}

// --- plumbing ---------------------------------------------------------------------------------

bool FakeDrive::Impl::wait_for(std::chrono::milliseconds ms) {
  // Returns true when the full time passed and false when stop() set stopping, which wakes the
  // wait early.
  std::unique_lock<std::mutex> lock(stop_mu);
  return !stop_cv.wait_for(lock, ms, [&] { return stopping; });
}

// Callers hold mu; texts are kept in the order they occur.
void FakeDrive::Impl::violation(std::string text) { violations.push_back(std::move(text)); }

// Takes the first fault, in insertion order, that names this route or Any. The copy is made before
// the count drops, so the last use still returns the fault even as it is erased. Callers hold mu.
std::optional<Fault> FakeDrive::Impl::take_fault(Route route) {
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->route != Route::Any && it->route != route) continue;
    Fault f = *it;
    if (it->times > 0 && --it->times == 0) faults.erase(it);
    return f;
  }
  return std::nullopt;
}

// The pointer is into the spaces vector and is used only while mu is held, since add_space may
// reallocate it.
const SeedSpace* FakeDrive::Impl::find_space(const std::string& id) const {
  for (const auto& s : spaces) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// An empty visible_to means every user sees the space; otherwise the user's email must be listed.
bool FakeDrive::Impl::visible(const SeedSpace& s, const SeedUser& u) const {
  return s.visible_to.empty() || std::find(s.visible_to.begin(), s.visible_to.end(), u.email) != s.visible_to.end();
}

// Only status "active" occupies a path, so a file seeded with another status does not block
// creates or moves onto it.
FileRec* FakeDrive::Impl::active_at(const std::string& space_id, const std::string& path) {
  for (auto& [id, r] : files) {
    if (r.f.space_id == space_id && r.f.path == path && r.f.status == "active") return &r;
  }
  return nullptr;
}

void FakeDrive::Impl::add_event(const std::string& space_id, std::string type, const std::string& file_id,
                                const std::string& path) {
  // Ids come from one counter shared by all spaces, so one space's events are increasing but not
  // consecutive.
  events.push_back(Event{next_event++, space_id, std::move(type), file_id, path});
}

std::string FakeDrive::Impl::new_file_id() { return "f-" + random_hex(8); }
// The random suffix gives each upload intent its own key, so an upload in progress never
// overwrites the blob the current version still points to.
std::string FakeDrive::Impl::new_blob_key(const std::string& file_id) {
  return "files/" + file_id + "/" + random_hex(6);
}

// --- routing ----------------------------------------------------------------------------------

void FakeDrive::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  // target is split once here: the path chooses the route and the raw query is kept for logging
  // and parsing.
  std::string target = req.target;
  size_t qpos = target.find('?');
  std::string path = target.substr(0, qpos);
  std::string query = qpos == std::string::npos ? "" : target.substr(qpos + 1);

  // Control routes skip route matching, logging, faults and violation checks entirely.
  if (path.rfind("/_test/", 0) == 0) {
    handle_control(*owner, req, res);
    return;
  }

  Route route = Route::Unknown;
  std::string file_id;
  std::string blob_key;
  // "POST /api/drive/files/f-1/move" gives MoveFile with id "f-1", and "DELETE
  // /api/drive/files/f-1" gives DeleteFile. An id that contains a further slash leaves the route
  // Unknown, and the id is percent-decoded.
  const std::string files_prefix = "/api/drive/files/";
  if (path == "/api/drive/desktop/login" && req.method == "POST") {
    route = Route::Login;
  } else if (path == "/api/drive/spaces" && req.method == "GET") {
    route = Route::Spaces;
  } else if (path == "/api/drive/tree" && req.method == "GET") {
    route = Route::Tree;
  } else if (path == "/api/drive/changes" && req.method == "GET") {
    route = Route::Changes;
  } else if (path == "/api/drive/download-url" && req.method == "POST") {
    route = Route::DownloadUrl;
  } else if (path == "/api/drive/upload-intent" && req.method == "POST") {
    route = Route::UploadIntent;
  } else if (path == "/api/drive/upload-complete" && req.method == "POST") {
    route = Route::UploadComplete;
  } else if (path.rfind(files_prefix, 0) == 0) {
    std::string rest = path.substr(files_prefix.size());
    const std::string move_suffix = "/move";
    if (req.method == "POST" && rest.size() > move_suffix.size() &&
        rest.compare(rest.size() - move_suffix.size(), move_suffix.size(), move_suffix) == 0) {
      rest.resize(rest.size() - move_suffix.size());
      if (rest.find('/') == std::string::npos) {
        route = Route::MoveFile;
        file_id = query_decode(rest);
      }
    } else if (req.method == "DELETE" && !rest.empty() && rest.find('/') == std::string::npos) {
      route = Route::DeleteFile;
      file_id = query_decode(rest);
    }
  } else if (path.rfind("/_blob/", 0) == 0 && builtin) {
    blob_key = path.substr(7);
    if (req.method == "GET") route = Route::BlobGet;
    if (req.method == "PUT") route = Route::BlobPut;
  }

  LoggedRequest rec;
  rec.route = route;
  rec.method = req.method;
  rec.path = path;
  // Only the logged copy is redacted; blob() still checks the signature in the full query.
  rec.query = redact_sig(query);
  for (const auto& [k, v] : req.headers) {
    std::string n = lower(k);
    // cpp-httplib adds these to what it received; they are not the client's
    if (n == "remote_addr" || n == "remote_port" || n == "local_addr" || n == "local_port") continue;
    rec.headers.emplace_back(n, v);
  }
  // Blob bodies are not kept in the log, but body_size still records their length.
  bool is_blob = route == Route::BlobGet || route == Route::BlobPut;
  rec.body = is_blob ? std::string() : req.body;
  rec.body_size = req.body.size();

  // Taken once per request under mu, so a fault is used up even when this request is then dropped
  // or stalled.
  std::optional<Fault> fault;
  {
    std::lock_guard<std::mutex> lock(mu);
    fault = take_fault(route);
  }
  // Counted from before the delay until the answer is shaped, whichever way the handler ends.
  struct DelayedRequest {
    // Set only once a delay has started, so the destructor decrements delayed exactly once for
    // each increment, on every way out of handle including the early return after a drop.
    Impl* d = nullptr;
    ~DelayedRequest() {
      if (!d) return;
      std::lock_guard<std::mutex> lock(d->mu);
      --d->delayed;
      d->delayed_cv.notify_all();
    }
  } delayed_request;
  if (fault && fault->delay_before_head.count() > 0) {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++delayed;
    }
    delayed_request.d = this;
    // The wait ends early when stop() is called, so shutdown is not held up by a long delay.
    wait_for(fault->delay_before_head);
  }
  // A dropped request is logged with status 0 and its socket is cut; the 500 set afterwards cannot
  // reach the client over the shut socket.
  if (fault && fault->drop_connection) {
    {
      std::lock_guard<std::mutex> lock(mu);
      rec.status = 0;
      log.push_back(std::move(rec));
    }
    drop_connection(req.local_port, req.remote_port);
    res.status = 500;
    return;
  }

  Planned p;
  std::function<void()> served_hook;
  {
    std::lock_guard<std::mutex> lock(mu);
    // The hook is copied under mu and run only after mu is released, so it may call FakeDrive
    // methods that lock mu themselves.
    if (auto hook = served_hooks.find(route); hook != served_hooks.end()) served_hook = hook->second;
    // A user-agent header is a violation on every route, blob routes included, though the request
    // is still served.
    if (rec.header("user-agent")) violation(std::string(route_name(route)) + ": a user-agent header was sent");
    // An injected status replaces the handler's answer entirely, with a default detail body when
    // the fault names none.
    if (fault && fault->status) {
      p.status = *fault->status;
      p.body = fault->body ? *fault->body : std::string(R"({"detail":"injected fault"})");
      p.content_type = fault->content_type;
    } else if (route == Route::Unknown) {
      violation("request to no route of the API: " + req.method + " " + path);
      p = detail(404, "Not Found");
    } else if (is_blob) {
      // An authorization header sent to the blob store is recorded but does not stop the request
      // from being served.
      if (rec.header("authorization"))
        violation(std::string(route_name(route)) + ": authorization sent to the blob store");
      p = blob(req, route, blob_key, parse_query(query));
    } else if (route == Route::Login) {
      if (rec.header("authorization")) violation("login: authorization header sent");
      p = login(req);
    } else {
      // Expects "Bearer <token>". The token must belong to a seeded user and not be revoked; if
      // several users share a token, the last one listed wins.
      auto auth = rec.header("authorization");
      const SeedUser* user = nullptr;
      const std::string prefix = "Bearer ";
      if (!auth) {
        violation(std::string(route_name(route)) + ": no authorization header");
      } else if (auth->rfind(prefix, 0) != 0) {
        violation(std::string(route_name(route)) + ": authorization is not a bearer token");
      } else {
        std::string token = auth->substr(prefix.size());
        for (const auto& u : users) {
          if (u.token == token && !revoked.count(token)) user = &u;
        }
      }
      // Routes that carry a JSON body must label it exactly "application/json", so
      // "application/json; charset=utf-8" is recorded as a violation; other routes must send no
      // body at all.
      bool json_body = route == Route::DownloadUrl || route == Route::UploadIntent || route == Route::UploadComplete ||
                       route == Route::MoveFile;
      if (json_body && rec.header("content-type") != std::optional<std::string>("application/json")) {
        violation(std::string(route_name(route)) + ": content-type is not application/json");
      }
      if (!json_body && !req.body.empty()) violation(std::string(route_name(route)) + ": unexpected request body");
      // Without a valid user every API route answers 401, even after the violations above.
      if (!user) {
        p = detail(401, "Not authenticated");
      } else {
        auto q = parse_query(query);
        switch (route) {
          case Route::Spaces: p = spaces_list(*user); break;
          case Route::Tree: p = tree(*user, q); break;
          case Route::Changes: p = changes(*user, q); break;
          case Route::DownloadUrl: p = download_url(*user, req.body); break;
          case Route::UploadIntent: p = upload_intent(*user, req.body); break;
          case Route::UploadComplete: p = upload_complete(*user, req.body); break;
          case Route::DeleteFile: p = delete_file(*user, file_id); break;
          case Route::MoveFile: p = move_file(*user, file_id, req.body); break;
          default: p = detail(404, "Not Found"); break;
        }
      }
    }
    // The log entry gets the final status in the same critical section that produced the answer,
    // so requests() never sees a request without its status.
    rec.status = p.status;
    log.push_back(rec);
  }
  // Runs after the request is logged and before the answer is sent.
  if (served_hook) served_hook();

  // Shape the answer.
  std::multimap<std::string, std::string> headers;
  // Header shaping runs in order: remove, then set (replace), then add. For example, removing
  // "etag" and then setting "ETag: x" leaves a single "ETag: x". Names are compared
  // case-insensitively.
  for (auto& [k, v] : p.headers) headers.emplace(k, v);
  if (fault) {
    for (const auto& name : fault->remove_headers) {
      for (auto it = headers.begin(); it != headers.end();) {
        it = lower(it->first) == lower(name) ? headers.erase(it) : std::next(it);
      }
    }
    for (const auto& [k, v] : fault->set_headers) {
      for (auto it = headers.begin(); it != headers.end();) {
        it = lower(it->first) == lower(k) ? headers.erase(it) : std::next(it);
      }
      headers.emplace(k, v);
    }
    for (const auto& [k, v] : fault->add_headers) headers.emplace(k, v);
  }
  res.status = p.status;
  for (const auto& [k, v] : headers) res.headers.emplace(k, v);

  // The provider declares the full body length but writes only the first cut bytes. For a 100-byte
  // body with truncate_after 40, Content-Length says 100, 40 bytes are sent and the connection
  // closes. With a stall it first waits up to ten minutes, or until stop().
  if (fault && (fault->stall_after_bytes || fault->truncate_after_bytes)) {
    // A shared_ptr keeps the body alive, since the provider runs after handle has returned.
    auto body = std::make_shared<std::string>(std::move(p.body));
    bool stall = fault->stall_after_bytes.has_value();
    // Clamped to the body size, so a cut past the end sends the whole body normally.
    size_t cut = std::min(body->size(), stall ? *fault->stall_after_bytes : *fault->truncate_after_bytes);
    res.set_content_provider(body->size(), p.content_type,
                             [this, body, cut, stall](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset < cut) {
                                 sink.write(body->data() + offset, cut - offset);
                                 return true;
                               }
                               if (stall) wait_for(std::chrono::minutes(10));
                               return false;  // the connection closes short of the declared length
                             });
    return;
  }
  // A 204 with no body gets no content set, and so no Content-Type.
  if (p.body.empty() && p.status == 204) return;
  res.set_content(p.body, p.content_type);
}

// --- lifecycle --------------------------------------------------------------------------------

FakeDrive::FakeDrive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }

// The destructor stops the server, so destroying a FakeDrive joins its listener thread.
FakeDrive::~FakeDrive() { stop(); }

Result<std::unique_ptr<FakeDrive>, std::string> FakeDrive::start(FakeDriveOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->opt = options;
  Impl* d = impl.get();
  // Idle keep-alive connections close after 2 seconds, and reads and writes time out after 30.
  d->server.set_keep_alive_timeout(2);
  // Answers go out in two writes (head, body); without TCP_NODELAY every answer waits for the
  // client's delayed ACK (~40 ms), which would make the fake, not the client, the bottleneck.
  d->server.set_tcp_nodelay(true);
  d->server.set_read_timeout(30);
  d->server.set_write_timeout(30);
  auto h = [d](const httplib::Request& req, httplib::Response& res) { d->handle(req, res); };
  // Every GET, POST, PUT and DELETE path goes to the one handler, which does its own routing.
  d->server.Get(".*", h);
  d->server.Post(".*", h);
  d->server.Put(".*", h);
  d->server.Delete(".*", h);
  // Port 0 lets the system pick a free port, and bind_to_any_port returns it; a fixed port that
  // fails to bind gives -1.
  if (options.port == 0) {
    d->port = d->server.bind_to_any_port(options.host);
  } else {
    d->port = d->server.bind_to_port(options.host, options.port) ? options.port : -1;
  }
  if (d->port <= 0) return err(std::string("cannot listen on ") + options.host);
  d->base = "http://" + options.host + ":" + std::to_string(d->port);
  // The blob store is chosen after binding, so the built-in store's base URL already carries the
  // real port.
  if (options.azurite) {
    auto st = AzuriteBlobStore::open(*options.azurite);
    if (!st.ok()) return err(std::move(st).error());
    d->blobs = std::move(st).value();
  } else {
    auto b = std::make_unique<BuiltinBlobStore>(d->base);
    // builtin is set only in built-in mode; handle uses it to decide whether "/_blob/" paths are
    // routed at all.
    d->builtin = b.get();
    d->blobs = std::move(b);
  }
  d->listener = std::thread([d] { d->server.listen_after_bind(); });
  // stop() only acts on a running server: wait until the accept loop runs.
  for (int i = 0; i < 5000 && !d->server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The constructor sets owner, which handle needs to pass control requests on to handle_control.
  return std::unique_ptr<FakeDrive>(new FakeDrive(std::move(impl)));
}

// Sets stopping under stop_mu and wakes every wait_for, so delayed and stalled handlers finish
// before the server stops and the listener is joined. A second call, as the destructor makes after
// an explicit stop, finds the listener already joined.
void FakeDrive::stop() {
  if (!impl_) return;
  {
    std::lock_guard<std::mutex> lock(impl_->stop_mu);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  impl_->server.stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

std::string FakeDrive::base_url() const { return impl_->base; }
int FakeDrive::port() const { return impl_->port; }

// --- seeding and inspection -------------------------------------------------------------------

std::string FakeDrive::add_user(SeedUser user) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // An empty token is replaced with a generated one, and the caller gets back the token actually
  // stored.
  if (user.token.empty()) user.token = "tok-" + random_hex(16);
  impl_->users.push_back(user);
  return user.token;
}

void FakeDrive::revoke_token(const std::string& token) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->revoked.insert(token);
}

void FakeDrive::add_space(SeedSpace space) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->spaces.push_back(std::move(space));
}

// mu is released around the blob store write, which may be a network request to azurite. Reusing
// an existing id replaces that record but keeps its seq, so its place in listings does not change.
// Each call logs an "upsert" event.
Result<std::string, std::string> FakeDrive::put_file(SeedFile file) {
  std::string id;
  std::string key;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!impl_->find_space(file.space_id)) return err("unknown space " + file.space_id);
    id = file.id.empty() ? impl_->new_file_id() : file.id;
    key = impl_->new_blob_key(id);
  }
  auto etag = impl_->blobs->put(key, file.content);
  if (!etag.ok()) return err(std::move(etag).error());
  std::lock_guard<std::mutex> lock(impl_->mu);
  FileRec& r = impl_->files[id];
  // seq is assigned only to a record that has none yet, fixing the file's position in creation
  // order.
  if (r.seq == 0) r.seq = impl_->next_seq++;
  r.f = RemoteFile{id,
                   file.space_id,
                   file.path,
                   file.folder_id,
                   file.version,
                   sha256_hex(file.content),
                   static_cast<int64_t>(file.content.size()),
                   etag.value(),
                   file.status};
  r.blob_key = key;
  r.tree_sha256 = file.tree_sha256;
  r.tree_size = file.tree_size_bytes;
  impl_->add_event(file.space_id, "upsert", id, file.path);
  return id;
}

// Removes the record entirely, after recording the delete event that needs its path; the blob
// itself stays in the store.
bool FakeDrive::remove_file(const std::string& file_id) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->files.find(file_id);
  if (it == impl_->files.end()) return false;
  impl_->add_event(it->second.f.space_id, "delete", file_id, it->second.f.path);
  impl_->files.erase(it);
  return true;
}

// Unlike the API's move, this path does not check whether another active file already holds the
// destination.
bool FakeDrive::move_file(const std::string& file_id, const std::string& new_path) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->files.find(file_id);
  if (it == impl_->files.end()) return false;
  it->second.f.path = new_path;
  impl_->add_event(it->second.f.space_id, "move", file_id, new_path);
  return true;
}

// Touch events carry no file_id or path, and changes() leaves both keys out for them.
void FakeDrive::add_events(const std::string& space_id, int count) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (int i = 0; i < count; ++i) impl_->add_event(space_id, "touch", "", "");
}

std::vector<SeedSpace> FakeDrive::spaces() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->spaces;
}

std::optional<RemoteFile> FakeDrive::file(const std::string& file_id) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->files.find(file_id);
  if (it == impl_->files.end()) return std::nullopt;
  return it->second.f;
}

std::optional<RemoteFile> FakeDrive::file_at(const std::string& space_id, const std::string& path) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  FileRec* r = impl_->active_at(space_id, path);
  if (!r) return std::nullopt;
  return r->f;
}

std::vector<RemoteFile> FakeDrive::files(const std::string& space_id) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<const FileRec*> recs;
  for (const auto& [id, r] : impl_->files) {
    if (r.f.space_id == space_id) recs.push_back(&r);
  }
  // Sorting by seq gives creation order, independent of the map's id order.
  std::sort(recs.begin(), recs.end(), [](const FileRec* a, const FileRec* b) { return a->seq < b->seq; });
  std::vector<RemoteFile> out;
  for (const auto* r : recs) out.push_back(r->f);
  return out;
}

// Only the key lookup holds mu; the store read happens outside the lock, as in put_file.
Result<std::string, std::string> FakeDrive::content(const std::string& file_id) const {
  std::string key;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto it = impl_->files.find(file_id);
    if (it == impl_->files.end()) return err("unknown file " + file_id);
    key = it->second.blob_key;
  }
  auto b = impl_->blobs->get(key);
  if (!b.ok()) return err(std::move(b).error());
  if (!b.value()) return err("blob missing for " + file_id);
  return b.value()->content;
}

// next_event is the id the next event will get, so this is the newest id so far.
int64_t FakeDrive::last_event_id() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->next_event - 1;
}

void FakeDrive::add_fault(Fault fault) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults.push_back(std::move(fault));
}

// Registers one hook per route, replacing any earlier one; an empty function removes it.
void FakeDrive::on_served(Route route, std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (hook)
    impl_->served_hooks[route] = std::move(hook);
  else
    impl_->served_hooks.erase(route);
}

void FakeDrive::clear_faults() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults.clear();
}

// Returns true once no request is inside a delay, or false after at_most has passed. A delayed
// request counts until its answer is shaped.
bool FakeDrive::wait_for_delayed_requests(std::chrono::milliseconds at_most) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->delayed_cv.wait_for(lock, at_most, [&] { return impl_->delayed == 0; });
}

std::vector<LoggedRequest> FakeDrive::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->log;
}

std::vector<LoggedRequest> FakeDrive::requests(Route route) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<LoggedRequest> out;
  for (const auto& r : impl_->log) {
    if (r.route == route) out.push_back(r);
  }
  return out;
}

void FakeDrive::clear_requests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->log.clear();
}

std::vector<std::string> FakeDrive::violations() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->violations;
}

// --- API routes -------------------------------------------------------------------------------

Planned FakeDrive::Impl::login(const httplib::Request& req) {
  // The body must be exactly {"email":…,"password":…}, compact and in that order.
  auto v = check_body(*this, "login", req.body, {{"email", T::Str, true}, {"password", T::Str, true}});
  if (!v) return detail(422, "Corps de requête invalide");
  for (const auto& u : users) {
    // The first user whose email and password both match is answered; several users may share an
    // email.
    if (u.email == (*v)["email"].get<std::string>() && u.password == (*v)["password"].get<std::string>()) {
      Json a = Json::object();
      a["access_token"] = u.token;
      a["user_email"] = u.email;
      a["display_name"] = u.display_name;
      return json_answer(200, a);
    }
  }
  return detail(401, "Identifiants invalides");
}

Planned FakeDrive::Impl::spaces_list(const SeedUser& user) {
  Json arr = Json::array();
  for (const auto& s : spaces) {
    if (!visible(s, user)) continue;
    Json o = Json::object();
    o["id"] = s.id;
    o["name"] = s.name;
    o["slug"] = s.slug;
    o["type"] = s.type;
    o["sensitivity"] = s.sensitivity;
    o["sync_policy"] = s.sync_policy;
    arr.push_back(o);
  }
  return json_answer(200, arr);
}

// The query must hold space_id and nothing else. An unknown space gives 404 before visibility is
// checked; a hidden one gives 403.
Planned FakeDrive::Impl::tree(const SeedUser& user, const std::map<std::string, std::string>& query) {
  auto sid = query.find("space_id");
  if (sid == query.end() || query.size() != 1) {
    violation("tree: the query must hold space_id alone");
    return detail(422, "space_id requis");
  }
  const SeedSpace* s = find_space(sid->second);
  if (!s) return detail(404, "Espace introuvable");
  if (!visible(*s, user)) return detail(403, "Accès refusé");
  std::vector<const FileRec*> recs;
  for (const auto& [id, r] : files) {
    if (r.f.space_id == s->id) recs.push_back(&r);
  }
  std::sort(recs.begin(), recs.end(), [](const FileRec* a, const FileRec* b) { return a->seq < b->seq; });
  Json arr = Json::array();
  for (const auto* r : recs) arr.push_back(node_json(*r));
  return json_answer(200, Json{{"files", arr}});
}

// The cursor is exclusive: only events with an id above since_event_id are returned. With a page
// size of 2 and three newer events, two come back with has_more true. last_event_id is the newest
// id across all spaces, not the last one on the page.
Planned FakeDrive::Impl::changes(const SeedUser& user, const std::map<std::string, std::string>& query) {
  auto sid = query.find("space_id");
  auto since = query.find("since_event_id");
  if (sid == query.end() || since == query.end() || query.size() != 2) {
    violation("changes: the query must hold space_id and since_event_id");
    return detail(422, "paramètres requis");
  }
  int64_t cursor = 0;
  try {
    size_t used = 0;
    cursor = std::stoll(since->second, &used);
    // std::stoll stops at the first non-digit, so "12x" would parse as 12; comparing the consumed
    // length refuses it.
    if (used != since->second.size()) throw std::invalid_argument("trailing");
  } catch (...) {
    violation("changes: since_event_id is not a decimal integer: " + since->second);
    return detail(422, "since_event_id invalide");
  }
  const SeedSpace* s = find_space(sid->second);
  if (!s) return detail(404, "Espace introuvable");
  if (!visible(*s, user)) return detail(403, "Accès refusé");
  Json evs = Json::array();
  bool more = false;
  for (const auto& e : events) {
    if (e.space_id != s->id || e.id <= cursor) continue;
    // A page size of 0 gives empty pages with has_more true for as long as matching events remain.
    if (static_cast<int>(evs.size()) == opt.changes_page_size) {
      more = true;
      break;
    }
    Json o = Json::object();
    o["id"] = e.id;
    o["type"] = e.type;
    if (!e.file_id.empty()) o["file_id"] = e.file_id;
    if (!e.path.empty()) o["path"] = e.path;
    evs.push_back(o);
  }
  Json page = Json::object();
  page["last_event_id"] = next_event - 1;
  page["events"] = evs;
  page["has_more"] = more;
  return json_answer(200, page);
}

Planned FakeDrive::Impl::download_url(const SeedUser& user, const std::string& body) {
  auto v = check_body(*this, "download-url", body, {{"file_id", T::Str, true}});
  if (!v) return detail(422, "Corps de requête invalide");
  auto it = files.find((*v)["file_id"].get<std::string>());
  if (it == files.end()) return detail(404, "Fichier introuvable");
  const SeedSpace* s = find_space(it->second.f.space_id);
  if (!s || !visible(*s, user)) return detail(403, "Accès refusé");
  Json a = Json::object();
  // The URL lives for url_lifetime_secs from now, in whichever store is configured.
  a["download_url"] = blobs->download_url(it->second.blob_key, now_unix() + opt.url_lifetime_secs);
  return json_answer(200, a);
}

// Decides among noop (same digest and size already active at the path), conflict (a file is there
// and the base does not name its current version), update and create. Only update and create
// record an intent and return an upload URL.
Planned FakeDrive::Impl::upload_intent(const SeedUser& user, const std::string& body) {
  auto v = check_body(*this, "upload-intent", body,
                      {{"space_id", T::Str, true},
                       {"path", T::Str, true},
                       {"size_bytes", T::Int, true},
                       {"sha256", T::Str, true},
                       {"content_type", T::Str, false},
                       {"base_file_id", T::Str, false},
                       {"base_version", T::Int, false}});
  if (!v) return detail(422, "Corps de requête invalide");
  const Json& b = *v;
  std::string space_id = b["space_id"], path = b["path"], sha = b["sha256"];
  int64_t size = b["size_bytes"];
  // These three checks only record violations; the request still goes on.
  if (path.empty() || path[0] != '/') violation("upload-intent: path does not begin with '/': " + path);
  if (!is_sha256_hex(sha)) violation("upload-intent: sha256 is not 64 lower-case hex digits");
  if (size < 0) violation("upload-intent: negative size");
  if (b.contains("base_file_id") != b.contains("base_version")) {
    violation("upload-intent: base_file_id and base_version go together");
  }
  const SeedSpace* s = find_space(space_id);
  if (!s) return detail(404, "Espace introuvable");
  if (!visible(*s, user)) return detail(403, "Accès refusé");
  // Uploads need a sync_policy of exactly "allowed"; any other value gives 403.
  if (s->sync_policy != "allowed") return detail(403, "Synchronisation interdite pour cet espace");

  Json a = Json::object();
  FileRec* cur = active_at(space_id, path);
  Intent in;
  if (cur && cur->f.sha256 == sha && cur->f.size_bytes == size) {
    a["action"] = "noop";
    a["file_id"] = cur->f.id;
    a["version"] = cur->f.version;
    a["conflict"] = false;
    return json_answer(200, a);
  }
  if (cur) {
    // Both base fields must be present and match the current file's id and version; otherwise the
    // answer is a 200 that reports a conflict.
    bool on_current = b.contains("base_file_id") && b["base_file_id"] == cur->f.id && b.contains("base_version") &&
                      b["base_version"] == cur->f.version;
    if (!on_current) {
      a["action"] = "conflict";
      a["file_id"] = cur->f.id;
      a["version"] = cur->f.version;
      a["conflict"] = true;
      a["conflict_reason"] = "Le fichier distant a changé (version " + std::to_string(cur->f.version) + ")";
      return json_answer(200, a);
    }
    in.file_id = cur->f.id;
    // The intent remembers which version it replaces, so upload_complete can detect a change made
    // while the bytes were uploading.
    in.version = cur->f.version + 1;
    in.replaces_version = cur->f.version;
  } else {
    in.file_id = new_file_id();
    in.version = 1;
  }
  in.token = "upl-" + random_hex(16);
  in.space_id = space_id;
  in.path = path;
  in.size_bytes = size;
  in.sha256 = sha;
  // Each intent gets a fresh blob key, so the current version's blob stays readable until
  // completion.
  in.blob_key = new_blob_key(in.file_id);
  intents[in.token] = in;
  a["action"] = cur ? "update" : "create";
  a["upload_url"] = blobs->upload_url(in.blob_key, now_unix() + opt.url_lifetime_secs);
  a["upload_token"] = in.token;
  a["file_id"] = in.file_id;
  a["version"] = in.version;
  a["conflict"] = false;
  return json_answer(200, a);
}

// Checks the token, the named fields against the intent, then the stored blob, and finally that
// the path has not changed since the intent was made; each failure answers without using the
// token.
Planned FakeDrive::Impl::upload_complete(const SeedUser&, const std::string& body) {
  auto v = check_body(*this, "upload-complete", body,
                      {{"upload_token", T::Str, true},
                       {"file_id", T::Str, true},
                       {"version", T::Int, true},
                       {"sha256", T::Str, true},
                       {"size_bytes", T::Int, true},
                       {"etag", T::Str, false}});
  if (!v) return detail(422, "Corps de requête invalide");
  const Json& b = *v;
  auto it = intents.find(b["upload_token"].get<std::string>());
  if (it == intents.end()) {
    violation("upload-complete: unknown upload token");
    return detail(404, "Jeton d'upload inconnu");
  }
  Intent& in = it->second;
  // A token can complete only one upload.
  if (in.used) {
    violation("upload-complete: upload token used twice");
    return detail(409, "Upload déjà finalisé");
  }
  if (b["file_id"] != in.file_id || b["version"] != in.version || b["sha256"] != in.sha256 ||
      b["size_bytes"] != in.size_bytes) {
    violation("upload-complete: file_id, version, sha256 or size_bytes differ from the intent");
    return detail(409, "La finalisation ne correspond pas à l'intention");
  }
  // The blob's properties, not its bytes: reading every upload back would double the store's
  // work in every push. The size always, the digest where the store knows it, and the ETag the
  // client names must be the blob's current one (the very bytes it wrote).
  auto props = blobs->properties(in.blob_key);
  // A blob store failure is answered with 502, carrying the store's message.
  if (!props.ok()) return detail(502, props.error());
  if (!props.value()) {
    violation("upload-complete: no blob was uploaded for this intent");
    return detail(409, "Blob absent");
  }
  const BlobProperties& bp = *props.value();
  // The size is always compared, and the SHA-256 only when the store reports one (the built-in
  // store).
  if (bp.size_bytes != in.size_bytes || (bp.sha256 && *bp.sha256 != in.sha256)) {
    violation("upload-complete: the uploaded blob's size or SHA-256 differs from the intent");
    return detail(409, "Le contenu envoyé ne correspond pas à l'intention");
  }
  // An ETag mismatch is only recorded; the record keeps the store's ETag either way.
  if (b.contains("etag") && b["etag"] != bp.etag) {
    violation("upload-complete: etag differs from the blob store's: " + b["etag"].get<std::string>());
  }
  // An update needs the path still to hold the replaced version of the same file; a create needs
  // the path still to be free. For example, when two creates for one path both upload, the first
  // completion wins and the second gets 409.
  FileRec* cur = active_at(in.space_id, in.path);
  if (in.replaces_version ? (!cur || cur->f.id != in.file_id || cur->f.version != *in.replaces_version)
                          : cur != nullptr) {
    return detail(409, "Le fichier distant a changé pendant l'envoi");
  }
  // Marked used only after every check passes, so a completion refused above can be retried with
  // the same token.
  in.used = true;
  FileRec& r = files[in.file_id];
  if (r.seq == 0) r.seq = next_seq++;
  // An updated file keeps its folder; a new file gets none.
  std::optional<std::string> folder = r.f.folder_id;
  r.f = RemoteFile{in.file_id, in.space_id, in.path, folder, in.version, in.sha256, in.size_bytes, bp.etag, "active"};
  r.blob_key = in.blob_key;
  // Seeded tree overrides describe the old content, so new content clears them.
  r.tree_sha256.reset();
  r.tree_size.reset();
  add_event(in.space_id, "upsert", in.file_id, in.path);
  Json a = Json::object();
  a["file_id"] = in.file_id;
  a["version"] = in.version;
  return json_answer(200, a);
}

Planned FakeDrive::Impl::delete_file(const SeedUser& user, const std::string& file_id) {
  auto it = files.find(file_id);
  if (it == files.end()) return detail(404, "Fichier introuvable");
  const SeedSpace* s = find_space(it->second.f.space_id);
  if (!s || !visible(*s, user)) return detail(403, "Accès refusé");
  // The event is added before erasing because it reads the record's space and path; the answer is
  // a 204 with no body.
  add_event(it->second.f.space_id, "delete", file_id, it->second.f.path);
  files.erase(it);
  Planned p;
  p.status = 204;
  return p;
}

Planned FakeDrive::Impl::move_file(const SeedUser& user, const std::string& file_id, const std::string& body) {
  auto v = check_body(*this, "move", body, {{"path", T::Str, true}});
  if (!v) return detail(422, "Corps de requête invalide");
  std::string path = (*v)["path"];
  // A path without a leading '/' is recorded but still applied.
  if (path.empty() || path[0] != '/') violation("move: path does not begin with '/': " + path);
  auto it = files.find(file_id);
  if (it == files.end()) return detail(404, "Fichier introuvable");
  const SeedSpace* s = find_space(it->second.f.space_id);
  if (!s || !visible(*s, user)) return detail(403, "Accès refusé");
  FileRec* other = active_at(it->second.f.space_id, path);
  // Moving onto the file's own current path is allowed; only another active file blocks the
  // destination.
  if (other && other->f.id != file_id) return detail(409, "Destination occupée");
  it->second.f.path = path;
  add_event(it->second.f.space_id, "move", file_id, path);
  Json a = Json::object();
  a["id"] = file_id;
  a["path"] = path;
  return json_answer(200, a);
}

// Reached only for the built-in store, since blob routes are assigned only when builtin is set.
Planned FakeDrive::Impl::blob(const httplib::Request& req, Route route, const std::string& key,
                              const std::map<std::string, std::string>& query) {
  auto q = [&](const char* k) {
    auto it = query.find(k);
    return it == query.end() ? std::string() : it->second;
  };
  Planned p;
  p.content_type = "application/xml";
  // A refusal is answered as a 403 with an XML error body whose Message holds check()'s reason.
  auto refusal = builtin->check(route == Route::BlobGet ? "r" : "cw", key, q("se"), q("sp"), q("sig"));
  if (refusal) {
    p.status = 403;
    p.body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>AuthenticationFailed</Code><Message>" + *refusal +
             "</Message></Error>";
    return p;
  }
  if (route == Route::BlobPut) {
    // A write needs x-ms-blob-type BlockBlob and an explicit Content-Length header, so an upload
    // sent without one, such as a chunked one, is refused.
    if (req.get_header_value("x-ms-blob-type") != "BlockBlob") {
      p.status = 400;
      p.body = "<Error><Code>MissingRequiredHeader</Code></Error>";
      return p;
    }
    if (!req.has_header("Content-Length")) {
      p.status = 400;
      p.body = "<Error><Code>MissingContentLengthHeader</Code></Error>";
      return p;
    }
    // Overwrites any blob already stored under the key, with a new ETag.
    auto etag = builtin->put(key, req.body);
    p.status = 201;
    p.body.clear();
    p.headers.emplace_back("etag", etag.value());
    p.headers.emplace_back("x-ms-request-server-encrypted", "true");
    return p;
  }
  auto b = builtin->get(key);
  // A missing blob, or a store error, gives 404 BlobNotFound.
  if (!b.ok() || !b.value()) {
    p.status = 404;
    p.body = "<Error><Code>BlobNotFound</Code></Error>";
    return p;
  }
  p.status = 200;
  p.body = b.value()->content;
  p.content_type = "application/octet-stream";
  p.headers.emplace_back("etag", b.value()->etag);
  return p;
}

}  // namespace norvane::fake
