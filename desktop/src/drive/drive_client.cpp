#include "norvane/drive/drive_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "norvane/core/error.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/core/json.hpp"
#include "norvane/core/unique_fd.hpp"

namespace norvane::drive {

using core::RemoteError;
using core::RemoteResult;
using core::RemoteStatus;

namespace {

// The operations' own words, each followed by " : " and the HTTP client's (or the system's) text,
// or by " (HTTP 503 Service Unavailable)" for a refused status.
constexpr std::string_view kIntentUnreachable = "upload-intent injoignable";
constexpr std::string_view kIntentRefused = "upload-intent refusé";
constexpr std::string_view kIntentInvalid = "réponse upload-intent invalide";
constexpr std::string_view kFileUnreadable = "lecture fichier impossible";
constexpr std::string_view kPutImpossible = "PUT Blob impossible";
constexpr std::string_view kPutRefused = "Azure Blob a refusé l'upload";
constexpr std::string_view kCompleteUnreachable = "upload-complete injoignable";
constexpr std::string_view kCompleteRefused = "upload-complete refusé";
constexpr std::string_view kDeleteUnreachable = "suppression distante injoignable";
constexpr std::string_view kDeleteRefused = "suppression distante refusée";
constexpr std::string_view kMoveUnreachable = "déplacement distant injoignable";
constexpr std::string_view kMoveRefused = "déplacement distant refusé";
constexpr std::string_view kVersionsUnreachable = "vérification des versions injoignable";
constexpr std::string_view kVersionsRefused = "vérification des versions refusée";
constexpr std::string_view kVersionsInvalid = "réponse de vérification des versions invalide";
// The content sent no longer matches what the intent announced: the queue hashes the file again
// at the next attempt.
constexpr std::string_view kFileChangedWhileSent = "le fichier a changé de taille pendant l'envoi";

bool success(int status) { return status >= 200 && status <= 299; }

RemoteError with_cause(std::string_view what, std::string_view cause, bool retryable, bool unreachable = false) {
  std::string message(what);
  message += " : ";
  message += cause;
  return RemoteError{std::move(message), retryable, unreachable};
}

// The server (or the blob store) could not be reached, or stopped answering: the queue leaves the
// rest of its run for the next cycle instead of waiting out the same time-out for every operation.
RemoteError unreachable_error(std::string_view what, const HttpFailure& f) {
  return with_cause(what, f.text, true, f.is_transport());
}

RemoteError refused(std::string_view what, int status) {
  return RemoteError{std::string(what) + " (HTTP " + status_text(status) + ")", retryable_status(status)};
}

// A wire-layer failure of a status-only request: a refusal, or a request that was not formed,
// sent or answered in time (always worth another attempt).
RemoteError from_api_error(const ApiError& e, std::string_view unreachable, std::string_view refusal) {
  if (e.kind == ApiErrorKind::Refused) return refused(refusal, e.status);
  return unreachable_error(unreachable, e.failure);
}

RemoteError unreadable_file(int err_no) { return with_cause(kFileUnreadable, core::os_error_text(err_no), true); }

}  // namespace

bool retryable_status(int status) {
  return status == 401 || status == 408 || status == 429 || (status >= 500 && status <= 599);
}

Result<DriveClient, HttpFailure> DriveClient::create(std::string_view api_base_url, std::string token,
                                                     DriveClientOptions options) {
  auto api = HttpClient::create(options.api);
  if (!api.ok()) return err(std::move(api).error());
  auto blob = HttpClient::create(options.blob);
  if (!blob.ok()) return err(std::move(blob).error());
  return DriveClient(trim_base_url(api_base_url), std::move(token), std::move(api).value(), std::move(blob).value());
}

DriveClient::DriveClient(std::string base_url, std::string token, HttpClient api_client, HttpClient blob_client)
    : base_url_(std::move(base_url)),
      token_(std::move(token)),
      api_client_(std::move(api_client)),
      blob_client_(std::move(blob_client)) {}

RemoteResult<core::UploadIntentResponse> DriveClient::request_upload_intent(const core::UploadIntentRequest& request) {
  HttpRequest req;
  req.method = "POST";
  req.url = upload_intent_url(base_url_);
  req.headers.add("authorization", "Bearer " + token_);
  auto body = json::dump_compact(core::to_json(request));
  if (!body.ok()) return err(with_cause(kIntentUnreachable, kBuilderErrorText, true));
  req.headers.add("content-type", "application/json");
  req.bytes_body = BytesBody{std::move(body).value()};

  // The exchange is read here rather than through the generic record fetch, because two decoding
  // failures must be told apart: an answer that broke off or ran out of time says nothing about
  // the server's decision and is worth another attempt; a complete answer that does not fit the
  // record will not get better by asking again.
  const std::size_t cap = api_client_.options().max_body_bytes;
  int head_status = 0;
  bool too_large = false;
  std::string answer;
  DownloadSink sink;
  sink.on_head = [&](const HttpResponseHead& head) {
    head_status = head.status;
    return success(head.status);  // a refusal's body is not read
  };
  sink.on_data = [&](std::string_view chunk) {
    if (answer.size() + chunk.size() > cap) {
      too_large = true;
      return false;
    }
    answer.append(chunk);
    return true;
  };
  auto sent = api_client_.download(req, sink);
  if (head_status != 0 && !success(head_status)) return err(refused(kIntentRefused, head_status));
  if (!sent.ok()) {
    if (too_large) return err(with_cause(kIntentInvalid, kDecodeErrorText, false));
    if (head_status != 0) return err(with_cause(kIntentInvalid, kDecodeErrorText, true));
    return err(unreachable_error(kIntentUnreachable, sent.error()));
  }
  auto record = read_record<core::UploadIntentResponse>(answer);
  if (!record.ok()) return err(with_cause(kIntentInvalid, record.error().text, false));
  return std::move(record).value();
}

RemoteResult<std::optional<std::string>> DriveClient::put_blob(const std::string& upload_url,
                                                               const std::string& content_type,
                                                               const std::filesystem::path& local_file) {
  // Non-blocking so that a FIFO put in the file's place cannot hang the push; never through a
  // link, so a file swapped for a link after the scan cannot send content from outside the root.
  if (int e = core::fs::injected_fault(core::fs::FsOp::Open, local_file)) return err(unreadable_file(e));
  core::UniqueFd fd(::open(local_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return err(unreadable_file(errno));

  // The blob store refuses a PUT without a length, so a size that cannot be read stops here,
  // before anything is sent.
  auto size_now = [&](int64_t& out) -> int {
    if (int e = core::fs::injected_fault(core::fs::FsOp::Stat, local_file)) return e;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    out = static_cast<int64_t>(st.st_size);
    return 0;
  };
  int64_t declared = 0;
  if (int e = size_now(declared)) return err(unreadable_file(e));
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);

  // Exactly `declared` bytes are sent; a file that shrinks meanwhile makes the request fail.
  auto sent = drive::put_blob(blob_client_, upload_url, content_type, FileBody{fd.get(), declared});
  if (!sent.ok() && sent.error().kind == ApiErrorKind::Refused) return err(refused(kPutRefused, sent.error().status));

  // A file that changed size while it was read no longer matches the digest the intent announced
  // (the completion would send that digest): fail, and let the next attempt hash it again.
  int64_t after = 0;
  if (int e = size_now(after); e != 0 || after != declared) {
    return err(with_cause(kPutImpossible, kFileChangedWhileSent, true));
  }
  if (!sent.ok()) return err(unreachable_error(kPutImpossible, sent.error().failure));
  return usable_etag(sent.value().headers);
}

RemoteStatus DriveClient::complete_upload(const core::UploadCompleteRequest& request) {
  auto r = post_upload_complete(api_client_, target(), request);
  if (!r.ok()) return err(from_api_error(r.error(), kCompleteUnreachable, kCompleteRefused));
  return Unit{};
}

RemoteStatus DriveClient::delete_remote_file(const std::string& file_id) {
  auto r = delete_file(api_client_, target(), file_id);
  if (!r.ok()) return err(from_api_error(r.error(), kDeleteUnreachable, kDeleteRefused));
  return Unit{};
}

RemoteStatus DriveClient::move_remote_file(const std::string& file_id, const std::string& new_remote_path) {
  auto r = post_move(api_client_, target(), file_id, MoveRequest{new_remote_path});
  if (!r.ok()) return err(from_api_error(r.error(), kMoveUnreachable, kMoveRefused));
  return Unit{};
}

RemoteResult<std::vector<core::RemoteFileVersion>> DriveClient::current_versions(
    const std::string& space_id, const std::vector<std::string>& file_ids) {
  (void)file_ids;  // one listing of the space answers for every file of it
  auto tree = get_tree(api_client_, target(), space_id);
  if (!tree.ok()) {
    const ApiError& e = tree.error();
    // An answer that does not fit the record will not get better by asking again.
    if (e.kind == ApiErrorKind::Decode) return err(with_cause(kVersionsInvalid, e.text(), false));
    return err(from_api_error(e, kVersionsUnreachable, kVersionsRefused));
  }
  std::vector<core::RemoteFileVersion> out;
  out.reserve(tree.value().files.size());
  for (const ApiFileNode& n : tree.value().files)
    if (n.status == "active") out.push_back({n.id, n.current_version, n.sha256});
  return out;
}

}  // namespace norvane::drive
