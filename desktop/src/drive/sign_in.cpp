#include "norvane/drive/sign_in.hpp"

#include <openssl/crypto.h>

#include <chrono>
#include <optional>
#include <utility>

#include "norvane/core/fs.hpp"
#include "norvane/core/json.hpp"
#include "norvane/core/utf8.hpp"
#include "norvane/drive/api_records.hpp"
#include "norvane/drive/drive_api.hpp"
#include "norvane/drive/http_client.hpp"

namespace norvane::drive {

namespace {

constexpr std::chrono::seconds kSignInTimeout{20};
constexpr size_t kMinEmailBytes = 5;
constexpr size_t kRawDetailChars = 240;

constexpr const char* kClientText = "Client HTTP impossible: ";
constexpr const char* kUnreachableText = "API Azure Drive auth impossible: ";
constexpr const char* kRefusedText = "Connexion refusée par l'API Azure Norvane Drive (";
constexpr const char* kInvalidAnswerText = "Réponse auth Azure invalide: ";
constexpr const char* kNotPersistedText = "Session non persistée: ";

// ---- the request body

// Appends `text` as a JSON string, escaped exactly as the compact writer does it, without any
// intermediate copy (the password passes through here).
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0F]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Wipes a buffer that held the password before it is freed. The body is built in storage reserved
// up front, so no reallocation leaves an unwiped copy behind.
class WipedOnExit {
 public:
  explicit WipedOnExit(std::string& s) : s_(s) {}
  ~WipedOnExit() {
    if (!s_.empty()) OPENSSL_cleanse(s_.data(), s_.size());
    s_.clear();
  }
  WipedOnExit(const WipedOnExit&) = delete;
  WipedOnExit& operator=(const WipedOnExit&) = delete;

 private:
  std::string& s_;
};

// ---- steps

Result<std::string, std::string> api_base(const SessionContext& ctx) {
  return ctx.config.with([](core::ClientConfig& c) { return trim_base_url(c.api_base_url); });
}

std::string refusal_text(int status, std::string_view body) {
  return kRefusedText + status_text(status) + ") : " + refusal_detail(body);
}

// Sends the credentials and reads the answer. The body is written here rather than through the
// record writer so that the one buffer holding the password can be wiped afterwards.
Result<DesktopLoginResponse, std::string> request_sign_in(HttpClient& client, const std::string& base,
                                                          std::string_view email, std::string_view password) {
  // The page's arguments went through the strict reader, so both are UTF-8; anything else cannot
  // be written as JSON and the request cannot be formed.
  if (!core::is_valid_utf8(email) || !core::is_valid_utf8(password))
    return err(kUnreachableText + std::string(kBuilderErrorText));

  HttpRequest req;
  req.method = "POST";
  req.url = login_url(base);
  req.headers.add("content-type", "application/json");
  std::string& body = req.bytes_body.emplace().bytes;
  WipedOnExit wipe(body);
  body.reserve(32 + 6 * (email.size() + password.size()));  // worst case: every byte as \u00XX
  body.append("{\"email\":");
  append_json_string(body, email);
  body.append(",\"password\":");
  append_json_string(body, password);
  body.push_back('}');

  auto sent = client.send(req);
  if (!sent.ok()) {
    const HttpFailure& f = sent.error();
    // A refusal whose body broke off still shows its status; the body then counts as empty.
    if (f.kind == HttpFailureKind::Decode && f.status != 0 && (f.status < 200 || f.status > 299))
      return err(refusal_text(f.status, {}));
    if (f.is_transport() || f.kind == HttpFailureKind::Builder) return err(kUnreachableText + f.text);
    return err(kInvalidAnswerText + f.text);
  }
  const HttpResponse& answer = sent.value();
  if (!answer.success()) return err(refusal_text(answer.head.status, answer.body));
  auto record = read_record<DesktopLoginResponse>(answer.body);
  // Only the kind of failure is shown, never the reader's account of the answer.
  if (!record.ok()) return err(kInvalidAnswerText + record.error().text);
  return std::move(record).value();
}

// What was persisted before this sign-in, so that a failed one can put it back.
struct Persisted {
  std::optional<std::string> secret;  // none: nothing stored, or the store could not tell
  std::optional<std::string> file;    // none: no readable "session.json"
};

Persisted read_persisted(const std::filesystem::path& data_dir, shell::CredentialStore& store) {
  Persisted p;
  if (auto entry = access_token_entry(store); entry.ok()) {
    if (auto secret = entry.value()->get_secret(); secret.ok()) p.secret = std::move(secret).value();
  }
  if (auto text = core::fs::read_own_file(session_file_path(data_dir)); text.ok()) p.file = std::move(text).value();
  return p;
}

// Undoes what a failed sign-in stored: the previous secret and file come back, or are removed when
// there were none. When the secret cannot be put back the file is removed as well, so that a later
// start never pairs one account's identity with another account's token.
void restore_persisted(const std::filesystem::path& data_dir, shell::CredentialStore& store, const Persisted& before,
                       bool file_touched) {
  const bool secret_back =
      before.secret ? store_access_token(store, *before.secret).ok() : erase_access_token(store).ok();
  if (!secret_back) {
    (void)remove_session_file(data_dir);
    return;
  }
  if (!file_touched) return;
  std::optional<std::string> now;
  if (auto text = core::fs::read_own_file(session_file_path(data_dir)); text.ok()) now = std::move(text).value();
  if (now == before.file) return;  // the failed write never replaced the previous file
  if (!before.file || !write_session_file(data_dir, *before.file).ok()) (void)remove_session_file(data_dir);
}

// Stores the token and the identity, then puts the token in force and drops the loaded spaces of
// whichever account was signed in before. All of it under the session lock, none of it across a
// network exchange.
Result<Unit, std::string> put_session_in_force(const SessionContext& ctx, shell::CredentialStore& store,
                                               const DesktopLoginResponse& answer) {
  std::lock_guard<std::mutex> serial(session_mutex());
  // A poisoned token lock would fail the last step; find out before anything is stored.
  if (ctx.session.access_token.poisoned()) return err(std::string(core::kPoisonedLockText));

  auto text = session_file_json(PersistedSession{answer.user_email, std::nullopt, answer.display_name});
  if (!text.ok()) return err(text.error().text());

  const Persisted before = read_persisted(ctx.data_dir, store);
  if (auto stored = store_access_token(store, answer.access_token); !stored.ok()) {
    restore_persisted(ctx.data_dir, store, before, false);
    return err(std::move(stored).error());
  }
  if (auto written = write_session_file(ctx.data_dir, text.value()); !written.ok()) {
    restore_persisted(ctx.data_dir, store, before, true);
    return err(kNotPersistedText + written.error().detail);
  }
  {
    auto token = ctx.session.access_token.lock();
    if (!token.ok()) {
      restore_persisted(ctx.data_dir, store, before, true);
      return err(std::move(token).error());
    }
    token.value().value() = answer.access_token;
  }
  // One account's spaces must never be selectable under another. A poisoned spaces lock is left
  // for the spaces commands to report.
  (void)ctx.session.spaces.with([](std::vector<DriveSpaceResponse>& spaces) { spaces.clear(); });
  return Unit{};
}

}  // namespace

