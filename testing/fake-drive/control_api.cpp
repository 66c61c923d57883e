// The control API of the fake Drive server, for tests that run it as a separate process. Test-only
// routes under "/_test/", never logged as API requests:
//
//   GET    /_test/health                                  {"ok":true}
//   POST   /_test/users      {email,password,display_name[,token]}          -> {"token"}
//   POST   /_test/tokens/revoke {token}
//   POST   /_test/spaces     {id,name,slug[,type,sensitivity,sync_policy,visible_to]}
//   GET    /_test/spaces                          -> [{id,name,slug,type,sensitivity,sync_policy}…]
//   POST   /_test/files      {space_id,path,content|content_base64[,id,folder_id,version,status,
//                             tree_sha256,tree_size_bytes]}                 -> {"id"}
//   POST   /_test/files/remove {file_id}      POST /_test/files/move {file_id,path}
//   GET    /_test/files?space_id=…            -> [RemoteFile…]
//   GET    /_test/content?file_id=…           -> the file's bytes
//   POST   /_test/events     {space_id,count}
//   POST   /_test/faults     {route,times,status,body,content_type,delay_ms,drop,stall_after,
//                             truncate_after,set_headers:{…},remove_headers:[…],add_headers:[[k,v]…]}
//   DELETE /_test/faults
//   GET    /_test/requests   DELETE /_test/requests
//   GET    /_test/violations
#include "fake_drive_impl.hpp"
#include "signing.hpp"

