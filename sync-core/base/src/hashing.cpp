#include "norvane/core/hashing.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "norvane/core/fs.hpp"
#include "norvane/core/unique_fd.hpp"

namespace norvane::core {
namespace {

constexpr size_t kBufferSize = 65536;

// Fetched once: an implicit fetch on every init costs a provider lookup per file, which shows on
// scans of many small files. Kept for the life of the process.
const EVP_MD* sha256_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

std::string to_hex(const unsigned char* d, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 0x0F];
  }
  return out;
}

CoreError crypto_error(const char* what) { return CoreError::io(std::string("SHA-256 indisponible (") + what + ")"); }

}  // namespace

CoreResult<FileDigest> sha256_file(const std::filesystem::path& path) {
  if (int e = fs::injected_fault(fs::FsOp::Open, path)) return err(CoreError::io_errno(e));
  // Non-blocking: a FIFO without a writer would otherwise hang here before we could refuse it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return err(CoreError::io_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(CoreError::io_errno(errno));
  if (!S_ISREG(st.st_mode)) return err(fs::not_regular_file_error(st.st_mode));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  const EVP_MD* md = sha256_md();
  if (md == nullptr) return err(crypto_error("fetch"));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return err(crypto_error("init"));

  // One buffer per thread: a fresh 64 KiB allocation per file is handed back to the kernel and
  // taken again by the allocator each time, which costs more than hashing a small file.
  thread_local std::unique_ptr<unsigned char[]> buf = std::make_unique_for_overwrite<unsigned char[]>(kBufferSize);
  uint64_t total = 0;
  for (;;) {
    if (int e = fs::injected_fault(fs::FsOp::Read, path)) return err(CoreError::io_errno(e));
    ssize_t n = ::read(fd.get(), buf.get(), kBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(CoreError::io_errno(errno));
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n)) != 1) return err(crypto_error("update"));
    total += static_cast<uint64_t>(n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return err(crypto_error("final"));
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) return err(CoreError::io_errno(errno));
  FileDigest out{to_hex(digest, len), total};
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  out.changed_while_read = after.st_size != st.st_size || after.st_mtim.tv_sec != st.st_mtim.tv_sec ||
                           after.st_mtim.tv_nsec != st.st_mtim.tv_nsec || static_cast<uint64_t>(after.st_size) != total;
  return out;
}

FileHasher default_file_hasher() {
  return [](const std::filesystem::path& p) { return sha256_file(p); };
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const EVP_MD* md = sha256_md();
  if (md == nullptr || EVP_Digest(bytes.data(), bytes.size(), digest, &len, md, nullptr) != 1) return {};
  return to_hex(digest, len);
}

}  // namespace norvane::core
