#pragma once
// How a cycle failed, and whether that failure says the Drive API is out of reach.
//
// The program has no network probe of its own: it learns that the Drive API is out of reach from
// the way its cycles end. The decision rests on what failed, not on the words of the whole text:
// a cycle's text wraps server-chosen names (a space called "Réseau"), local paths (a sync root
// under ".../dns/") and the program's own sentences ("Session expirée : reconnectez-vous"), none
// of which says anything about the network. So a failure carries, next to its text, the HTTP
// layer's failure kind or the refused status when it came from a request; only transport failures
// (not sent, not answered, timed out) and the gateway statuses 502, 503 and 504 count.
#include <optional>
#include <string>
#include <string_view>

#include "norvane/drive/drive_api.hpp"
#include "norvane/drive/http_client.hpp"

namespace norvane::sync {

// A sync root that is set but is not a folder now (an unmounted disk, a removed folder).
inline constexpr const char* kSyncRootMissingText = "Le dossier local n'existe pas : {}";

struct CycleFailure {
  // The French text shown to the user (progress record, log).
  std::string text;
  // The HTTP client's failure kind, when the cycle failed because a request failed.
  std::optional<drive::HttpFailureKind> kind;
  // The status of a refused answer, when the server answered with a refusal.
  std::optional<int> http_status;
  // A text the HTTP client produced, when only its text reached the cycle (no kind, no status):
  // the network words are looked for in this text, never in `text`.
  std::optional<std::string> client_text;

  // A failure that owes nothing to a request (token, sync root, index, …).
  static CycleFailure plain(std::string text);
  // A failed request: the kind of a transport, builder, decoding or aborted failure, or the status
  // of a refusal. (A refusal's `failure.kind` means nothing and is not copied.)
  static CycleFailure from_api(std::string text, const drive::ApiError& error);
  static CycleFailure from_http(std::string text, const drive::HttpFailure& failure);

  bool operator==(const CycleFailure&) const = default;
};

// Whether the failure says that the Drive API is out of reach.
bool is_network_failure(const CycleFailure& failure);

// The network words, tested in this order on the lower-cased text of the HTTP client.
bool has_network_keyword(std::string_view client_text);

// Lower-cases UTF-8 text by the Unicode simple case mapping for the Latin, Greek and Cyrillic
// letters (É becomes é); other characters and invalid bytes are copied unchanged.
std::string lower_utf8(std::string_view text);

}  // namespace norvane::sync
