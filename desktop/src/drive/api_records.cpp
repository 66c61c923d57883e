/*
 * Converts the drive API's request and response records to JSON values and back. Each to_json
 * builds an object field by field, and nested lists (files, events) call the matching to_json for
 * each element. Optional fields are written only when present, so an absent folder_id, sha256 or
 * etag leaves its key out rather than writing null. Each Decoder reads through a RecordReader
 * named after the record, collecting required, optional and defaulted fields. NV_RETURN_RECORD
 * then returns the reader's error, if it has one, only after every field has been attempted.
 */
#include "norvane/drive/api_records.hpp"

namespace norvane::drive {

json::Value to_json(const LoginRequest& r) {
  json::Value v = json::Value::object();
  v["email"] = r.email;
  v["password"] = r.password;
  return v;
}

json::Value to_json(const DesktopLoginResponse& r) {
  json::Value v = json::Value::object();
  v["access_token"] = r.access_token;
  v["user_email"] = r.user_email;
  v["display_name"] = r.display_name;
  return v;
}

json::Value to_json(const DriveSpaceResponse& r) {
  json::Value v = json::Value::object();
  v["id"] = r.id;
  v["name"] = r.name;
  v["slug"] = r.slug;
  v["type"] = r.type;
  v["sensitivity"] = r.sensitivity;
  v["sync_policy"] = r.sync_policy;
  return v;
}

json::Value to_json(const ApiSpace& r) {
  json::Value v = json::Value::object();
  v["id"] = r.id;
  v["name"] = r.name;
  v["slug"] = r.slug;
  v["sync_policy"] = r.sync_policy;
  return v;
}

json::Value to_json(const ApiSpaceLite& r) {
  json::Value v = json::Value::object();
  v["id"] = r.id;
  v["slug"] = r.slug;
  v["sync_policy"] = r.sync_policy;
  return v;
}

json::Value to_json(const ApiFileNode& r) {
  json::Value v = json::Value::object();
  v["id"] = r.id;
  // folder_id, sha256 and etag are written only when set. Reading them back with optional<> in the
  // decoders below gives nullopt for an absent key.
  if (r.folder_id) v["folder_id"] = *r.folder_id;
  v["path"] = r.path;
  v["size_bytes"] = r.size_bytes;
  if (r.sha256) v["sha256"] = *r.sha256;
  if (r.etag) v["etag"] = *r.etag;
  v["current_version"] = r.current_version;
  v["status"] = r.status;
  return v;
}

json::Value to_json(const ApiTreeResponse& r) {
  json::Value files = json::Value::array();
  for (const auto& f : r.files) files.push_back(to_json(f));
  json::Value v = json::Value::object();
  v["files"] = std::move(files);
  return v;
}

// Only the id is written, and the ApiSyncEvent decoder reads only the id back.
json::Value to_json(const ApiSyncEvent& r) {
  json::Value v = json::Value::object();
  v["id"] = r.id;
  return v;
}

json::Value to_json(const ApiChangesResponse& r) {
  json::Value events = json::Value::array();
  for (const auto& e : r.events) events.push_back(to_json(e));
  json::Value v = json::Value::object();
  // last_event_id is always written, even with no events, because the decoder requires it while
  // events and has_more may be missing.
  v["last_event_id"] = r.last_event_id;
  v["events"] = std::move(events);
  v["has_more"] = r.has_more;
  return v;
}

json::Value to_json(const DownloadUrlRequest& r) {
  json::Value v = json::Value::object();
  v["file_id"] = r.file_id;
  return v;
}

json::Value to_json(const ApiDownloadUrlResponse& r) {
  json::Value v = json::Value::object();
  v["download_url"] = r.download_url;
  return v;
}

json::Value to_json(const MoveRequest& r) {
  json::Value v = json::Value::object();
  v["path"] = r.path;
  return v;
}

}  // namespace norvane::drive

