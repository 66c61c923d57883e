/*
 * An in-memory pull server. It keeps files, content blobs and one event log, and filters that log
 * by space to make each space's feed. Every change goes through put, edit or remove, and each adds
 * exactly one event. New content is stored under a fresh blob key rather than overwriting the old
 * one. Each PullRemote method first calls injected, which logs the call and hands out a queued
 * fault if there is one, and only then reads the stored state. download_link hands out a URL
 * naming the current blob, so a later download_blob serves that version even after the file
 * changes.
 */
#include "norvane/testing/memory_pull_remote.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "norvane/core/hashing.hpp"

namespace norvane::testing {

using drive::ApiError;
using drive::ApiErrorKind;
using drive::HttpFailure;
using drive::HttpFailureKind;

namespace {

// Download URLs are this prefix plus a blob key. download_blob answers 400 to any URL without it.
constexpr std::string_view kBlobScheme = "mem://blob/";

}  // namespace

// A refusal carries its HTTP status twice, as ApiError::status and inside the failure, whose text
// comes from status_failure_text.
ApiError MemoryPullRemote::refused(int status) {
  ApiError e;
  e.kind = ApiErrorKind::Refused;
  e.status = status;
  e.failure = HttpFailure{HttpFailureKind::Decode, drive::status_failure_text(status, "mem://drive"), {}, status};
  return e;
}

// A transport failure before anything was sent, so it has no status (0).
ApiError MemoryPullRemote::unreachable() {
  ApiError e;
  e.kind = ApiErrorKind::Transport;
  e.failure = HttpFailure{HttpFailureKind::NotSent, "error sending request for url (mem://drive): refused", {}, 0};
  return e;
}

ApiError MemoryPullRemote::undecodable() {
  ApiError e;
  e.kind = ApiErrorKind::Decode;
  e.failure = drive::decode_failure("broken");
  return e;
}

// Throws for an unknown id, so a test that names a wrong space fails at once instead of getting an
// empty space.
drive::ApiSpace MemoryPullRemote::space(std::string_view id) const {
  for (const auto& s : spaces_)
    if (s.id == id) return s;
  throw std::invalid_argument("unknown space");
}

std::string MemoryPullRemote::sha256_of(const std::string& content) { return core::sha256_hex(content); }

// Blob keys and file ids share next_id_. The first put makes file f1 (counter 1) and blob b2
// (counter 2), and a second new file gets f3 and b4.
std::string MemoryPullRemote::store_blob(const std::string& content) {
  std::string key = "b" + std::to_string(next_id_++);
  blobs_[key] = content;
  return key;
}

// Event ids run 1, 2, 3… across all spaces, and each space's feed is just the events with its id.
void MemoryPullRemote::add_event(const std::string& space_id) {
  const int64_t id = events_.empty() ? 1 : events_.back().id + 1;
  events_.push_back({id, space_id});
}

// When an active file already sits at `path`, this becomes an update: same id, version + 1, one
// event. Otherwise a new file starts at version 1.
std::string MemoryPullRemote::put(const std::string& space_id, const std::string& path, const std::string& content) {
  if (const File* at = file_at(space_id, path)) {
    update(at->id, content);
    return at->id;
  }
  File f;
  f.id = "f" + std::to_string(next_id_++);
  f.space_id = space_id;
  f.path = path;
  f.blob = store_blob(content);
  order_.push_back(f.id);
  std::string id = f.id;
  files_[id] = std::move(f);
  add_event(space_id);
  return id;
}

// The old blob stays in blobs_, so a link handed out before the update still serves the old
// content.
void MemoryPullRemote::update(const std::string& id, const std::string& content) {
  edit(id, [&](File& f) {
    f.blob = store_blob(content);
    f.version += 1;
  });
}

void MemoryPullRemote::move(const std::string& id, const std::string& new_path) {
  edit(id, [&](File& f) { f.path = new_path; });
}

// The event is added before the erase because it needs the record's space id. The id also leaves
// order_, since tree() looks each listed id up with at(), which throws on a missing one.
void MemoryPullRemote::remove(const std::string& id) {
  auto it = files_.find(id);
  if (it == files_.end()) throw std::invalid_argument("unknown file");
  add_event(it->second.space_id);
  files_.erase(it);
  order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
}

// The event goes to the space the file is in after the change.
void MemoryPullRemote::edit(const std::string& id, const std::function<void(File&)>& change) {
  auto it = files_.find(id);
  if (it == files_.end()) throw std::invalid_argument("unknown file");
  change(it->second);
  add_event(it->second.space_id);
}

const MemoryPullRemote::File* MemoryPullRemote::file(const std::string& id) const {
  auto it = files_.find(id);
  return it == files_.end() ? nullptr : &it->second;
}

// Only active files match. With two active files on one path, the id that sorts first as text
// wins, and "f10" sorts before "f2".
const MemoryPullRemote::File* MemoryPullRemote::file_at(const std::string& space_id, const std::string& path) const {
  for (const auto& [id, f] : files_)
    if (f.space_id == space_id && f.path == path && f.status == "active") return &f;
  return nullptr;
}

// An unknown id gives an empty string, which cannot be told apart from empty content.
std::string MemoryPullRemote::content(const std::string& id) const {
  const File* f = file(id);
  return f ? blobs_.at(f->blob) : std::string();
}

// Faults are queued per call kind and used first in, first out. A `times` of zero or less queues
// nothing.
void MemoryPullRemote::fail_next(Call call, ApiError error, int times) {
  for (int i = 0; i < times; ++i) faults_[call].push_back(error);
}

size_t MemoryPullRemote::count(Call call) const {
  return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), call));
}

