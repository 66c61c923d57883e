// The scan's work beside its own thread: folder listings and file digests run on a few worker
// threads, while the scan's thread takes their results in walk order and alone writes the index.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "norvane/core/fs.hpp"
#include "norvane/core/unique_fd.hpp"
#include "norvane/core/utf8.hpp"
#include "scanner_internal.hpp"

namespace norvane::core::scan_detail {

namespace {

// Upper bound on scan worker threads, whatever the CPU count; scan_worker_count clamps to it.
constexpr unsigned kMaxScanWorkers = 4;

// Texts for entries left out of the index. skipped_line pairs the backslash ones with EINVAL and
// the UTF-8 ones with EILSEQ.
constexpr const char* kBackslashFile = "nom contenant « \\ » : fichier ignoré";
constexpr const char* kBackslashFolder = "nom contenant « \\ » : dossier ignoré";
constexpr const char* kNotUtf8File = "nom de fichier non valide en UTF-8 : fichier ignoré";
constexpr const char* kNotUtf8Folder = "nom de dossier non valide en UTF-8 : dossier ignoré";

// Returns the errno-style code to pretend for this operation on this path, or 0. When no faults
// are installed it returns 0 before building any path, so a normal scan pays only that check.
int fault(fs::FsOp op, const std::string& path) {
  if (!fs::fs_faults_installed()) return 0;
  return fs::injected_fault(op, std::filesystem::path(path));
}

// Only meaningful inside a catch block: the bare rethrow raises the exception being handled again
// so its text can be read. Anything not derived from std::exception gets a fixed text.
std::string exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "exception inconnue";
  }
}

}  // namespace

// Builds the report line for an entry left out of the index: the path rendered lossily, then the
// CoreError text with the matching reason and code. Skipped::No gives an empty string.
std::string skipped_line(WalkEntry::Skipped why, const std::string& path) {
  auto text = [&](const char* why_text, int code) {
    return lossy_utf8(path) + ": " + CoreError::io(why_text, code).text();
  };
  switch (why) {
    case WalkEntry::Skipped::FileNotUtf8: return text(kNotUtf8File, EILSEQ);
    case WalkEntry::Skipped::FolderNotUtf8: return text(kNotUtf8Folder, EILSEQ);
    case WalkEntry::Skipped::FileWithBackslash: return text(kBackslashFile, EINVAL);
    case WalkEntry::Skipped::FolderWithBackslash: return text(kBackslashFolder, EINVAL);
    case WalkEntry::Skipped::No: break;
  }
  return {};
}

// ---- jobs and workers ----

bool Job::try_run() {
  // Only the caller that moves the job from queued to running runs it. A worker and the scan's
  // thread may both try, and the loser gets false. A dropped job never runs.
  uint8_t expected = kQueued;
  if (!state_.compare_exchange_strong(expected, kRunning, std::memory_order_acquire)) return false;
  run();
  // The release store publishes the job's results to whoever later loads kDone with acquire in
  // finish; notify_all then wakes any thread blocked there.
  state_.store(kDone, std::memory_order_release);
  state_.notify_all();
  return true;
}

// Called by the thread that needs the result. It runs the job here if no worker has taken it yet;
// otherwise it waits, rereading the state, until the worker stores kDone.
void Job::finish() {
  if (try_run()) return;
  for (uint8_t s = state_.load(std::memory_order_acquire); s != kDone; s = state_.load(std::memory_order_acquire))
    state_.wait(s, std::memory_order_acquire);
}

// Only a job still queued becomes dropped, so try_run later refuses it. A job already running or
// done is left as it is.
void Job::drop() {
  uint8_t expected = kQueued;
  state_.compare_exchange_strong(expected, kDropped, std::memory_order_relaxed);
}

// stop_ is set under the lock so a worker cannot test the predicate and then miss the wakeup.
// Workers return at their next check even with jobs still queued.
WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

// Threads start on the first submit, up to wanted_. If creating one throws, wanted_ drops to the
// count that started, so later submits do not retry. With zero threads, queued jobs still run when
// the scan's thread calls finish on them.
void WorkerPool::submit(std::shared_ptr<Job> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(job));
    if (threads_.size() < wanted_) {
      // Not started: the scan's thread runs the jobs itself when it needs them.
      try {
        while (threads_.size() < wanted_) threads_.emplace_back([this] { work(); });
      } catch (...) {
        wanted_ = static_cast<unsigned>(threads_.size());
      }
    }
  }
  // Called after unlocking: it wakes one idle worker for the one job just queued.
  cv_.notify_one();
}

// Each worker waits for a job or for stop, and stop wins over pending work. The job runs outside
// the lock so others can pop meanwhile. The held shared_ptr keeps the job alive even if the walk
// has let go of it. try_run skips a job already run or dropped.
void WorkerPool::work() noexcept {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job->try_run();
  }
}