namespace norvane::json {

// The macro expands to two statements: return the reader's error if it holds one, otherwise return
// the record. Each decode uses it as its last statement, after all fields are read. Inside an
// unbraced if, only its first statement would be conditional.
#define NV_RETURN_RECORD(reader, out)                  \
  if ((reader).error()) return err(*(reader).error()); \
  return out

Result<drive::LoginRequest, JsonError> Decoder<drive::LoginRequest>::decode(const Document& doc, const Value& v) {
  RecordReader r(doc, v, "LoginRequest");
  drive::LoginRequest out;
  out.email = r.required<std::string>("email");
  out.password = r.required<std::string>("password");
  NV_RETURN_RECORD(r, out);
}

Result<drive::DesktopLoginResponse, JsonError> Decoder<drive::DesktopLoginResponse>::decode(const Document& doc,
                                                                                            const Value& v) {
  RecordReader r(doc, v, "DesktopLoginResponse");
  drive::DesktopLoginResponse out;
  out.access_token = r.required<std::string>("access_token");
  out.user_email = r.required<std::string>("user_email");
  out.display_name = r.required<std::string>("display_name");
  NV_RETURN_RECORD(r, out);
}

Result<drive::DriveSpaceResponse, JsonError> Decoder<drive::DriveSpaceResponse>::decode(const Document& doc,
                                                                                        const Value& v) {
  RecordReader r(doc, v, "DriveSpaceResponse");
  drive::DriveSpaceResponse out;
  out.id = r.required<std::string>("id");
  out.name = r.required<std::string>("name");
  out.slug = r.required<std::string>("slug");
  out.type = r.required<std::string>("type");
  out.sensitivity = r.required<std::string>("sensitivity");
  out.sync_policy = r.required<std::string>("sync_policy");
  NV_RETURN_RECORD(r, out);
}

Result<drive::ApiSpace, JsonError> Decoder<drive::ApiSpace>::decode(const Document& doc, const Value& v) {
  RecordReader r(doc, v, "ApiSpace");
  drive::ApiSpace out;
  out.id = r.required<std::string>("id");
  out.name = r.required<std::string>("name");
  out.slug = r.required<std::string>("slug");
  out.sync_policy = r.required<std::string>("sync_policy");
  NV_RETURN_RECORD(r, out);
}

Result<drive::ApiSpaceLite, JsonError> Decoder<drive::ApiSpaceLite>::decode(const Document& doc, const Value& v) {
  RecordReader r(doc, v, "ApiSpaceLite");
  drive::ApiSpaceLite out;
  out.id = r.required<std::string>("id");
  out.slug = r.required<std::string>("slug");
  out.sync_policy = r.required<std::string>("sync_policy");
  NV_RETURN_RECORD(r, out);
}

Result<drive::ApiFileNode, JsonError> Decoder<drive::ApiFileNode>::decode(const Document& doc, const Value& v) {
  RecordReader r(doc, v, "ApiFileNode");
  drive::ApiFileNode out;
  out.id = r.required<std::string>("id");
  out.folder_id = r.optional<std::string>("folder_id");
  out.path = r.required<std::string>("path");
  // size_bytes and current_version are read as int64_t. A value that does not decode as that type
  // ends up in the reader's error and fails the whole record at NV_RETURN_RECORD.
  out.size_bytes = r.required<int64_t>("size_bytes");
  out.sha256 = r.optional<std::string>("sha256");
  out.etag = r.optional<std::string>("etag");
  out.current_version = r.required<int64_t>("current_version");
  // A file node sent without a status decodes as "active".
  out.status = r.defaulted<std::string>("status", "active");
  NV_RETURN_RECORD(r, out);
}

Result<drive::ApiTreeResponse, JsonError> Decoder<drive::ApiTreeResponse>::decode(const Document& doc, const Value& v) {
  RecordReader r(doc, v, "ApiTreeResponse");
  drive::ApiTreeResponse out;
  // files is required. A reply with no files key fails, while an empty array gives a tree with no
  // files.
  out.files = r.required<std::vector<drive::ApiFileNode>>("files");
  NV_RETURN_RECORD(r, out);
}

Result<drive::ApiSyncEvent, JsonError> Decoder<drive::ApiSyncEvent>::decode(const Document& doc, const Value& v) {
  RecordReader r(doc, v, "ApiSyncEvent");
  drive::ApiSyncEvent out;
  out.id = r.required<int64_t>("id");
  NV_RETURN_RECORD(r, out);
}

Result<drive::ApiChangesResponse, JsonError> Decoder<drive::ApiChangesResponse>::decode(const Document& doc,
                                                                                        const Value& v) {
  RecordReader r(doc, v, "ApiChangesResponse");
  drive::ApiChangesResponse out;
  out.last_event_id = r.required<int64_t>("last_event_id");
  // events and has_more may be missing. When absent they read as an empty list and false, so a
  // reply holding only last_event_id decodes successfully.
  out.events = r.defaulted<std::vector<drive::ApiSyncEvent>>("events", {});
  out.has_more = r.defaulted<bool>("has_more", false);
  NV_RETURN_RECORD(r, out);
}

Result<drive::DownloadUrlRequest, JsonError> Decoder<drive::DownloadUrlRequest>::decode(const Document& doc,
                                                                                        const Value& v) {
  RecordReader r(doc, v, "DownloadUrlRequest");
  drive::DownloadUrlRequest out;
  out.file_id = r.required<std::string>("file_id");
  NV_RETURN_RECORD(r, out);
}

Result<drive::ApiDownloadUrlResponse, JsonError> Decoder<drive::ApiDownloadUrlResponse>::decode(const Document& doc,
                                                                                                const Value& v) {
  RecordReader r(doc, v, "ApiDownloadUrlResponse");
  drive::ApiDownloadUrlResponse out;
  out.download_url = r.required<std::string>("download_url");
  NV_RETURN_RECORD(r, out);
}

// The same pattern as above: one required string, and the record fails if it is missing or is not
// text.
Result<drive::MoveRequest, JsonError> Decoder<drive::MoveRequest>::decode(const Document& doc, const Value& v) {
  RecordReader r(doc, v, "MoveRequest");
  drive::MoveRequest out;
  out.path = r.required<std::string>("path");
  NV_RETURN_RECORD(r, out);
}

#undef NV_RETURN_RECORD

}  // namespace norvane::json
