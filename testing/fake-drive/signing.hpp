#pragma once
// Signing helpers of the fake Drive server: HMAC-SHA256, base64, SHA-256, URL query encoding and
// the shared-access signatures (SAS) that the blob store checks.
#include <cstdint>
#include <string>
#include <string_view>

namespace norvane::fake {

std::string base64_encode(std::string_view bytes);
// Empty on malformed input.
std::string base64_decode(std::string_view text);
std::string hmac_sha256(std::string_view key, std::string_view message);  // raw 32 bytes
std::string sha256_hex(std::string_view bytes);                           // lower-case
std::string random_hex(size_t bytes);
// Percent-encodes for a query value (RFC 3986 unreserved kept).
std::string query_encode(std::string_view text);
std::string query_decode(std::string_view text);
// "2030-01-01T00:00:00Z"
std::string iso8601_utc(int64_t unix_secs);

// Service SAS for one blob (signed version 2021-08-06): the query string, without '?'.
// `permissions` in Azure's order, e.g. "r" or "cw".
std::string blob_service_sas(std::string_view account, std::string_view account_key_b64, std::string_view container,
                             std::string_view blob, std::string_view permissions, int64_t expiry_unix);
// Account SAS for the blob service (container management).
std::string account_sas(std::string_view account, std::string_view account_key_b64, std::string_view permissions,
                        int64_t expiry_unix);

}  // namespace norvane::fake