Result<std::string, std::string> checked_sign_in_email(std::string_view email, std::string_view password) {
  if (core::trim_unicode_space(password).empty()) return err(std::string(kPasswordRequiredText));
  const std::string_view trimmed = core::trim_unicode_space(email);
  if (email.find('@') == std::string_view::npos || trimmed.size() < kMinEmailBytes)
    return err(std::string(kInvalidEmailText));
  return std::string(trimmed);
}

std::string refusal_detail(std::string_view body) {
  const std::string text = core::lossy_utf8(body);
  if (auto doc = json::parse(text); doc.ok() && doc.value().root().is_object()) {
    const json::Value& root = doc.value().root();
    for (const char* key : {"detail", "msg", "message", "error_description"}) {
      auto it = root.find(key);
      if (it == root.end()) continue;
      // Only the first key present counts; a list, an object or a blank text there means the raw body.
      if (it->is_string()) {
        const std::string& value = it->get_ref<const std::string&>();
        if (!core::trim_unicode_space(value).empty()) return value;
      }
      break;
    }
  }
  return core::lossy_utf8_prefix(text, kRawDetailChars);
}

Result<SessionInfo, std::string> sign_in(const SessionContext& ctx, shell::CredentialStore& store,
                                         std::string_view email, std::string_view password) {
  NV_TRY(std::string sent_email, checked_sign_in_email(email, password));
  NV_TRY(std::string base, api_base(ctx));
  auto client = HttpClient::create(HttpClientOptions::api(kSignInTimeout));
  if (!client.ok()) return err(kClientText + client.error().text);
  NV_TRY(DesktopLoginResponse answer, request_sign_in(client.value(), base, sent_email, password));
  NV_TRY_VOID(put_session_in_force(ctx, store, answer));
  return SessionInfo{answer.user_email, answer.display_name, true};
}

}  // namespace norvane::drive
