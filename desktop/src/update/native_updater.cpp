#include "norvane/update/native_updater.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "norvane/core/unique_fd.hpp"
#include "norvane/drive/http_client.hpp"
#include "norvane/shell/logging.hpp"
#include "norvane/update/installation.hpp"
#include "norvane/update/package.hpp"
#include "texts.hpp"

namespace norvane::update {

namespace {

// Progress is reported at most this often (and at 1 % steps of a known length at the most),
// so a large package does not flood the page with events.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

Result<drive::HttpClient, std::string> make_client(drive::HttpClientOptions options, const UpdaterSettings& s) {
  options.ca_file = s.ca_file;
  auto client = drive::HttpClient::create(std::move(options));
  if (!client.ok()) return err(client.error().text);
  return std::move(client).value();
}

std::string http_detail(const drive::HttpFailure& f) {
  return f.detail.empty() ? f.text : f.text + " (" + f.detail + ")";
}

}  // namespace

struct NativeUpdater::Shared {
  UpdaterSettings settings;
  MinisignPublicKey key;
  SemVer current;

  std::mutex mutex;
  std::condition_variable idle;
  bool checking = false;                 // a check runs; later checks wait for its answer
  std::vector<CheckDone> check_waiters;  // whom the running check answers
  bool installing = false;               // an installation runs (cleared before its `done` is called)
  int threads = 0;                       // operation threads not yet finished (callbacks included)
  bool stopped = false;                  // shutdown: refuse new work
  std::atomic<bool> cancel{false};
  std::optional<UpdateFeed> offered;  // the feed of the last check that offered a version

  Result<std::optional<shell::UpdateOffer>, std::string> run_check();
  Result<Unit, std::string> signature_covers(const FeedPackage& package, const std::string& version) const;
  Result<Unit, std::string> run_install(const std::string& version, const EventSink& on_event);
  Result<Unit, std::string> download(const std::string& url, const std::filesystem::path& to,
                                     const EventSink& on_event);
};

Result<std::shared_ptr<NativeUpdater>, std::string> NativeUpdater::create(UpdaterSettings settings) {
  if (settings.feed_url.rfind("https://", 0) != 0 || drive::url_refusal(settings.feed_url)) {
    return err(texts::bad_settings("the feed address must be an https address"));
  }
  auto key = parse_public_key_base64(settings.public_key_base64);
  if (!key.ok()) return err(texts::bad_settings(key.error()));
  auto current = parse_semver(settings.current_version);
  if (!current) return err(texts::bad_settings("running version " + settings.current_version));
  if (settings.program.empty() || !settings.program.is_absolute()) {
    return err(texts::bad_settings("the program's path must be absolute"));
  }
  return std::shared_ptr<NativeUpdater>(new NativeUpdater(std::move(settings), key.value(), *current));
}

NativeUpdater::NativeUpdater(UpdaterSettings settings, MinisignPublicKey key, SemVer current)
    : shared_(std::make_shared<Shared>()) {
  shared_->settings = std::move(settings);
  shared_->key = key;
  shared_->current = std::move(current);
}

NativeUpdater::~NativeUpdater() { shutdown(); }

void NativeUpdater::shutdown() {
  std::unique_lock lock(shared_->mutex);
  shared_->stopped = true;
  shared_->cancel = true;
  shared_->idle.wait(lock, [this] { return shared_->threads == 0; });
  join_ended_workers();
}

void NativeUpdater::join_ended_workers() {
  // Called with the mutex held and no operation thread left in its body: each has passed its last
  // use of the mutex, so joining only waits for the thread's own exit.
  for (auto& t : workers_) t.join();
  workers_.clear();
}

void NativeUpdater::spawn(std::function<void()> body) {
  // Called with the mutex held.
  if (shared_->threads == 0) join_ended_workers();
  ++shared_->threads;
  workers_.emplace_back([shared = shared_, body = std::move(body)]() {
    body();
    std::lock_guard lock(shared->mutex);
    --shared->threads;
    shared->idle.notify_all();
  });
}

void NativeUpdater::check(CheckDone done) {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->stopped) {
      // Checks only read: one asked for while another runs gets that one's answer.
      shared_->check_waiters.push_back(std::move(done));
      if (shared_->checking) return;
      shared_->checking = true;
      spawn([shared = shared_]() {
        auto result = shared->run_check();
        std::vector<CheckDone> waiters;
        {
          std::lock_guard lock(shared->mutex);
          shared->checking = false;
          waiters.swap(shared->check_waiters);
        }
        for (auto& waiter : waiters) waiter(result);
      });
      return;
    }
  }
  done(err(texts::kStopping));
}

