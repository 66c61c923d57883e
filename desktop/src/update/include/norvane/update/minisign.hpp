#pragma once
// minisign signatures, verified with OpenSSL (Ed25519, BLAKE2b-512).
//
// Public key file: an untrusted comment line, then the Base64 of "Ed" + 8-byte key id + 32-byte
// Ed25519 key, each line ending with a line feed. The program carries it as the Base64 text of
// the whole file.
//
// Signature file: an untrusted comment line; the Base64 of the algorithm ("Ed": the file itself
// is signed; "ED": its BLAKE2b-512 digest is), the 8-byte key id and the 64-byte signature; a line
// "trusted comment: <text>"; the Base64 of the global signature, an Ed25519 signature of the
// 64-byte signature followed by the trusted comment's text, so the comment cannot be altered.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "norvane/core/result.hpp"

namespace norvane::update {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};
};

// The key id as minisign prints it (upper-case hex, most significant digit first, no leading zero).
std::string key_id_text(const std::array<uint8_t, 8>& id);

// Strict standard Base64 (padding required, no blanks). None when `text` is not Base64.
std::optional<std::string> decode_base64(std::string_view text);

Result<MinisignPublicKey, std::string> parse_public_key_file(std::string_view text);
// The built-in form: the Base64 of the whole public key file.
Result<MinisignPublicKey, std::string> parse_public_key_base64(std::string_view text);
Result<MinisignSignature, std::string> parse_signature(std::string_view text);

// Whether `sig` is the key's and its trusted comment is the one the key signed (key ids equal, the
// global signature over the signature and the comment). Needs no package: the updater reads the
// comment before it downloads anything.
Result<Unit, std::string> verify_trusted_comment(const MinisignPublicKey& key, const MinisignSignature& sig);

// Verifies `file` (read from disk; at most `max_bytes` for the "Ed" algorithm, which signs the
// whole content) against `sig` and `key`: key ids equal, the global signature over the signature
// and the trusted comment, then the signature over the file or its digest. The error says which
// check failed.
Result<Unit, std::string> verify_file(const MinisignPublicKey& key, const MinisignSignature& sig,
                                      const std::filesystem::path& file, uint64_t max_bytes);

}  // namespace norvane::update