// The call is logged before any fault is looked up, so count() includes failed calls.
std::optional<ApiError> MemoryPullRemote::injected(Call call) {
  calls_.push_back(call);
  auto it = faults_.find(call);
  if (it == faults_.end() || it->second.empty()) return std::nullopt;
  ApiError e = std::move(it->second.front());
  it->second.pop_front();
  return e;
}

drive::ApiResult<std::vector<drive::ApiSpace>> MemoryPullRemote::spaces() {
  if (auto e = injected(Call::Spaces)) return err(std::move(*e));
  return spaces_;
}

drive::ApiResult<drive::ApiTreeResponse> MemoryPullRemote::tree(std::string_view space_id) {
  if (auto e = injected(Call::Tree)) return err(std::move(*e));
  drive::ApiTreeResponse t;
  for (const std::string& id : order_) {
    const File& f = files_.at(id);
    if (f.space_id != space_id) continue;
    const std::string& bytes = blobs_.at(f.blob);
    drive::ApiFileNode n;
    n.id = f.id;
    n.folder_id = f.folder_id;
    n.path = f.path;
    n.size_bytes = f.tree_size.value_or(static_cast<int64_t>(bytes.size()));
    // An outer tree_sha256 set to an empty optional reports no digest. When tree_sha256 is unset,
    // the real digest of the stored bytes is reported.
    n.sha256 = f.tree_sha256 ? *f.tree_sha256 : std::optional<std::string>(sha256_of(bytes));
    // The etag is the quoted blob key, so it changes with each new version.
    n.etag = "\"" + f.blob + "\"";
    n.current_version = f.version;
    n.status = f.status;
    t.files.push_back(std::move(n));
  }
  return t;
}

// Returns this space's events after since_event_id, at most changes_page_size of them. For
// example, with page size 2, events 1, 2 and 3 in the space, and since 0, the page holds 1 and 2,
// has_more is true and last_event_id is 2.
drive::ApiResult<drive::ApiChangesResponse> MemoryPullRemote::changes(std::string_view space_id,
                                                                      int64_t since_event_id) {
  if (auto e = injected(Call::Changes)) return err(std::move(*e));
  drive::ApiChangesResponse page;
  for (const Event& ev : events_) {
    if (ev.space_id != space_id || ev.id <= since_event_id) continue;
    // has_more is set only once a further matching event exists, so a page that is exactly full
    // and ends the feed reports has_more false.
    if (static_cast<int>(page.events.size()) == changes_page_size) {
      page.has_more = true;
      break;
    }
    page.events.push_back({ev.id});
  }
  // Without more to come, the cursor jumps to the newest event of any space, which skips other
  // spaces' events on the next call.
  page.last_event_id = events_.empty() ? 0 : events_.back().id;
  if (page.has_more) page.last_event_id = page.events.back().id;
  return page;
}

drive::ApiResult<drive::ApiDownloadUrlResponse> MemoryPullRemote::download_link(const std::string& file_id) {
  if (auto e = injected(Call::Link)) return err(std::move(*e));
  const File* f = file(file_id);
  // Removed files are erased, so asking for a link to one gets 404.
  if (!f) return err(refused(404));
  std::string url = std::string(kBlobScheme) + f->blob;
  links_[url] = file_id;
  return drive::ApiDownloadUrlResponse{url};
}

drive::ApiResult<drive::HttpResponseHead> MemoryPullRemote::download_blob(const std::string& url,
                                                                          drive::DownloadSink& sink) {
  if (auto e = injected(Call::Blob)) return err(std::move(*e));
  // rfind(..., 0) only checks for a prefix at position 0.
  if (url.rfind(kBlobScheme, 0) != 0) return err(refused(400));
  auto blob = blobs_.find(url.substr(kBlobScheme.size()));
  if (blob == blobs_.end()) return err(refused(404));
  drive::HttpResponseHead head;
  head.status = 200;
  // A sink that turns down the head ends the download there with the head and no body, and
  // during_blob does not run.
  if (sink.on_head && !sink.on_head(head)) return head;
  // A URL that was never handed out by download_link gives during_blob an empty id.
  if (during_blob) during_blob(links_[url]);
  // In two chunks, as a network would deliver it.
  const std::string& bytes = blob->second;
  // For 5 bytes the chunks are 2 and 3. For 1 byte the first chunk is empty and skipped. Empty
  // content sends no data at all.
  const size_t half = bytes.size() / 2;
  for (std::string_view chunk : {std::string_view(bytes).substr(0, half), std::string_view(bytes).substr(half)}) {
    if (chunk.empty()) continue;
    // A sink that refuses data ends the transfer as Aborted, keeping status 200, since the head
    // had already gone out.
    if (!sink.on_data(chunk)) {
      ApiError e;
      e.kind = ApiErrorKind::Aborted;
      e.failure = HttpFailure{HttpFailureKind::Aborted, "aborted", {}, 200};
      return err(std::move(e));
    }
  }
  return head;
}

}  // namespace norvane::testing