void NativeUpdater::download_and_install(std::string version, EventSink on_event, InstallDone done) {
  std::string refusal;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopped) {
      refusal = texts::kStopping;
    } else if (shared_->installing) {
      refusal = texts::kInstalling;
    } else {
      // Installations replace the program: one at a time.
      shared_->installing = true;
      spawn([shared = shared_, version, on_event, done]() {
        auto result = shared->run_install(version, on_event);
        if (!result.ok()) shell::log_warn("update " + version + " not installed: " + result.error());
        {
          std::lock_guard lock(shared->mutex);
          shared->installing = false;
        }
        done(std::move(result));
      });
      return;
    }
  }
  done(err(refusal));
}

Result<std::optional<shell::UpdateOffer>, std::string> NativeUpdater::Shared::run_check() {
  auto options = drive::HttpClientOptions::api(settings.feed_timeout);
  options.max_body_bytes = kMaxFeedBytes;
  options.https_only = true;
  auto client = make_client(options, settings);
  if (!client.ok()) return err(texts::feed_unreachable(client.error()));
  drive::HttpRequest request;
  request.url = settings.feed_url;
  request.headers.add("Accept", "application/json");
  auto answer = client->send(request);
  if (!answer.ok()) return err(texts::feed_unreachable(http_detail(answer.error())));
  if (!answer->success()) {
    return err(texts::feed_unreachable(drive::status_failure_text(answer->head.status, settings.feed_url)));
  }
  auto feed = read_feed(answer->body);
  if (!feed.ok()) return err(texts::feed_unreadable(feed.error()));

  std::lock_guard lock(mutex);
  // Only a strictly newer version is offered: the feed can never roll the program back.
  if (compare(feed->version, current) != std::strong_ordering::greater) {
    offered.reset();
    return std::optional<shell::UpdateOffer>();
  }
  auto package = feed->platforms.find(current_platform());
  if (package == feed->platforms.end()) return err(texts::no_package_for(current_platform()));
  if (auto covered = signature_covers(package->second, feed->version_text); !covered.ok()) {
    offered.reset();
    return err(std::move(covered).error());
  }
  shell::UpdateOffer offer;
  offer.version = feed->version_text;
  offer.current_version = settings.current_version;
  offer.notes = feed->notes;
  offer.pub_date = feed->pub_date;
  offered = std::move(feed).value();
  return std::optional<shell::UpdateOffer>(std::move(offer));
}

// A signature binds its package to one release of one platform through its trusted comment,
// which the key holder signed: "norvane-drive {version} {platform}". A genuine signature of another
// release (an older one would roll the program back, whatever version the feed claims) or of the
// other platform's package is refused before anything is downloaded.
Result<Unit, std::string> NativeUpdater::Shared::signature_covers(const FeedPackage& package,
                                                                  const std::string& version) const {
  if (auto trusted = verify_trusted_comment(key, package.signature); !trusted.ok()) {
    return err(texts::bad_signature(trusted.error()));
  }
  const std::string expected = release_comment(version);
  if (package.signature.trusted_comment != expected) {
    return err(texts::signature_covers_other(package.signature.trusted_comment, expected));
  }
  return Unit{};
}