namespace norvane::fake {

namespace {

// An absent folder_id or etag becomes JSON null rather than being left out, so every entry carries
// the same nine keys.
Json file_json(const RemoteFile& f) {
  Json o = Json::object();
  o["id"] = f.id;
  o["space_id"] = f.space_id;
  o["path"] = f.path;
  o["folder_id"] = f.folder_id ? Json(*f.folder_id) : Json(nullptr);
  o["version"] = f.version;
  o["sha256"] = f.sha256;
  o["size_bytes"] = f.size_bytes;
  o["etag"] = f.etag ? Json(*f.etag) : Json(nullptr);
  o["status"] = f.status;
  return o;
}

// A missing key and an explicit null both give the fallback. A present value that cannot convert
// to T raises an exception, which handle_control's catch answers with a 400.
template <typename T>
T get_or(const Json& j, const char* key, T fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  return it->get<T>();
}

// Every JSON answer of the control API goes out through here, compactly serialized and labelled
// application/json.
void reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

// Always returns true, so every "/_test/" request is answered here: an unknown control route gets
// a 404, and any exception, such as a body that is not JSON or a missing required key, gets a 400
// with its text.
bool handle_control(FakeDrive& drive, const httplib::Request& req, httplib::Response& res) {
  std::string target = req.target;
  // The query is split by hand on '&' and '=': "file_id=f-1&x" gives file_id "f-1" and x "". A
  // repeated key keeps its last value here, whereas parse_query in the API server keeps the first.
  size_t q = target.find('?');
  std::string path = target.substr(0, q);
  std::map<std::string, std::string> query;
  if (q != std::string::npos) {
    std::string qs = target.substr(q + 1);
    size_t i = 0;
    while (i < qs.size()) {
      size_t amp = qs.find('&', i);
      std::string part = qs.substr(i, amp == std::string::npos ? std::string::npos : amp - i);
      size_t eq = part.find('=');
      query[query_decode(part.substr(0, eq))] = eq == std::string::npos ? "" : query_decode(part.substr(eq + 1));
      if (amp == std::string::npos) break;
      i = amp + 1;
    }
  }
  try {
    // An empty body counts as an empty object, so GET routes and bodiless requests reach the same
    // lookups; a non-empty body that does not parse throws and becomes a 400.
    Json body = req.body.empty() ? Json::object() : Json::parse(req.body);
    const std::string& m = req.method;
    if (m == "GET" && path == "/_test/health") {
      reply(res, 200, Json{{"ok", true}});
    } else if (m == "POST" && path == "/_test/users") {
      // email and password are required, since at() throws when they are missing. An empty or
      // absent token lets add_user generate one, and the answer returns whichever token the user
      // ended up with.
      SeedUser u{body.at("email"), body.at("password"), get_or<std::string>(body, "display_name", ""),
                 get_or<std::string>(body, "token", "")};
      reply(res, 200, Json{{"token", drive.add_user(u)}});
    } else if (m == "POST" && path == "/_test/tokens/revoke") {
      drive.revoke_token(body.at("token"));
      reply(res, 200, Json::object());
    } else if (m == "POST" && path == "/_test/spaces") {
      SeedSpace s;
      s.id = body.at("id");
      s.name = body.at("name");
      s.slug = body.at("slug");
      // Each optional field falls back to the value already in a freshly constructed SeedSpace.
      s.type = get_or<std::string>(body, "type", s.type);
      s.sensitivity = get_or<std::string>(body, "sensitivity", s.sensitivity);
      s.sync_policy = get_or<std::string>(body, "sync_policy", s.sync_policy);
      // An empty list makes the space visible to every user, as visible() tests it.
      s.visible_to = get_or<std::vector<std::string>>(body, "visible_to", {});
      drive.add_space(s);
      reply(res, 200, Json::object());
    } else if (m == "GET" && path == "/_test/spaces") {
      Json arr = Json::array();
      for (const auto& s : drive.spaces()) {
        arr.push_back(Json{{"id", s.id},
                           {"name", s.name},
                           {"slug", s.slug},
                           {"type", s.type},
                           {"sensitivity", s.sensitivity},
                           {"sync_policy", s.sync_policy}});
      }
      reply(res, 200, arr);
    } else if (m == "POST" && path == "/_test/files") {
      SeedFile f;
      f.space_id = body.at("space_id");
      f.path = body.at("path");
      // content_base64 wins when both are given; when neither is given the file is empty.
      if (body.contains("content_base64")) {
        f.content = base64_decode(body["content_base64"].get<std::string>());
      } else {
        f.content = get_or<std::string>(body, "content", "");
      }
      f.id = get_or<std::string>(body, "id", "");
      // Only a present, non-null value sets a folder; null leaves the file without one.
      if (body.contains("folder_id") && !body["folder_id"].is_null())
        f.folder_id = body["folder_id"].get<std::string>();
      f.version = get_or<int64_t>(body, "version", 1);
      f.status = get_or<std::string>(body, "status", "active");
      // These override only what tree listings report (see node_json); the stored RemoteFile still
      // gets the content's own digest and size.
      if (body.contains("tree_sha256")) f.tree_sha256 = body["tree_sha256"].get<std::string>();
      if (body.contains("tree_size_bytes")) f.tree_size_bytes = body["tree_size_bytes"].get<int64_t>();
      // put_file fails for a space_id no seeded space has or for a blob store error; either comes
      // back as a 400 with its message.
      auto id = drive.put_file(f);
      if (!id.ok()) {
        reply(res, 400, Json{{"error", id.error()}});
      } else {
        reply(res, 200, Json{{"id", id.value()}});
      }
    } else if (m == "POST" && path == "/_test/files/remove") {
      // A file_id that matches no record gives 404; the file's blob stays in the store either way.
      bool ok = drive.remove_file(body.at("file_id"));
      reply(res, ok ? 200 : 404, Json::object());
    } else if (m == "POST" && path == "/_test/files/move") {
      bool ok = drive.move_file(body.at("file_id"), body.at("path"));
      reply(res, ok ? 200 : 404, Json::object());
    } else if (m == "GET" && path == "/_test/files") {
      Json arr = Json::array();
      // A missing space_id is looked up as the empty string.
      for (const auto& f : drive.files(query["space_id"])) arr.push_back(file_json(f));
      reply(res, 200, arr);
    } else if (m == "GET" && path == "/_test/content") {
      // One 404 covers an unknown file, a missing blob and a blob store error alike, each with its
      // own message.
      auto c = drive.content(query["file_id"]);
      if (!c.ok()) {
        reply(res, 404, Json{{"error", c.error()}});
      } else {
        res.status = 200;
        res.set_content(c.value(), "application/octet-stream");
      }
    } else if (m == "POST" && path == "/_test/events") {
      // count defaults to 1. The answer gives the newest event id overall, the same value changes
      // pages report as last_event_id.
      drive.add_events(body.at("space_id"), get_or<int>(body, "count", 1));
      reply(res, 200, Json{{"last_event_id", drive.last_event_id()}});
    } else if (m == "POST" && path == "/_test/faults") {
      Fault f;
      // route defaults to "any", which matches every route. Names are the ones route_name gives,
      // such as "download-url", and "unknown" is not accepted.
      auto route = route_from_name(get_or<std::string>(body, "route", "any"));
      if (!route) {
        reply(res, 400, Json{{"error", "unknown route"}});
        // Returns before add_fault, so a misspelled route adds no fault at all.
        return true;
      }
      f.route = *route;
      // times counts how many requests the fault applies to, and take_fault drops it when the
      // count reaches 0. A value of 0 or less is never decremented, so that fault stays until the
      // faults are cleared.
      f.times = get_or<int>(body, "times", 1);
      f.delay_before_head = std::chrono::milliseconds(get_or<int64_t>(body, "delay_ms", 0));
      f.drop_connection = get_or<bool>(body, "drop", false);
      // Without status the handler's real answer is still produced, so the fault only delays,
      // drops, reshapes headers or cuts the body short.
      if (body.contains("status")) f.status = body["status"].get<int>();
      if (body.contains("body")) f.body = body["body"].get<std::string>();
      f.content_type = get_or<std::string>(body, "content_type", f.content_type);
      // When both are given, stall_after takes precedence over truncate_after in handle.
      if (body.contains("stall_after")) f.stall_after_bytes = body["stall_after"].get<size_t>();
      if (body.contains("truncate_after")) f.truncate_after_bytes = body["truncate_after"].get<size_t>();
      if (body.contains("set_headers")) {
        // Each set_headers entry replaces every header of that name, compared case-insensitively,
        // with a single value.
        for (auto& [k, v] : body["set_headers"].items()) f.set_headers.emplace_back(k, v.get<std::string>());
      }
      f.remove_headers = get_or<std::vector<std::string>>(body, "remove_headers", {});
      if (body.contains("add_headers")) {
        // add_headers is an array of [name, value] pairs, appended without removing anything, so a
        // name can appear more than once.
        for (const auto& kv : body["add_headers"]) f.add_headers.emplace_back(kv.at(0), kv.at(1));
      }
      drive.add_fault(f);
      reply(res, 200, Json::object());
    } else if (m == "DELETE" && path == "/_test/faults") {
      drive.clear_faults();
      reply(res, 200, Json::object());
    } else if (m == "GET" && path == "/_test/requests") {
      Json arr = Json::array();
      // Headers go out as two-element arrays to keep their order and duplicates. For blob routes
      // body is empty while body_size still holds the length received.
      for (const auto& r : drive.requests()) {
        Json o = Json::object();
        o["route"] = route_name(r.route);
        o["method"] = r.method;
        o["path"] = r.path;
        o["query"] = r.query;
        Json h = Json::array();
        for (const auto& [k, v] : r.headers) h.push_back(Json::array({k, v}));
        o["headers"] = h;
        o["body"] = r.body;
        o["body_size"] = r.body_size;
        o["status"] = r.status;
        arr.push_back(o);
      }
      reply(res, 200, arr);
    } else if (m == "DELETE" && path == "/_test/requests") {
      drive.clear_requests();
      reply(res, 200, Json::object());
    } else if (m == "GET" && path == "/_test/violations") {
      Json arr = Json::array();
      // Listed in the order they were recorded, since the drive was started.
      for (const auto& v : drive.violations()) arr.push_back(v);
      reply(res, 200, arr);
    } else {
      reply(res, 404, Json{{"error", "no such control route"}});
    }
  } catch (const std::exception& e) {
    // Also catches exceptions thrown by the drive calls themselves; the answer carries the
    // exception's text.
    reply(res, 400, Json{{"error", e.what()}});
  }
  return true;
}

}  // namespace norvane::fake
