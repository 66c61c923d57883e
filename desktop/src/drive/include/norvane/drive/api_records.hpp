#pragma once
// The records of the Drive API, field for field, in declaration order.
//
// Writers give compact objects with the keys in declaration order and leave absent optionals out
// (never null). Readers are strict (norvane::json): one JSON value and nothing after it, a key
// given twice fails, integers must be whole and fit 64 signed bits, unknown keys are skipped at
// every level. Presence: required (absent or null fails), optional (absent or null: none),
// defaulted (absent: the default; null fails).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "norvane/core/json.hpp"
#include "norvane/core/remote.hpp"

namespace norvane::drive {

using core::UploadCompleteRequest;
using core::UploadIntentRequest;
using core::UploadIntentResponse;

// Sign-in body.
struct LoginRequest {
  std::string email;
  std::string password;
  bool operator==(const LoginRequest&) const = default;
};

struct DesktopLoginResponse {
  std::string access_token;
  std::string user_email;
  std::string display_name;
  bool operator==(const DesktopLoginResponse&) const = default;
};

// One space as the spaces list command reads it.
struct DriveSpaceResponse {
  std::string id;
  std::string name;
  std::string slug;
  std::string type;  // held elsewhere as `space_type`
  std::string sensitivity;
  std::string sync_policy;  // "allowed" marks a space that may be synchronised
  bool operator==(const DriveSpaceResponse&) const = default;
};

// One space as the pull reads it.
struct ApiSpace {
  std::string id;
  std::string name;
  std::string slug;
  std::string sync_policy;
  bool operator==(const ApiSpace&) const = default;
};

// One space as the push reads it.
struct ApiSpaceLite {
  std::string id;
  std::string slug;
  std::string sync_policy;
  bool operator==(const ApiSpaceLite&) const = default;
};

struct ApiFileNode {
  std::string id;
  std::optional<std::string> folder_id;
  std::string path;
  int64_t size_bytes = 0;
  std::optional<std::string> sha256;
  std::optional<std::string> etag;
  int64_t current_version = 0;
  std::string status = "active";
  bool operator==(const ApiFileNode&) const = default;
};

struct ApiTreeResponse {
  std::vector<ApiFileNode> files;
  bool operator==(const ApiTreeResponse&) const = default;
};

struct ApiSyncEvent {
  int64_t id = 0;
  bool operator==(const ApiSyncEvent&) const = default;
};

struct ApiChangesResponse {
  int64_t last_event_id = 0;
  std::vector<ApiSyncEvent> events;
  bool has_more = false;
  bool operator==(const ApiChangesResponse&) const = default;
};

// Download-link body.
struct DownloadUrlRequest {
  std::string file_id;
  bool operator==(const DownloadUrlRequest&) const = default;
};

struct ApiDownloadUrlResponse {
  std::string download_url;
  bool operator==(const ApiDownloadUrlResponse&) const = default;
};

// Move body.
struct MoveRequest {
  std::string path;
  bool operator==(const MoveRequest&) const = default;
};

json::Value to_json(const LoginRequest& r);
json::Value to_json(const DesktopLoginResponse& r);
json::Value to_json(const DriveSpaceResponse& r);
json::Value to_json(const ApiSpace& r);
json::Value to_json(const ApiSpaceLite& r);
json::Value to_json(const ApiFileNode& r);
json::Value to_json(const ApiTreeResponse& r);
json::Value to_json(const ApiSyncEvent& r);
json::Value to_json(const ApiChangesResponse& r);
json::Value to_json(const DownloadUrlRequest& r);
json::Value to_json(const ApiDownloadUrlResponse& r);
json::Value to_json(const MoveRequest& r);
using core::to_json;

}  // namespace norvane::drive

namespace norvane::json {
#define NV_DRIVE_DECODER(T)                                                         \
  template <>                                                                       \
  struct Decoder<drive::T> {                                                        \
    static Result<drive::T, JsonError> decode(const Document& doc, const Value& v); \
  };
NV_DRIVE_DECODER(LoginRequest)
NV_DRIVE_DECODER(DesktopLoginResponse)
NV_DRIVE_DECODER(DriveSpaceResponse)
NV_DRIVE_DECODER(ApiSpace)
NV_DRIVE_DECODER(ApiSpaceLite)
NV_DRIVE_DECODER(ApiFileNode)
NV_DRIVE_DECODER(ApiTreeResponse)
NV_DRIVE_DECODER(ApiSyncEvent)
NV_DRIVE_DECODER(ApiChangesResponse)
NV_DRIVE_DECODER(DownloadUrlRequest)
NV_DRIVE_DECODER(ApiDownloadUrlResponse)
NV_DRIVE_DECODER(MoveRequest)
#undef NV_DRIVE_DECODER
}  // namespace norvane::json
