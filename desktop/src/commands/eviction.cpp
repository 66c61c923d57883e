#include "norvane/commands/eviction.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "norvane/app/command_registry.hpp"
#include "norvane/shell/logging.hpp"
#include "norvane/commands/local_files.hpp"
#include "norvane/core/clock.hpp"
#include "norvane/core/fs.hpp"

namespace norvane::commands {

using core::CoreError;
using core::LocalFile;
using core::PinState;
using core::SyncState;
namespace fs = core::fs;

std::string_view to_text(EvictRefusal r) {
  switch (r) {
    case EvictRefusal::Pinned: return "Pinned";
    case EvictRefusal::LocalChangesPending: return "LocalChangesPending";
    case EvictRefusal::NeverUploaded: return "NeverUploaded";
    case EvictRefusal::AlreadyEvicted: return "AlreadyEvicted";
  }
  return "";
}

std::optional<EvictRefusal> evict_refusal(const LocalFile& row) {
  if (row.pin_state == PinState::Pinned) return EvictRefusal::Pinned;
  if (row.pin_state == PinState::Evicted) return EvictRefusal::AlreadyEvicted;
  if (row.sync_state == SyncState::PendingUpload || row.sync_state == SyncState::Uploading ||
      row.sync_state == SyncState::Conflict)
    return EvictRefusal::LocalChangesPending;
  if (!row.file_id) return EvictRefusal::NeverUploaded;
  return std::nullopt;
}

std::string EvictError::text() const {
  switch (kind) {
    case EvictErrorKind::Refused: return "Libération refusée : " + std::string(to_text(refusal));
    case EvictErrorKind::UnknownFile: return "fichier inconnu de l'index : " + local_path;
    case EvictErrorKind::ContentMismatch:
      return "le contenu sur disque ne correspond pas à la version synchronisée (modification non détectée ?)";
    case EvictErrorKind::Engine: return "erreur moteur : " + (engine ? engine->text() : std::string());
  }
  return {};
}

json::Value to_json(const EvictResult& r) {
  json::Value o = json::Value::object();
  o["local_path"] = r.local_path;
  o["freed_bytes"] = r.freed_bytes;
  return o;
}

namespace {

class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// What hashing the copy found: its digest, the bytes read, and which file it was.
struct HashedCopy {
  std::string sha256;
  uint64_t size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  bool changed_while_read = false;  // size or modification time moved during the read
};

bool same_stamp(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Hashes the file at `p` without following a link in its place (a link swapped in after the
// confined join fails with ELOOP instead of hashing, and later deleting, what it points to).
// Non-blocking open, and anything but a regular file is refused, so a FIFO cannot hang the
// command. Goes through the file-system fault seam like the core's own helpers.
core::CoreResult<HashedCopy> hash_copy(const std::filesystem::path& p) {
  if (int e = fs::injected_fault(fs::FsOp::Open, p)) return err(CoreError::io_errno(e));
  OwnedFd fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return err(CoreError::io_errno(errno));
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) return err(CoreError::io_errno(errno));
  if (S_ISDIR(before.st_mode)) return err(CoreError::io_errno(EISDIR));
  if (!S_ISREG(before.st_mode)) return err(CoreError::io("pas un fichier ordinaire", EINVAL));

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return err(CoreError::io("SHA-256 indisponible (init)"));
  constexpr size_t kBufferSize = 65536;
  auto buf = std::make_unique_for_overwrite<unsigned char[]>(kBufferSize);
  uint64_t total = 0;
  for (;;) {
    if (int e = fs::injected_fault(fs::FsOp::Read, p)) return err(CoreError::io_errno(e));
    ssize_t n = ::read(fd.get(), buf.get(), kBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(CoreError::io_errno(errno));
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n)) != 1)
      return err(CoreError::io("SHA-256 indisponible (update)"));
    total += static_cast<uint64_t>(n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return err(CoreError::io("SHA-256 indisponible (final)"));
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) return err(CoreError::io_errno(errno));

  static constexpr char kHex[] = "0123456789abcdef";
  HashedCopy out;
  out.sha256.resize(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out.sha256[2 * i] = kHex[digest[i] >> 4];
    out.sha256[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  out.size = total;
  out.dev = before.st_dev;
  out.ino = before.st_ino;
  out.changed_while_read = !same_stamp(before, after) || static_cast<uint64_t>(after.st_size) != total;
  return out;
}

core::CoreStatus remove_copy(const std::filesystem::path& p) {
  int e = fs::injected_fault(fs::FsOp::Unlink, p);
  if (e == 0 && ::unlink(p.c_str()) != 0) e = errno;
  if (e != 0) return err(CoreError::io_errno(e));
  return Unit{};
}

LocalFile as_evicted(const LocalFile& row) {
  LocalFile out = row;
  out.pin_state = PinState::Evicted;
  out.sync_state = SyncState::Idle;
  out.last_error = std::nullopt;
  out.updated_at = core::now_unix_secs();
  return out;
}

}  // namespace

Result<EvictResult, EvictError> evict_local_file(core::Connection& conn, const std::filesystem::path& sync_root,
                                                 std::string_view local_path) {
  auto got = core::get_local_file(conn, local_path);
  if (!got.ok()) return err(EvictError::engine_error(std::move(got).error()));
  if (!got.value()) return err(EvictError::unknown_file(local_path));
  const LocalFile row = std::move(*got.value());
  if (auto refusal = evict_refusal(row)) return err(EvictError::refused(*refusal));

  auto mark_evicted = [&]() -> Result<Unit, EvictError> {
    if (auto w = core::upsert_local_file(conn, as_evicted(row)); !w.ok())
      return err(EvictError::engine_error(std::move(w).error()));
    return Unit{};
  };
  auto already_gone = [&]() -> Result<EvictResult, EvictError> {
    NV_TRY_VOID(mark_evicted());
    return EvictResult{std::string(local_path), 0};
  };

  // The path reaches the disk only in its canonical form, through the confined join.
  auto disk = page_path_on_disk(sync_root, local_path);
  if (!disk.ok()) {
    // A parent that is no longer a folder means the file is not there.
    if (disk.error().os_errno == ENOTDIR) return already_gone();
    return err(EvictError::engine_error(std::move(disk).error()));
  }
  const std::filesystem::path path = std::move(disk).value();

  // Only "not found" means there is nothing to delete; any other failure to read the metadata
  // says nothing about whether the copy is there, so nothing changes.
  auto meta = fs::lstat_meta(path);
  if (!meta.ok()) return err(EvictError::engine_error(std::move(meta).error()));
  if (!meta.value()) return already_gone();

  auto hashed = hash_copy(path);
  if (!hashed.ok()) return err(EvictError::engine_error(std::move(hashed).error()));
  const HashedCopy& copy = hashed.value();
  if (copy.changed_while_read || !row.sha256 || *row.sha256 != copy.sha256)
    return err(EvictError::content_mismatch());
  // The file hashed must still be the one at the path: an editor that saved by writing a new
  // file and renaming it over this one leaves different content under the same name.
  auto now_there = fs::lstat_meta(path);
  if (!now_there.ok()) return err(EvictError::engine_error(std::move(now_there).error()));
  if (!now_there.value()) return already_gone();
  if (now_there.value()->dev != copy.dev || now_there.value()->ino != copy.ino)
    return err(EvictError::content_mismatch());

  // The row says "evicted" before the copy goes, so no moment exists where an idle row lacks
  // its file (the scan would take that for a deletion by the user and remove the remote file).
  NV_TRY_VOID(mark_evicted());
  if (auto removed = remove_copy(path); !removed.ok()) {
    CoreError failure = std::move(removed).error();
    // Someone else removed it meanwhile: the row is right as it is, nothing was freed here.
    if (fs::is_not_found_errno(failure.os_errno)) return EvictResult{std::string(local_path), 0};
    if (auto back = core::upsert_local_file(conn, row); !back.ok()) {
      // The copy is still there under an evicted row: nothing is lost, but say so.
      shell::log_error("libération : la ligne d'index n'a pas pu être rétablie après l'échec de la suppression : " +
                     back.error().text());
    }
    return err(EvictError::engine_error(std::move(failure)));
  }
  return EvictResult{std::string(local_path), static_cast<int64_t>(copy.size)};
}

app::CommandResult evict_file(app::AppState& state, const std::string& local_path) {
  NV_TRY(std::filesystem::path root, read_sync_root(state));
  NV_TRY(core::Connection conn, open_index(state.data_dir));
  auto r = evict_local_file(conn, root, local_path);
  if (!r.ok()) return err(r.error().text());
  return to_json(r.value());
}

namespace {
app::CommandResult serve_evict_file(app::CommandCall& c) { return evict_file(c.state(), c.text("localPath")); }
}  // namespace

NV_REGISTER_COMMAND(evict_file, serve_evict_file);

}  // namespace norvane::commands
