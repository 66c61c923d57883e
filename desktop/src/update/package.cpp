/*
 * Pulls one program file out of a gzip-compressed tar archive and checks that a program file is an
 * ELF executable for the running machine. GzipReader inflates the archive descriptor on demand.
 * extract_program reads 512-byte headers through it and verifies each checksum. A pax 'x' header
 * may override the path and size of the next entry. The root and "bin" directories are skipped,
 * and the single expected regular file is streamed into a newly created output file, which any
 * later failure closes and unlinks. check_program reads only the ELF header.
 */
#include "norvane/update/package.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "norvane/core/unique_fd.hpp"

namespace norvane::update {

namespace {

// Tar headers fill one block and each entry's data is padded to whole blocks.
constexpr size_t kBlock = 512;

#if defined(__x86_64__)
// The e_machine value a program must carry for the architecture this code is compiled for; the
// matching name only appears in the refusal text.
constexpr uint16_t kMachine = EM_X86_64;
constexpr const char* kMachineName = "x86_64";
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
constexpr const char* kMachineName = "aarch64";
#else
#error "no ELF machine for this architecture"
#endif

// gzip stream over a descriptor, read block by block.
class GzipReader {
 public:
  // Zeroing leaves zalloc, zfree and opaque null so zlib uses its default allocator; 16 +
  // MAX_WBITS makes inflate expect a gzip wrapper. A failed init is reported by the first
  // read_exact, not here.
  explicit GzipReader(int fd) : fd_(fd) {
    std::memset(&z_, 0, sizeof z_);
    ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipReader() { inflateEnd(&z_); }
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Fills `out` completely; false with `error_` set when the stream ends early or is damaged.
  bool read_exact(char* out, size_t len) {
    if (!ok_) return fail("flux gzip illisible");
    // Inflate advances next_out and lowers avail_out, so the loop ends exactly when len bytes are
    // produced, across as many reads as needed.
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = static_cast<uInt>(len);
    while (z_.avail_out > 0) {
      // After Z_STREAM_END no output can follow, so further demand means the tar data stopped
      // early; an end reached while filling the last byte still returns true, and only the next
      // request fails.
      if (ended_) return fail("archive tronquée");
      // Input is refilled only once zlib has consumed it all; leftovers stay in in_ between calls
      // because next_in still points there.
      if (z_.avail_in == 0) {
        ssize_t n = ::read(fd_, in_, sizeof in_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::string("lecture impossible : ") + std::strerror(errno));
        if (n == 0) return fail("archive tronquée");
        z_.next_in = reinterpret_cast<Bytef*>(in_);
        z_.avail_in = static_cast<uInt>(n);
      }
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc != Z_OK) {
        return fail("flux gzip endommagé");
      }
    }
    return true;
  }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string e) {
    error_ = std::move(e);
    return false;
  }
  // Borrowed: read here but never closed, so its owner must outlive the reader.
  int fd_;
  z_stream z_;
  bool ok_ = false;
  bool ended_ = false;
  char in_[1 << 16];
  std::string error_;
};

// Copies up to len bytes, stopping at the first NUL; a name filling all 100 bytes has no NUL and
// comes back whole.
std::string field(const char* p, size_t len) {
  size_t n = 0;
  while (n < len && p[n] != '\0') ++n;
  return std::string(p, n);
}

// Leading spaces, octal digits, then only spaces or NULs: "00000001750\0" gives 1*512 + 7*64 + 5*8
// = 1000. No digits, any other byte, or the binary base-256 form give nullopt.
std::optional<uint64_t> octal(const char* p, size_t len) {
  uint64_t v = 0;
  size_t i = 0;
  while (i < len && p[i] == ' ') ++i;
  bool any = false;
  for (; i < len && p[i] >= '0' && p[i] <= '7'; ++i) {
    // Above UINT64_MAX >> 3 the shift by three would drop high bits.
    if (v > (UINT64_MAX >> 3)) return std::nullopt;
    v = (v << 3) | uint64_t(p[i] - '0');
    any = true;
  }
  for (; i < len; ++i)
    if (p[i] != ' ' && p[i] != '\0') return std::nullopt;
  if (!any) return std::nullopt;
  return v;
}

std::optional<uint64_t> decimal(std::string_view s) {
  // Nineteen digits stay below 10^19, which fits in 64 bits; twenty could overflow, so they are
  // refused before any arithmetic. Leading zeros are accepted.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

// The stored value must equal the unsigned sum of all 512 bytes with the checksum's own 8 bytes
// counted as spaces; that sum is at most 512 * 255 = 130560.
bool checksum_ok(const char* h) {
  auto stored = octal(h + 148, 8);
  if (!stored) return false;
  uint64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? uint8_t(' ') : uint8_t(h[i]);
  return sum == *stored;
}

bool all_zero(const char* h) {
  for (size_t i = 0; i < kBlock; ++i)
    if (h[i] != 0) return false;
  return true;
}

// "bin/norvane-drive" from "./bin/norvane-drive"; directories lose their final "/".
std::string normal_name(std::string name) {
  while (name.rfind("./", 0) == 0) name.erase(0, 2);
  while (!name.empty() && name.back() == '/') name.pop_back();
  // "././bin//" gives "bin", and "./" gives the empty string that the directory check accepts.
  return name;
}

// "<length> <key>=<value>\n" records; only the keys that change what an entry is matter.
struct PaxRecords {
  std::optional<std::string> path;
  std::optional<uint64_t> size;
};
// Larger extended headers are refused before anything is allocated.
constexpr uint64_t kMaxPaxBytes = 64 * 1024;

// A record's length counts its own digits, the space and the newline: "17 path=bin/prog\n" is 2 +
// 1 + 13 + 1 bytes. Unknown keys are skipped, a repeated key keeps its last value, and values stay
// in out across several 'x' headers until the caller clears them.
bool parse_pax(std::string_view text, PaxRecords& out) {
  while (!text.empty()) {
    size_t space = text.find(' ');
    if (space == std::string_view::npos || space == 0) return false;
    uint64_t length = 0;
    for (char c : text.substr(0, space)) {
      // Once the number exceeds the remaining text it cannot be valid, which also keeps the
      // multiplication far from overflow.
      if (c < '0' || c > '9' || length > text.size()) return false;
      length = length * 10 + uint64_t(c - '0');
    }
    // The record must reach past the space, fit in what is left and end on a newline.
    if (length <= space + 1 || length > text.size() || text[length - 1] != '\n') return false;
    std::string_view record = text.substr(space + 1, length - space - 2);
    size_t eq = record.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
    if (key == "path") {
      out.path = std::string(value);
    } else if (key == "size") {
      auto n = decimal(value);
      if (!n) return false;
      out.size = *n;
    }
    text.remove_prefix(length);
  }
  return true;
}

}  // namespace

Result<Unit, std::string> extract_program(const std::filesystem::path& archive, const std::filesystem::path& out,
                                          uint64_t max_bytes) {
  core::UniqueFd in(::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return err(std::string("lecture du paquet impossible : ") + std::strerror(errno));
  // Declared after in, so it is destroyed before the descriptor it reads is closed.
  GzipReader gz(in.get());
  core::UniqueFd dst;
  bool found = false;
  // Once the output exists (found is set right after creating it), every failure closes and
  // unlinks it.
  auto fail = [&](std::string text) -> Result<Unit, std::string> {
    dst.reset();
    if (found) ::unlink(out.c_str());
    return err(std::move(text));
  };

  char header[kBlock];
  std::vector<char> buf(1 << 16);
  PaxRecords pax;  // the extended header of the next entry (POSIX pax archives)
  while (true) {
    if (!gz.read_exact(header, kBlock)) return fail(gz.error());
    // Reading stops at the first zero block; nothing after it is read.
    if (all_zero(header)) break;  // end of archive
    if (!checksum_ok(header)) return fail("en-tête d'archive endommagé");
    // The 155-byte prefix joins the name only when the magic at 257 begins "ustar", as both
    // "ustar\0" and "ustar " do.
    std::string prefix = std::string_view(header + 257, 5) == "ustar" ? field(header + 345, 155) : std::string();
    std::string name = field(header, 100);
    if (!prefix.empty()) name = prefix + "/" + name;
    char type = header[156];
    auto size = octal(header + 124, 12);
    if (!size) return fail("taille d'entrée illisible dans l'archive");

    if (type == 'x' || type == 'g') {
      // Extended headers: 'x' describes the next entry (its path and size win over the ustar
      // fields), 'g' the whole archive (nothing in it matters here).
      if (*size > kMaxPaxBytes) return fail("en-tête étendu trop grand dans l'archive");
      std::string records(static_cast<size_t>(*size), '\0');
      // Whole blocks are read, then cut back to the stated size: 30 bytes of records read 512, and
      // a size of 0 reads nothing.
      size_t padded = static_cast<size_t>((*size + kBlock - 1) / kBlock * kBlock);
      records.resize(padded);
      if (padded > 0 && !gz.read_exact(records.data(), padded)) return fail(gz.error());
      records.resize(static_cast<size_t>(*size));
      // A 'g' header's data is read only to stay aligned with the blocks, then dropped.
      if (type == 'x' && !parse_pax(records, pax)) return fail("en-tête étendu illisible dans l'archive");
      continue;
    }
    // Overrides apply to this entry only and are cleared at once, so they never reach a later one.
    if (pax.path) name = *pax.path;
    if (pax.size) size = pax.size;
    pax = PaxRecords{};
    // Normalised after the overrides, so a pax path is cleaned the same way.
    name = normal_name(name);

    // Any other directory, link or special entry is refused by the next check.
    if (type == '5' && (name.empty() || name == "bin")) continue;
    // Only a regular file (type '0', or NUL in old archives) named kProgramEntry is accepted, and
    // only once: a second copy is refused and the first output is unlinked.
    if (!((type == '0' || type == '\0') && name == kProgramEntry) || found) {
      return fail("entrée inattendue dans l'archive : « " + name + " »");
    }
    // Checked before the output is created, so an oversized entry leaves no file.
    if (*size > max_bytes) return fail("le programme de l'archive dépasse la taille permise");
    // O_EXCL fails if anything already exists at out, a link included, so nothing existing is
    // written through; the mode stays 0700 until the copy is complete.
    dst.reset(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    // Nothing was created yet, so there is nothing to unlink.
    if (!dst) return err(std::string("écriture du programme impossible : ") + std::strerror(errno));
    found = true;
    uint64_t left = *size;
    while (left > 0) {
      size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      if (!gz.read_exact(buf.data(), chunk)) return fail(gz.error());
      if (int e = core::write_all(dst.get(), std::string_view(buf.data(), chunk)))
        return fail(std::string("écriture du programme impossible : ") + std::strerror(e));
      left -= chunk;
    }
    // A 1000-byte program is followed by 24 bytes of padding, a 1024-byte one by none.
    size_t padding = static_cast<size_t>((kBlock - *size % kBlock) % kBlock);
    if (padding > 0 && !gz.read_exact(buf.data(), padding)) return fail(gz.error());
  }
  if (!found) return fail(std::string("l'archive ne contient pas « ") + kProgramEntry + " »");
  // The file is made executable and flushed before its descriptor is closed, and a failing close
  // counts too; on any error fail unlinks it.
  int e = ::fchmod(dst.get(), 0755) != 0 || ::fsync(dst.get()) != 0 ? errno : dst.close_checked();
  if (e != 0) return fail(std::string("écriture du programme impossible : ") + std::strerror(e));
  return Unit{};
}

Result<Unit, std::string> check_program(const std::filesystem::path& program) {
  core::UniqueFd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return err(std::string("lecture du programme impossible : ") + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(std::string("lecture du programme impossible : ") + std::strerror(errno));
  if (st.st_size == 0) return err(std::string("le programme de l'archive est vide"));
  Elf64_Ehdr header{};
  size_t got = 0;
  // Reads until the header is full or the file ends, retrying interrupted reads; a file shorter
  // than the header gets the not-ELF refusal.
  while (got < sizeof header) {
    ssize_t n = ::read(fd.get(), reinterpret_cast<char*>(&header) + got, sizeof header - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(std::string("lecture du programme impossible : ") + std::strerror(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  const std::string not_elf = "le programme de l'archive n'est pas un exécutable ELF";
  if (got < sizeof header || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return err(not_elf);
  // Both architectures served are 64-bit little-endian, so the header reads as this machine's.
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
      header.e_machine != kMachine) {
    return err("le programme de l'archive n'est pas fait pour cette machine (" + std::string(kMachineName) + ")");
  }
  // ET_DYN admits position-independent executables; relocatable objects and core files are
  // refused.
  if (header.e_ident[EI_VERSION] != EV_CURRENT || (header.e_type != ET_EXEC && header.e_type != ET_DYN)) {
    return err(not_elf);
  }
  return Unit{};
}

}  // namespace norvane::update
