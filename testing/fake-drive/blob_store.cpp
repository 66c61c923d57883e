/*
 * Implements the two places the fake Drive server keeps file contents. The built-in store holds
 * blobs in a mutex-guarded map and hands out URLs to the fake's own "/_blob/" route. Each URL
 * carries an expiry and an HMAC over permission, key and expiry, which check() recomputes when the
 * request comes back. The azurite store parses its endpoint and creates the container once in
 * open(). It then forwards put, get and properties over one lazily made HTTP client, signing each
 * server-side request with a fresh short-lived service SAS, while the URLs it gives clients are
 * signed with the caller's expiry.
 */
#include "blob_store.hpp"

#include <httplib.h>

#include <cstdlib>
#include <ctime>

#include "signing.hpp"

namespace norvane::fake {

namespace {
// Whole seconds since the epoch, the same unit as every expiry_unix handed to the stores, so
// signed expiries and this clock compare directly.
int64_t now_unix() { return static_cast<int64_t>(std::time(nullptr)); }
}  // namespace

// Each call makes a new quoted value from a fixed prefix and random hex, so writing the same bytes
// twice still gives two different ETags; the quotes stay part of the value, as StoredBlob and
// BlobProperties expect.
std::string new_etag() { return "\"0x8D" + random_hex(7) + "\""; }

// --- built-in ---------------------------------------------------------------------------------

BuiltinBlobStore::BuiltinBlobStore(std::string base_url)
    : base_url_(std::move(base_url)), signing_key_(random_hex(32)) {}

// The signed text joins permission, key and expiry with newlines, so changing any one of them in a
// URL gives a different MAC. The key is random per store instance, so a URL signed by one instance
// is refused by any other.
std::string BuiltinBlobStore::sign(const std::string& permission, const std::string& key, int64_t expiry_unix) const {
  std::string mac = hmac_sha256(signing_key_, permission + "\n" + key + "\n" + std::to_string(expiry_unix));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each MAC byte becomes two lower-case hex digits, high nibble first: a byte 0xA7 gives "a7".
  // The result is what the sig parameter carries and what check() compares with.
  for (unsigned char c : mac) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// The key is appended to the path as it stands; se, sp and sig are the query names that check()
// reads back through the server's query parser.
std::string BuiltinBlobStore::url(const std::string& permission, const std::string& key, int64_t expiry_unix) const {
  return base_url_ + "/_blob/" + key + "?se=" + std::to_string(expiry_unix) + "&sp=" + permission +
         "&sig=" + sign(permission, key, expiry_unix);
}

// "cw" is the permission BlobPut requests are checked against and "r" the one for BlobGet, so an
// upload URL cannot serve a read and a download URL cannot serve a write.
std::string BuiltinBlobStore::upload_url(const std::string& key, int64_t expiry_unix) {
  return url("cw", key, expiry_unix);
}
std::string BuiltinBlobStore::download_url(const std::string& key, int64_t expiry_unix) {
  return url("r", key, expiry_unix);
}

// Tests run in a fixed order: permission, expiry syntax, expiry time, then the MAC. The first
// failure gives the refusal text, and std::nullopt means the request is allowed.
std::optional<std::string> BuiltinBlobStore::check(const std::string& permission, const std::string& key,
                                                   const std::string& se, const std::string& sp,
                                                   const std::string& sig) const {
  // sp must equal the required permission exactly; "cw" does not grant "r", and "r" does not grant
  // "cw".
  if (sp != permission) return std::string("signature does not grant this operation");
  int64_t expiry = 0;
  try {
    // std::stoll throws when se holds no number or one out of range; the catch turns either case
    // into a refusal rather than letting the exception reach the handler.
    expiry = std::stoll(se);
  } catch (...) {
    return std::string("malformed expiry");
  }
  // An expiry equal to the current second is still accepted; only a second already past is
  // refused.
  if (expiry < now_unix()) return std::string("signature expired");
  // The MAC is recomputed over the parsed expiry and the key taken from the request path, so a URL
  // whose path or permission was altered no longer matches.
  if (sign(permission, key, expiry) != sig) return std::string("signature mismatch");
  return std::nullopt;
}

Result<std::string, std::string> BuiltinBlobStore::put(const std::string& key, const std::string& content) {
  // The digest and ETag are computed before the lock is taken, which keeps hashing large content
  // out of the critical section; an existing key is overwritten with new bytes and a new ETag.
  Held h{StoredBlob{content, new_etag()}, sha256_hex(content)};
  // Copied out before h is moved into the map, since the moved-from Held can no longer supply it.
  std::string etag = h.blob.etag;
  std::lock_guard<std::mutex> lock(mu_);
  blobs_[key] = std::move(h);
  return etag;
}

// Returns a copy of the stored blob; a missing key gives an empty optional rather than an error,
// and this store never returns an error.
Result<std::optional<StoredBlob>, std::string> BuiltinBlobStore::get(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = blobs_.find(key);
  if (it == blobs_.end()) return std::optional<StoredBlob>{};
  return std::optional<StoredBlob>{it->second.blob};
}

// The one store whose properties carry a SHA-256: the digest saved by put(), so upload completion
// can compare it with the intent without rehashing.
Result<std::optional<BlobProperties>, std::string> BuiltinBlobStore::properties(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = blobs_.find(key);
  if (it == blobs_.end()) return std::optional<BlobProperties>{};
  const Held& h = it->second;
  return std::optional<BlobProperties>{
      BlobProperties{static_cast<int64_t>(h.blob.content.size()), h.blob.etag, h.sha256}};
}

// --- azurite ----------------------------------------------------------------------------------

AzuriteBlobStore::AzuriteBlobStore(AzuriteBlobSettings settings) : s_(std::move(settings)) {}

Result<std::unique_ptr<AzuriteBlobStore>, std::string> AzuriteBlobStore::open(AzuriteBlobSettings settings) {
  std::unique_ptr<AzuriteBlobStore> st(new AzuriteBlobStore(std::move(settings)));
  const std::string& ep = st->s_.endpoint;
  const std::string prefix = "http://";
  // Only plain http is accepted; an https endpoint fails here.
  if (ep.rfind(prefix, 0) != 0) return err(std::string("azurite endpoint must be http://host:port/account"));
  std::string rest = ep.substr(prefix.size());
  size_t slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  // Without a slash after the host the prefix is empty, and blob paths then start at
  // "/<container>".
  st->path_prefix_ = slash == std::string::npos ? "" : rest.substr(slash);
  while (!st->path_prefix_.empty() && st->path_prefix_.back() == '/') st->path_prefix_.pop_back();
  // The last colon separates the port, so the host part is everything before it.
  size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return err(std::string("azurite endpoint without a port"));
  st->host_ = hostport.substr(0, colon);
  st->port_ = std::atoi(hostport.substr(colon + 1).c_str());
  // An account key that decodes to no bytes is refused before anything is signed with it.
  if (base64_decode(st->s_.account_key).empty()) return err(std::string("azurite account key is not base64"));

  // The container, created once (409 when it exists already).
  std::string q = account_sas(st->s_.account, st->s_.account_key, "rwdlac", now_unix() + 3600);
  // The container is created with an account SAS valid for an hour. 201 means created and 409
  // means it already existed; both are accepted, so opening again against a running azurite works.
  auto r = st->client().Put((st->path_prefix_ + "/" + st->s_.container + "?restype=container&" + q).c_str(), "",
                            "text/plain");
  // No response at all (connection refused, timeout) is reported with httplib's error name instead
  // of a status.
  if (!r) return err("azurite unreachable: " + httplib::to_string(r.error()));
  if (r->status != 201 && r->status != 409) {
    return err("azurite refused the container (" + std::to_string(r->status) + "): " + r->body);
  }
  return st;
}

AzuriteBlobStore::~AzuriteBlobStore() = default;

// Created on first use with a 5-second connect timeout and keep-alive. put, get and properties
// call it under client_mu_ because they share the one client; open() calls it before the store is
// handed to anyone.
httplib::Client& AzuriteBlobStore::client() {
  if (!client_) {
    client_ = std::make_unique<httplib::Client>(host_, port_);
    client_->set_connection_timeout(5);
    client_->set_keep_alive(true);
  }
  return *client_;
}

// For example, prefix "/acct", container "c" and key "files/f-1/ab" give "/acct/c/files/f-1/ab".
std::string AzuriteBlobStore::blob_path(const std::string& key) const {
  return path_prefix_ + "/" + s_.container + "/" + key;
}

// An absolute URL to azurite itself, built from the parsed host and port, so clients send their
// blob traffic there and not through the fake.
std::string AzuriteBlobStore::sas_url(const std::string& key, const char* permissions, int64_t expiry_unix) const {
  return "http://" + host_ + ":" + std::to_string(port_) + blob_path(key) + "?" +
         blob_service_sas(s_.account, s_.account_key, s_.container, key, permissions, expiry_unix);
}

std::string AzuriteBlobStore::upload_url(const std::string& key, int64_t expiry_unix) {
  return sas_url(key, "cw", expiry_unix);
}
std::string AzuriteBlobStore::download_url(const std::string& key, int64_t expiry_unix) {
  return sas_url(key, "r", expiry_unix);
}

// Each server-side write gets its own SAS valid for 600 seconds. The Blob service requires
// x-ms-blob-type BlockBlob on a single-shot PUT. Only 201 counts as success, and the ETag returned
// is azurite's header with its quotes.
Result<std::string, std::string> AzuriteBlobStore::put(const std::string& key, const std::string& content) {
  std::lock_guard<std::mutex> lock(client_mu_);
  httplib::Client& c = client();
  std::string q = blob_service_sas(s_.account, s_.account_key, s_.container, key, "cw", now_unix() + 600);
  httplib::Headers h{{"x-ms-blob-type", "BlockBlob"}};
  auto r = c.Put((blob_path(key) + "?" + q).c_str(), h, content, "application/octet-stream");
  if (!r) return err("azurite unreachable: " + httplib::to_string(r.error()));
  if (r->status != 201) return err("azurite refused the blob (" + std::to_string(r->status) + "): " + r->body);
  return r->get_header_value("etag");
}

// 404 means the blob does not exist and gives an empty optional; any other status but 200 is an
// error that carries azurite's body.
Result<std::optional<StoredBlob>, std::string> AzuriteBlobStore::get(const std::string& key) {
  std::lock_guard<std::mutex> lock(client_mu_);
  httplib::Client& c = client();
  std::string q = blob_service_sas(s_.account, s_.account_key, s_.container, key, "r", now_unix() + 600);
  auto r = c.Get((blob_path(key) + "?" + q).c_str());
  if (!r) return err("azurite unreachable: " + httplib::to_string(r.error()));
  if (r->status == 404) return std::optional<StoredBlob>{};
  if (r->status != 200) return err("azurite refused the read (" + std::to_string(r->status) + "): " + r->body);
  return std::optional<StoredBlob>{StoredBlob{r->body, r->get_header_value("etag")}};
}

// A HEAD request, so azurite sends headers only; the size comes from Content-Length.
Result<std::optional<BlobProperties>, std::string> AzuriteBlobStore::properties(const std::string& key) {
  std::lock_guard<std::mutex> lock(client_mu_);
  httplib::Client& c = client();
  std::string q = blob_service_sas(s_.account, s_.account_key, s_.container, key, "r", now_unix() + 600);
  auto r = c.Head((blob_path(key) + "?" + q).c_str());
  if (!r) return err("azurite unreachable: " + httplib::to_string(r.error()));
  if (r->status == 404) return std::optional<BlobProperties>{};
  if (r->status != 200) return err("azurite refused the properties (" + std::to_string(r->status) + ")");
  const std::string length = r->get_header_value("content-length");
  char* end = nullptr;
  // The whole header must be a non-negative decimal number; an empty, partly numeric or negative
  // length is an error rather than a size of 0.
  long long size = std::strtoll(length.c_str(), &end, 10);
  if (length.empty() || *end != '\0' || size < 0) return err("azurite gave no blob size: " + length);
  // With sha256 left empty, upload completion can compare only size and ETag for this store.
  return std::optional<BlobProperties>{BlobProperties{size, r->get_header_value("etag"), std::nullopt}};
}

}  // namespace norvane::fake
