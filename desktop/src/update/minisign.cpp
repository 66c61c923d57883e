/*
 * Parses minisign public keys and signatures and checks them with OpenSSL's Ed25519. A key file
 * has two lines, and its second line decodes to 42 bytes. A signature file has four lines: an
 * untrusted comment, 74 bytes of algorithm, key id and signature, a trusted comment, and a 64-byte
 * global signature. verify_file first checks the key id and the global signature over the
 * signature plus the trusted comment. Only then does it read the package, whole for "Ed" or as a
 * BLAKE2b-512 digest for "ED", and check the file signature against it. Error texts are French.
 */
#include "norvane/update/minisign.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "norvane/core/unique_fd.hpp"

namespace norvane::update {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Only the standard alphabet is accepted. Every other character, including '-' and '_', gives -1,
// so URL-safe Base64 is refused; '=' is handled by the caller.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Splits into lines that each end with "\n" (a final line may lack it; "\r\n" is accepted, as
// files edited on other systems carry it).
std::vector<std::string_view> lines_of(std::string_view text) {
  // "a\r\nb\n" gives "a" and "b", with no empty line after the final newline. "a\n\nb" keeps its
  // empty middle line, so a key file with a blank line has three lines and is refused.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

template <size_t N>
void copy_bytes(std::array<uint8_t, N>& out, std::string_view from) {
  // Copies exactly N bytes. Callers have already checked the decoded length, so `from` always
  // holds at least N bytes.
  std::memcpy(out.data(), from.data(), N);
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Any OpenSSL setup failure counts as a failed verification, not as an error of its own.
bool ed25519_verify(const MinisignPublicKey& key, const uint8_t* sig, const uint8_t* msg, size_t len) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // Ed25519 is set up with no digest and is verified in a single EVP_DigestVerify call, not
  // through the update interface.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, msg, len) == 1;
}

std::string os_text(const std::string& what, int e) { return what + " : " + std::strerror(e); }

// The file's content ("Ed") or its BLAKE2b-512 digest ("ED"), read through one descriptor.
Result<std::string, std::string> signed_message(const std::filesystem::path& file, bool prehashed, uint64_t max_bytes) {
  // O_NOFOLLOW refuses a link as the last path component. Type, size and content all come from
  // this one descriptor, so they describe the same file.
  core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return err(os_text("lecture du paquet impossible", errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(os_text("lecture du paquet impossible", errno));
  if (!S_ISREG(st.st_mode)) return err(std::string("le paquet n'est pas un fichier ordinaire"));
  // The size is checked once up front for an early refusal; the "Ed" path checks it again while
  // reading, in case the file grew after fstat.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return err(std::string("le paquet est trop grand"));

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(prehashed ? EVP_MD_CTX_new() : nullptr);
  if (prehashed && (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1))
    return err(std::string("BLAKE2b-512 indisponible"));
  std::string content;
  std::vector<char> buf(1 << 16);
  while (true) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(os_text("lecture du paquet impossible", errno));
    if (n == 0) break;
    if (prehashed) {
      EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    } else {
      if (content.size() + static_cast<size_t>(n) > max_bytes) return err(std::string("le paquet est trop grand"));
      content.append(buf.data(), static_cast<size_t>(n));
    }
  }
  // An "Ed" signature covers the whole content, which is held in memory up to max_bytes.
  if (!prehashed) return content;
  unsigned char digest[64];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != 64)
    return err(std::string("BLAKE2b-512 indisponible"));
  // The 64 raw digest bytes are the message that the Ed25519 signature covers.
  return std::string(reinterpret_cast<const char*>(digest), 64);
}

}  // namespace

std::string key_id_text(const std::array<uint8_t, 8>& id) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Stored least significant byte first.
  for (size_t i = id.size(); i-- > 0;) {
    out += hex[id[i] >> 4];
    out += hex[id[i] & 15];
  }
  // As minisign prints it: without leading zeros.
  size_t first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

std::optional<std::string> decode_base64(std::string_view text) {
  // The length must be a positive multiple of 4, so unpadded text and text with blanks or line
  // breaks are refused.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      bool last_quad = i + 4 == text.size();
      // '=' is allowed only at positions 2 and 3 of the last quad. "QQ=A" is refused because a
      // data character follows a pad.
      if (c == '=' && last_quad && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[j] = base64_value(c);
      if (v[j] < 0) return std::nullopt;
    }
    // "QQ==" gives v = {16, 16, 0, 0} and n = 0x410000, so one byte, 0x41, is produced. "QR=="
    // gives n = 0x411000, whose low 16 bits are not zero.
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
    // Non-canonical encodings (bits set in the padding) are refused.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) return std::nullopt;
  }
  return out;
}