// Counts the CPUs this process may run on, falling back to hardware_concurrency. One is left for
// the scan's thread, and the result stays within 1..kMaxScanWorkers. For example, 8 CPUs give 7,
// clamped to 4; 2 CPUs give 1; a count of 0 or 1 gives 1.
unsigned scan_worker_count() {
  unsigned cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  return std::clamp(cpus > 1 ? cpus - 1 : 1u, 1u, kMaxScanWorkers);
}

// ---- folders ----

int open_dir_beneath(int base, const std::string& rel) {
  // Opens folder rel below base as a new descriptor, without following symbolic links, and returns
  // it, or -1 with errno set. An empty rel reopens base itself.
  if (rel.empty()) return ::openat(base, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // openat2 resolves the whole path in the kernel. RESOLVE_BENEATH refuses absolute paths and ".."
  // escapes, and RESOLVE_NO_SYMLINKS refuses a link in any component.
  long fd = ::syscall(SYS_openat2, base, rel.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  // Other errors, such as ENOENT, ELOOP for a link or EXDEV for an escape, are real answers and
  // end here. Only these three fall back.
  if (errno != ENOSYS && errno != EPERM && errno != ENAMETOOLONG) return -1;
  // Older kernels (or a seccomp filter, or a very long path): one component at a time.
  UniqueFd cur(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  if (!cur.valid()) return -1;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    // For rel "a/b", the first seg is "a" and start becomes 2. Then seg is "b" with npos, and b's
    // descriptor is released to the caller. O_NOFOLLOW refuses a link at each level, and each
    // intermediate descriptor closes on reset.
    std::string seg = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    int next = ::openat(cur.get(), seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    cur.reset(next);
    if (slash == std::string::npos) return cur.release();
    start = slash + 1;
  }
}

namespace {

// Whether a folder path relative to the scan folder has a segment beginning with ".".
bool under_hidden_folder(const std::string& rel) {
  // Tests the first character of each segment only: start is 0, then just past each slash.
  // "a/.b/c" is true at start 2; "a.b" is false; an empty rel is false.
  for (size_t start = 0; start < rel.size();) {
    if (rel[start] == '.') return true;
    const size_t slash = rel.find('/', start);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return false;
}

}  // namespace

// dir_full_ serves only fault lookups and message text, since opening goes through scan_fd.
// hidden_ is computed once, so every entry under a hidden folder is ignored.
ListingJob::ListingJob(WalkContext& ctx, std::string rel, bool ahead)
    : ctx_(&ctx),
      rel_(std::move(rel)),
      dir_full_(rel_.empty() ? ctx.scan_abs : ctx.scan_abs + "/" + rel_),
      ahead_(ahead),
      hidden_(under_hidden_folder(rel_)) {}

// A follow-on job reading the next chunk from the same open DIR, which it takes over. It is never
// ahead, so the budget cannot defer it.
ListingJob::ListingJob(const ListingJob& previous, std::unique_ptr<DIR, DirCloser> dir)
    : ctx_(previous.ctx_),
      rel_(previous.rel_),
      dir_full_(previous.dir_full_),
      ahead_(false),
      hidden_(previous.hidden_),
      dir_(std::move(dir)) {}

// Returns the job for the rest of the folder, or null once the listing has reached its end or
// failed. The DIR moves out, so a second call gives null.
std::shared_ptr<ListingJob> ListingJob::continuation() {
  if (!dir_) return nullptr;
  return std::shared_ptr<ListingJob>(new ListingJob(*this, std::move(dir_)));
}

// Asks ahead for this chunk's subfolders, last first, stopping once the shared listed_ahead count
// reaches the budget. The job is kept in the entry, so the walk finishes that same job instead of
// asking again.
void ListingJob::ask_subfolders() {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->kind != WalkEntry::Kind::Folder) continue;
    if (ctx_->listed_ahead.load(std::memory_order_relaxed) >= ctx_->budget) return;
    it->listing = std::make_shared<ListingJob>(*ctx_, rel_.empty() ? it->name : rel_ + "/" + it->name, true);
    ctx_->pool->submit(it->listing);
  }
}

// A Line entry carries a message in name, for the report, not a directory entry.
void ListingJob::add_line(std::string text) {
  WalkEntry e;
  e.kind = WalkEntry::Kind::Line;
  e.name = std::move(text);
  entries_.push_back(std::move(e));
}

// A job asked ahead while entries listed but not yet taken by the walk fill the budget does
// nothing but mark itself deferred, and the walk asks again. An exception closes the DIR, so no
// continuation follows, and its text is kept as a line.
void ListingJob::run() noexcept {
  if (ahead_ && ctx_->listed_ahead.load(std::memory_order_relaxed) >= ctx_->budget) {
    deferred_ = true;
    return;
  }
  try {
    if (open_listing()) {
      list_chunk();
      ask_subfolders();
    }
  } catch (...) {
    dir_.reset();
    add_line(lossy_utf8(dir_full_) + ": " + exception_text());
  }
  // Taken back by the walk when it has gone through them.
  ctx_->listed_ahead.fetch_add(static_cast<int64_t>(entries_.size()), std::memory_order_relaxed);
}

// Opens the folder on the first chunk only, since a continuation already holds dir_. An injected
// fault replaces the real open and its code is reported. Each failure becomes one line and false.
bool ListingJob::open_listing() {
  if (dir_) return true;
  int e = fault(fs::FsOp::Readdir, dir_full_);
  int fd = e == 0 ? open_dir_beneath(ctx_->scan_fd, rel_) : -1;
  if (fd < 0) {
    add_line(lossy_utf8(dir_full_) + ": " + os_error_text(e ? e : errno));
    return false;
  }
  // On success the DIR owns fd. On failure fd is still ours, and errno is saved before close can
  // change it.
  dir_.reset(::fdopendir(fd));
  if (!dir_) {
    int oe = errno;
    ::close(fd);
    add_line(lossy_utf8(dir_full_) + ": " + os_error_text(oe));
    return false;
  }
  return true;
}

void ListingJob::list_chunk() {
  // Reads until entries_ holds ctx_->chunk entries. At the end of the folder or on a read error,
  // dir_ is reset, which ends the listing. An open dir_ means a continuation may read more.
  const int dfd = ::dirfd(dir_.get());
  entries_.reserve(64);
  while (entries_.size() < ctx_->chunk) {
    // readdir returns null both at the end and on error; only errno, cleared first, tells them
    // apart.
    errno = 0;
    const dirent* ent = ::readdir(dir_.get());
    if (!ent) {
      if (errno != 0) add_line(os_error_text(errno));
      dir_.reset();
      return;
    }
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;

    unsigned char type = ent->d_type;
    // statx costs what fstatat does, and gives the birth time that tells a file from an unrelated
    // one given its inode number.
    struct statx st {};
    bool stat_known = false;
    // A stat failure here becomes a line, and the entry itself is left out of entries_.
    if (type == DT_UNKNOWN) {
      // File systems that do not report types in the listing: ask for the entry itself.
      int se = fault(fs::FsOp::Stat, dir_full_ + "/" + std::string(name));
      if (se == 0) se = stat_entry(dfd, ent->d_name, st);
      if (se != 0) {
        add_line(os_error_text(se));
        continue;
      }
      // IFTODT maps the stat mode onto the same DT_ values as d_type, so the checks below serve
      // both sources.
      type = IFTODT(st.stx_mode);
      stat_known = true;
    }

    WalkEntry e;
    e.name.assign(name);
    e.keyed = is_valid_utf8(name);
    // The index and the server read "\\" as a separator: a key holding one could never be
    // uploaded (the queue refuses it at every attempt), so such an entry is left out and said.
    const bool backslash = name.find('\\') != std::string_view::npos;
    auto skipped = [&](WalkEntry::Skipped why) {
      e.kind = WalkEntry::Kind::Ignored;
      e.skipped = why;
    };
    // Hidden folders are tested before UTF-8 and backslash, so a hidden folder with a bad name is
    // ignored silently. hidden_folder is set only for a name that could be a key, so the walk can
    // bring back a tracked one. For example, ".cache" gives Ignored with hidden_folder, and "r\x"
    // not hidden gives FolderWithBackslash.
    if (type == DT_DIR) {
      if (name.front() == '.' || hidden_) {
        e.kind = WalkEntry::Kind::Ignored;
        e.hidden_folder = e.keyed && !backslash;
      } else if (!e.keyed) {
        skipped(WalkEntry::Skipped::FolderNotUtf8);
      } else if (backslash) {
        skipped(WalkEntry::Skipped::FolderWithBackslash);
      } else {
        e.kind = WalkEntry::Kind::Folder;
      }
    } else if (type == DT_REG) {
      // A name to ignore that could never be a key is ignored silently. A keyed ignored name is
      // still stat'ed and kept as Ignored with named_to_ignore. Other files must be UTF-8 and free
      // of backslashes to become File.
      const bool ignored_name = hidden_ || is_ignored_file_name(name);
      if (ignored_name && (!e.keyed || backslash)) {
        e.kind = WalkEntry::Kind::Ignored;
      } else if (!e.keyed) {
        // Its key would be a lossy rendering that names no file on disk.
        skipped(WalkEntry::Skipped::FileNotUtf8);
      } else if (backslash) {
        skipped(WalkEntry::Skipped::FileWithBackslash);
      } else {
        e.kind = ignored_name ? WalkEntry::Kind::Ignored : WalkEntry::Kind::File;
        e.named_to_ignore = ignored_name;
        // Reuses the stat taken above for DT_UNKNOWN. A failure here stays on the entry in
        // stat_errno instead of dropping it, and mode and stamp stay unset.
        if (!stat_known) {
          int se = fault(fs::FsOp::Stat, dir_full_ + "/" + e.name);
          if (se == 0) se = stat_entry(dfd, ent->d_name, st);
          e.stat_errno = se;
        }
        if (e.stat_errno == 0) {
          e.mode = st.stx_mode;
          e.stamp = file_stamp_of(st);
        }
      }
    } else {
      // Links (never followed), FIFOs, sockets and devices.
      e.kind = WalkEntry::Kind::Ignored;
    }
    entries_.push_back(std::move(e));
  }
}

// ---- the walk ----

FolderWalk::FolderWalk(unsigned threads, int scan_fd, std::string scan_abs, int64_t budget, size_t chunk)
    : ctx_{&pool_, scan_fd, std::move(scan_abs), budget, chunk == 0 ? 1 : chunk}, pool_(threads) {}

// Not ahead, so it is never deferred. If no worker has picked it up, finish runs it on the scan's
// thread.
std::shared_ptr<ListingJob> FolderWalk::ask(const std::string& rel) {
  auto job = std::make_shared<ListingJob>(ctx_, rel, false);
  ctx_.pool->submit(job);
  return job;
}

// Seeds the stack with the scan folder only when it is empty, so folders already pending are kept.
void FolderWalk::start() {
  if (stack_.empty()) stack_.push_back({std::string(), ask(std::string())});
}

// A depth-first walk on this thread. take receives each chunk of each folder in listing order.
// tracked decides whether a hidden folder known to the index is walked anyway.
void FolderWalk::run(const std::function<void(ListingJob&)>& take,
                     const std::function<bool(const std::string&)>& tracked) {
  start();
  while (!stack_.empty()) {
    PendingFolder folder = std::move(stack_.back());
    stack_.pop_back();
    // A folder pushed without a job, because the budget was reached when its parent was listed, is
    // asked for now.
    std::shared_ptr<ListingJob> listing = folder.listing ? std::move(folder.listing) : ask(folder.rel);
    while (listing) {
      // Blocks until the chunk is listed, running it here if no worker did, so the walk never
      // depends on a free worker.
      listing->finish();
      if (listing->deferred()) {
        // Asked for ahead while the walk was far behind: listed now.
        listing = ask(folder.rel);
        continue;
      }
      // The next chunk is queued before this one is handled, so a worker can read it while take
      // runs.
      std::shared_ptr<ListingJob> rest = listing->continuation();
      if (rest) ctx_.pool->submit(rest);
      const std::string rel_prefix = folder.rel.empty() ? std::string() : folder.rel + "/";
      for (WalkEntry& e : listing->entries()) {
        // A tracked hidden folder has no job, since only Folder entries are asked ahead, so it is
        // asked when popped. Folders are pushed in listing order, so the last one is popped first.
        if (e.hidden_folder && tracked && tracked(rel_prefix + e.name)) e.kind = WalkEntry::Kind::Folder;
        if (e.kind == WalkEntry::Kind::Folder) stack_.push_back({rel_prefix + e.name, std::move(e.listing)});
      }
      take(*listing);
      // Gives back this chunk's share of the budget once take is done with it, letting later
      // listings run ahead again.
      ctx_.listed_ahead.fetch_sub(static_cast<int64_t>(listing->entries().size()), std::memory_order_relaxed);
      listing = std::move(rest);
    }
    ask_ahead();
  }
}

// Checks the top kListingsAhead folders, top down; with 10 stacked and a limit of 3, indices 9, 8
// and 7 are checked. A folder with no job, or whose job ran deferred, is asked again. These asks
// are not ahead, so they run whatever the budget.
void FolderWalk::ask_ahead() {
  // The walk goes on with the top of the stack: the subfolders just found, the last one first,
  // then the folders below them.
  for (size_t i = stack_.size(), n = 0; i > 0 && n < kListingsAhead; --i, ++n) {
    PendingFolder& f = stack_[i - 1];
    if (!f.listing || (f.listing->done() && f.listing->deferred())) f.listing = ask(f.rel);
  }
}

// ---- digests ----

void HashJob::run() noexcept {
  // Any exception becomes an error result, so the job always ends with result_ set.
  try {
    result_.emplace((*hasher_)(std::filesystem::path(path_)));
  } catch (...) {
    result_.emplace(err(CoreError::io(exception_text())));
  }
}

}  // namespace norvane::core::scan_detail