Result<Unit, std::string> NativeUpdater::Shared::run_install(const std::string& version, const EventSink& on_event) {
  FeedPackage package;
  {
    std::lock_guard lock(mutex);
    if (!offered || offered->version_text != version) return err(texts::not_offered(version));
    package = offered->platforms.at(current_platform());
  }
  const auto& program = settings.program;
  // Before any download: an installation the user cannot replace fails at once, untouched.
  NV_TRY_VOID(check_replaceable(program));
  Staging::remove_leftovers(program);
  NV_TRY(Staging staging, Staging::create(program));

  const auto archive = staging.dir() / "package.tar.gz";
  NV_TRY_VOID(download(package.url, archive, on_event));
  if (auto verified = verify_file(key, package.signature, archive, settings.max_package_bytes); !verified.ok()) {
    return err(texts::bad_signature(verified.error()));
  }
  const auto staged = staging.dir() / program.filename();
  if (auto unpacked = extract_program(archive, staged, settings.max_package_bytes); !unpacked.ok()) {
    return err(texts::bad_package(unpacked.error()));
  }
  // A program that cannot start on this machine must never replace one that can.
  if (auto runnable = check_program(staged); !runnable.ok()) return err(texts::bad_package(runnable.error()));
  // The installation may have changed hands while the package came (it is checked again at the
  // last moment; the rename itself is the only change made to it).
  NV_TRY_VOID(check_replaceable(program));
  NV_TRY_VOID(staging.swap_in(staged, program));
  shell::log_info("update " + version + " installed in " + program.string());
  return Unit{};
}

Result<Unit, std::string> NativeUpdater::Shared::download(const std::string& url, const std::filesystem::path& to,
                                                          const EventSink& on_event) {
  auto options =
      drive::HttpClientOptions::blob(settings.connect_timeout, settings.stall_time, settings.stall_min_bytes_per_sec);
  options.https_only = true;
  auto client = make_client(options, settings);
  if (!client.ok()) return err(texts::download_failed(client.error()));
  core::UniqueFd fd(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return err(texts::download_failed(to.string() + " : " + std::strerror(errno)));

  const uint64_t cap = settings.max_package_bytes;
  std::string refusal;  // why the sink stopped the transfer (a detail of the download failure)
  bool over_cap = false;
  uint64_t received = 0;
  uint64_t unreported = 0;
  uint64_t step = 0;  // bytes between two reports (1 % of a known length)
  auto last_report = std::chrono::steady_clock::now();
  auto report = [&](bool force) {
    auto now = std::chrono::steady_clock::now();
    if (unreported == 0 || (!force && (unreported < step || now - last_report < kProgressInterval))) return;
    shell::DownloadEvent e;
    e.kind = shell::DownloadEvent::Kind::Progress;
    e.chunk_length = unreported;
    on_event(e);
    unreported = 0;
    last_report = now;
  };

  drive::DownloadSink sink;
  sink.on_head = [&](const drive::HttpResponseHead& head) {
    if (head.status != 200) {
      refusal = drive::status_failure_text(head.status, url);
      return false;
    }
    shell::DownloadEvent started;
    started.kind = shell::DownloadEvent::Kind::Started;
    if (auto length = head.headers.get("Content-Length")) {
      char* end = nullptr;
      errno = 0;
      unsigned long long n = std::strtoull(length->c_str(), &end, 10);
      if (errno == 0 && end && *end == '\0' && !length->empty()) {
        if (n > cap) {
          over_cap = true;
          return false;
        }
        started.content_length = n;
        step = n / 100;
      }
    }
    on_event(started);
    return true;
  };
  sink.on_data = [&](std::string_view chunk) {
    if (cancel) {
      refusal = "arrêt du programme";
      return false;
    }
    received += chunk.size();
    if (received > cap) {
      over_cap = true;
      return false;
    }
    if (int e = core::write_all(fd.get(), chunk)) {
      refusal = to.string() + " : " + std::strerror(e);
      return false;
    }
    unreported += chunk.size();
    report(false);
    return true;
  };

  drive::HttpRequest request;
  request.url = url;
  auto head = client->download(request, sink);
  auto failed = [](const std::string& detail) -> Result<Unit, std::string> {
    return err(texts::download_failed(detail));
  };
  if (over_cap) return err(texts::too_large(cap));
  if (!refusal.empty()) return failed(refusal);
  if (!head.ok()) return failed(http_detail(head.error()));
  if (head->status != 200) return failed(drive::status_failure_text(head->status, url));
  if (::fsync(fd.get()) != 0 || fd.close_checked() != 0) {
    return failed(to.string() + " : " + std::strerror(errno));
  }
  report(true);
  shell::DownloadEvent finished;
  finished.kind = shell::DownloadEvent::Kind::Finished;
  on_event(finished);
  return Unit{};
}

}  // namespace norvane::update
