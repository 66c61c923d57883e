/*
 * Crypto and encoding helpers built on OpenSSL, combined by the two SAS builders at the end. Each
 * builder formats the expiry as ISO-8601 UTC and joins a newline-separated string-to-sign. It
 * signs that string with HMAC-SHA256 under the base64-decoded account key, then returns a query
 * string carrying the percent-encoded base64 signature. Of these helpers only random_hex throws.
 */
#include "signing.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <ctime>
#include <stdexcept>

namespace norvane::fake {

namespace {
// The signed version appears both in the string-to-sign and in the `sv` parameter; the two must
// agree.
constexpr std::string_view kSasVersion = "2021-08-06";
}

std::string base64_encode(std::string_view bytes) {
  // The buffer holds 4 characters per started group of 3 bytes plus the NUL EVP_EncodeBlock
  // writes: 5 bytes need 4*((5+2)/3)+1 = 9, and 8 characters are kept.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string base64_decode(std::string_view text) {
  // EVP_DecodeBlock takes only whole 4-character groups, so any other length, like a decode error,
  // yields an empty string.
  if (text.size() % 4 != 0) return {};
  std::string out(3 * text.size() / 4 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock returns 3 bytes per group, counting padding as zero bytes, so one per trailing
  // '=' is removed: "YQ==" decodes to n = 3, pad 2, one byte kept.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  // Each digest byte becomes two hex digits, high nibble first, so the 32 bytes give 64
  // characters.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  // Throws when the random generator fails; otherwise the result has twice `bytes` hex characters.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string query_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Only unreserved characters pass. Everything else, including base64's '+', '/' and '=',
    // becomes upper-case %XX, e.g. '+' becomes "%2B".
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string query_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' is decoded only when two characters follow and both are hex digits; otherwise it is
    // copied as is, so "%zz" stays "%zz". A '+' always becomes a space.
    if (text[i] == '%' && i + 2 < text.size()) {
      int a = hex(text[i + 1]), b = hex(text[i + 2]);
      if (a >= 0 && b >= 0) {
        out.push_back(static_cast<char>(a * 16 + b));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i] == '+' ? ' ' : text[i]);
  }
  return out;
}

std::string iso8601_utc(int64_t unix_secs) {
  std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  // gmtime_r fills the caller's struct instead of a shared static one; the formatted text has 20
  // characters and fits in `buf`.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string blob_service_sas(std::string_view account, std::string_view account_key_b64, std::string_view container,
                             std::string_view blob, std::string_view permissions, int64_t expiry_unix) {
  std::string se = iso8601_utc(expiry_unix);
  // The canonical resource names account, container and blob under "/blob/"; it has to name the
  // same blob the request addresses for the signature to check.
  std::string canonical = "/blob/" + std::string(account) + "/" + std::string(container) + "/" + std::string(blob);
  // sp, st, se, resource, si, sip, spr, sv, sr, snapshot, ses, rscc, rscd, rsce, rscl, rsct
  std::string to_sign = std::string(permissions) + "\n" + "\n" + se + "\n" + canonical + "\n" + "\n" + "\n" +
                        "https,http\n" + std::string(kSasVersion) + "\n" + "b\n" + "\n" + "\n" + "\n" + "\n" + "\n" +
                        "\n";
  // The key arrives in base64 and is decoded before use; the raw HMAC is encoded back to base64
  // for the `sig` parameter.
  std::string sig = base64_encode(hmac_sha256(base64_decode(account_key_b64), to_sign));
  // "https%2Chttp" is the percent-encoded form of the "https,http" that was signed.
  return "sv=" + std::string(kSasVersion) + "&spr=https%2Chttp&se=" + query_encode(se) +
         "&sr=b&sp=" + std::string(permissions) + "&sig=" + query_encode(sig);
}

std::string account_sas(std::string_view account, std::string_view account_key_b64, std::string_view permissions,
                        int64_t expiry_unix) {
  std::string se = iso8601_utc(expiry_unix);
  // account, sp, ss, srt, st, se, sip, spr, sv, ses, ""
  std::string to_sign = std::string(account) + "\n" + std::string(permissions) + "\nb\nsco\n\n" + se + "\n\n" +
                        "https,http\n" + std::string(kSasVersion) + "\n\n";
  std::string sig = base64_encode(hmac_sha256(base64_decode(account_key_b64), to_sign));
  return "sv=" + std::string(kSasVersion) + "&ss=b&srt=sco&sp=" + std::string(permissions) + "&se=" + query_encode(se) +
         "&spr=https%2Chttp&sig=" + query_encode(sig);
}

}  // namespace norvane::fake
