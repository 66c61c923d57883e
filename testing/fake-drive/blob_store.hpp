#pragma once
// Where the fake Drive server keeps file contents: azurite, or its own built-in endpoint.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fake_drive.hpp"
#include "norvane/core/result.hpp"

namespace httplib {
class Client;
}

namespace norvane::fake {

struct StoredBlob {
  std::string content;
  std::string etag;  // with its quotes, as the store answers it
};

// What the store tells about a blob without sending its content.
struct BlobProperties {
  int64_t size_bytes = 0;
  std::string etag;  // with its quotes
  // Known only where the fake receives the bytes itself (the built-in endpoint); azurite's
  // properties carry an MD5, which cannot be compared with the SHA-256 an upload intent names.
  std::optional<std::string> sha256;
};

class BlobStore {
 public:
  virtual ~BlobStore() = default;
  virtual std::string upload_url(const std::string& key, int64_t expiry_unix) = 0;
  virtual std::string download_url(const std::string& key, int64_t expiry_unix) = 0;
  // Server-side writes and reads (seeding, inspection by tests).
  virtual Result<std::string, std::string> put(const std::string& key, const std::string& content) = 0;
  virtual Result<std::optional<StoredBlob>, std::string> get(const std::string& key) = 0;
  // Checking a completed upload: the blob's properties only, so a completion does not make the
  // store send every uploaded byte a second time. None when the blob does not exist.
  virtual Result<std::optional<BlobProperties>, std::string> properties(const std::string& key) = 0;
};

// Blobs in memory, served by the fake server itself under "/_blob/<key>", behind a signature so a
// client that alters the URL is refused like Azure would refuse it.
class BuiltinBlobStore : public BlobStore {
 public:
  explicit BuiltinBlobStore(std::string base_url);
  std::string upload_url(const std::string& key, int64_t expiry_unix) override;
  std::string download_url(const std::string& key, int64_t expiry_unix) override;
  Result<std::string, std::string> put(const std::string& key, const std::string& content) override;
  Result<std::optional<StoredBlob>, std::string> get(const std::string& key) override;
  Result<std::optional<BlobProperties>, std::string> properties(const std::string& key) override;

  // Checks a request's signature: permission "r" or "cw", the key, the expiry. Returns the reason
  // of a refusal.
  std::optional<std::string> check(const std::string& permission, const std::string& key, const std::string& se,
                                   const std::string& sp, const std::string& sig) const;

 private:
  std::string sign(const std::string& permission, const std::string& key, int64_t expiry_unix) const;
  std::string url(const std::string& permission, const std::string& key, int64_t expiry_unix) const;

  struct Held {
    StoredBlob blob;
    std::string sha256;  // computed once, when the bytes arrive
  };
  std::string base_url_;
  std::string signing_key_;
  mutable std::mutex mu_;
  std::map<std::string, Held> blobs_;
};

// Blobs in azurite, reached with service-SAS URLs signed by the account key.
class AzuriteBlobStore : public BlobStore {
 public:
  static Result<std::unique_ptr<AzuriteBlobStore>, std::string> open(AzuriteBlobSettings settings);
  std::string upload_url(const std::string& key, int64_t expiry_unix) override;
  std::string download_url(const std::string& key, int64_t expiry_unix) override;
  Result<std::string, std::string> put(const std::string& key, const std::string& content) override;
  Result<std::optional<StoredBlob>, std::string> get(const std::string& key) override;
  Result<std::optional<BlobProperties>, std::string> properties(const std::string& key) override;
  ~AzuriteBlobStore() override;

 private:
  explicit AzuriteBlobStore(AzuriteBlobSettings settings);
  std::string blob_path(const std::string& key) const;
  std::string sas_url(const std::string& key, const char* permissions, int64_t expiry_unix) const;
  // The server's own requests to azurite go over one kept connection, one at a time.
  httplib::Client& client();

  AzuriteBlobSettings s_;
  std::string host_;
  int port_ = 0;
  std::string path_prefix_;  // "/<account>"
  std::mutex client_mu_;
  std::unique_ptr<httplib::Client> client_;
};

std::string new_etag();

}  // namespace norvane::fake