Result<MinisignPublicKey, std::string> parse_public_key_file(std::string_view text) {
  auto lines = lines_of(text);
  // Exactly two lines are expected: the untrusted comment, then the Base64 key. lines_of accepts a
  // trailing newline.
  if (lines.size() != 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted)
    return err(std::string("clé publique minisign mal formée"));
  auto raw = decode_base64(lines[1]);
  // 42 bytes = 2 algorithm bytes + 8 key id bytes + 32 key bytes. A key must be "Ed"; only
  // signatures may also be "ED".
  if (!raw || raw->size() != 42) return err(std::string("clé publique minisign mal formée"));
  if (raw->substr(0, 2) != "Ed") return err(std::string("algorithme de clé publique inconnu"));
  MinisignPublicKey key;
  copy_bytes(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<MinisignPublicKey, std::string> parse_public_key_base64(std::string_view text) {
  // The setting holds the whole key file encoded in Base64 once more. It is decoded twice: first
  // into the file text, then its key line.
  auto file = decode_base64(text);
  if (!file) return err(std::string("clé publique minisign mal formée"));
  return parse_public_key_file(*file);
}

Result<MinisignSignature, std::string> parse_signature(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted)
    return err(std::string("signature minisign mal formée"));
  auto raw = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  // 74 bytes = 2 algorithm bytes + 8 key id bytes + 64 signature bytes. The global signature line
  // must decode to exactly 64 bytes.
  if (!raw || raw->size() != 74 || !global || global->size() != 64)
    return err(std::string("signature minisign mal formée"));
  MinisignSignature sig;
  std::string_view alg = std::string_view(*raw).substr(0, 2);
  // "ED" marks a signature over the file's BLAKE2b-512 digest; "Ed" marks one over the raw
  // content.
  if (alg == "ED") {
    sig.prehashed = true;
  } else if (alg != "Ed") {
    return err(std::string("algorithme de signature inconnu"));
  }
  copy_bytes(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(sig.signature, std::string_view(*raw).substr(10, 64));
  // The comment is kept exactly as written after its prefix, minus any "\r" that lines_of removed,
  // because the global signature covers these very bytes.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_bytes(sig.global_signature, *global);
  return sig;
}

Result<Unit, std::string> verify_trusted_comment(const MinisignPublicKey& key, const MinisignSignature& sig) {
  // The key ids are compared before any cryptography, so a package signed with another key is
  // reported with both ids.
  if (sig.key_id != key.key_id) {
    return err("signée par la clé " + key_id_text(sig.key_id) + " au lieu de la clé " + key_id_text(key.key_id));
  }
  // The global message is the 64 file-signature bytes followed by the trusted comment, so neither
  // part can be replaced without the other.
  std::string global_message(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global_message += sig.trusted_comment;
  if (!ed25519_verify(key, sig.global_signature.data(), reinterpret_cast<const uint8_t*>(global_message.data()),
                      global_message.size())) {
    return err(std::string("le commentaire de confiance ne correspond pas à la signature"));
  }
  return Unit{};
}

Result<Unit, std::string> verify_file(const MinisignPublicKey& key, const MinisignSignature& sig,
                                      const std::filesystem::path& file, uint64_t max_bytes) {
  // No package bytes are read for a signature from another key or one whose trusted comment does
  // not verify.
  NV_TRY_VOID(verify_trusted_comment(key, sig));
  NV_TRY(std::string message, signed_message(file, sig.prehashed, max_bytes));
  if (!ed25519_verify(key, sig.signature.data(), reinterpret_cast<const uint8_t*>(message.data()), message.size())) {
    return err(std::string("le paquet ne correspond pas à sa signature"));
  }
  return Unit{};
}

}  // namespace norvane::update
