// Wire form of the records that cross the remote-operation interface.
#include "norvane/core/remote.hpp"

namespace norvane::core {

// Optional fields are written only when set, so an unset one is an absent key, not null: for a new
// file, whose row has no file id, run_upload sets neither base_file_id nor base_version, and the
// object carries only space_id, path, size_bytes, sha256 and, when set, content_type.
json::Value to_json(const UploadIntentRequest& r) {
  json::Value v = json::Value::object();
  v["space_id"] = r.space_id;
  v["path"] = r.path;
  v["size_bytes"] = r.size_bytes;
  v["sha256"] = r.sha256;
  if (r.content_type) v["content_type"] = *r.content_type;
  if (r.base_file_id) v["base_file_id"] = *r.base_file_id;
  if (r.base_version) v["base_version"] = *r.base_version;
  return v;
}

// conflict is always written, even when false, while the url, token and reason appear only when
// present.
json::Value to_json(const UploadIntentResponse& r) {
  json::Value v = json::Value::object();
  v["action"] = r.action;
  if (r.upload_url) v["upload_url"] = *r.upload_url;
  if (r.upload_token) v["upload_token"] = *r.upload_token;
  v["file_id"] = r.file_id;
  v["version"] = r.version;
  v["conflict"] = r.conflict;
  if (r.conflict_reason) v["conflict_reason"] = *r.conflict_reason;
  return v;
}

// Mirrors the completion run_upload sends after put_blob; etag goes out only when the blob store
// returned one.
json::Value to_json(const UploadCompleteRequest& r) {
  json::Value v = json::Value::object();
  v["upload_token"] = r.upload_token;
  v["file_id"] = r.file_id;
  v["version"] = r.version;
  v["sha256"] = r.sha256;
  v["size_bytes"] = r.size_bytes;
  if (r.etag) v["etag"] = *r.etag;
  return v;
}

}  // namespace norvane::core

namespace norvane::json {

Result<core::UploadIntentRequest, JsonError> Decoder<core::UploadIntentRequest>::decode(const Document& doc,
                                                                                        const Value& v) {
  // Every field is read through the one reader before its error is tested, once, after the last
  // read.
  RecordReader r(doc, v, "UploadIntentRequest");
  core::UploadIntentRequest out;
  out.space_id = r.required<std::string>("space_id");
  out.path = r.required<std::string>("path");
  out.size_bytes = r.required<int64_t>("size_bytes");
  out.sha256 = r.required<std::string>("sha256");
  out.content_type = r.optional<std::string>("content_type");
  out.base_file_id = r.optional<std::string>("base_file_id");
  out.base_version = r.optional<int64_t>("base_version");
  // A failure the reader recorded discards the partly filled record, so no partial request is
  // returned.
  if (r.error()) return err(*r.error());
  return out;
}

Result<core::UploadIntentResponse, JsonError> Decoder<core::UploadIntentResponse>::decode(const Document& doc,
                                                                                          const Value& v) {
  RecordReader r(doc, v, "UploadIntentResponse");
  core::UploadIntentResponse out;
  out.action = r.required<std::string>("action");
  // Left unset when absent. run_upload then settles the upload as an incomplete intent, unless the
  // answer is a conflict or "noop".
  out.upload_url = r.optional<std::string>("upload_url");
  out.upload_token = r.optional<std::string>("upload_token");
  out.file_id = r.required<std::string>("file_id");
  out.version = r.required<int64_t>("version");
  // A response without "conflict" decodes as false. run_upload also takes action "conflict" as
  // one, so either form marks the row a conflict.
  out.conflict = r.defaulted<bool>("conflict", false);
  out.conflict_reason = r.optional<std::string>("conflict_reason");
  if (r.error()) return err(*r.error());
  return out;
}

Result<core::UploadCompleteRequest, JsonError> Decoder<core::UploadCompleteRequest>::decode(const Document& doc,
                                                                                            const Value& v) {
  RecordReader r(doc, v, "UploadCompleteRequest");
  core::UploadCompleteRequest out;
  out.upload_token = r.required<std::string>("upload_token");
  out.file_id = r.required<std::string>("file_id");
  out.version = r.required<int64_t>("version");
  out.sha256 = r.required<std::string>("sha256");
  out.size_bytes = r.required<int64_t>("size_bytes");
  out.etag = r.optional<std::string>("etag");
  if (r.error()) return err(*r.error());
  return out;
}

}  // namespace norvane::json
