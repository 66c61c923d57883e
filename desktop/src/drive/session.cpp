/*
 * Keeps the session's three parts (the token in memory, the credential entry and "session.json")
 * in step through restore, sign-out and the end on HTTP 401. Restore reads the file, moves any
 * legacy token into the store, reads the secret back and only then writes it into memory. The two
 * clearing transitions reset the token in memory first, then the loaded spaces, then the persisted
 * parts through `clear_persisted_session`. Every transition holds `session_mutex()` for its whole
 * run and takes the token and spaces locks one after the other, never together.
 */
#include "norvane/drive/session.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "norvane/core/atomic_file.hpp"
#include "norvane/core/fs.hpp"

namespace norvane::drive {

namespace {

namespace fs = core::fs;

constexpr const char* kStoreUnavailableText = "Coffre système indisponible: ";
constexpr const char* kTokenNotStoredText = "Token non enregistré dans le coffre système: ";
constexpr const char* kSessionUnreadableText = "Session illisible: ";
constexpr const char* kSessionInvalidText = "Session locale invalide: ";
constexpr const char* kMigrationFailedText = "Migration session impossible: ";
constexpr const char* kSecretMissingText = "Session Drive absente du coffre système";
constexpr const char* kSignOutIncompleteText = "Déconnexion incomplète : ";
constexpr const char* kSecretLeftText = "le jeton n'a pas pu être effacé du coffre système (";
constexpr const char* kFileLeftText = "le fichier session.json n'a pas pu être supprimé (";

// The credential entry and the session file, cleared after the token left memory. Answers what
// is left behind, as the French detail of an incomplete sign-out (empty when all is gone).
std::string clear_persisted_session(const std::filesystem::path& data_dir, shell::CredentialStore& store) {
  std::string left;
  // Both removals are tried even when the first fails; with both failing the detail reads "le
  // jeton … (X) ; le fichier … (Y)".
  if (auto erased = erase_access_token(store); !erased.ok()) left += kSecretLeftText + erased.error() + ")";
  if (auto removed = remove_session_file(data_dir); !removed.ok()) {
    if (!left.empty()) left += " ; ";
    left += kFileLeftText + removed.error() + ")";
  }
  return left;
}

// One account's spaces must not be selectable under another: they go with the session. A
// poisoned lock is left alone; the spaces commands report it themselves.
void clear_loaded_spaces(const SessionContext& ctx) {
  (void)ctx.session.spaces.with([](std::vector<DriveSpaceResponse>& spaces) { spaces.clear(); });
}

}  // namespace

json::Value to_json(const SessionInfo& info) {
  json::Value v = json::Value::object();
  v["user_email"] = info.user_email;
  v["display_name"] = info.display_name;
  v["device_registered"] = info.device_registered;
  return v;
}

// ---- credential entry

Result<std::unique_ptr<shell::CredentialEntry>, shell::CredentialError> access_token_entry(
    shell::CredentialStore& store) {
  return store.entry(kCredentialService, kCredentialUser);
}

Result<Unit, std::string> store_access_token(shell::CredentialStore& store, const std::string& token) {
  auto entry = access_token_entry(store);
  // Each failure is prefixed by the step that failed, so the page can tell a missing store from a
  // refused write.
  if (!entry.ok()) return err(kStoreUnavailableText + entry.error().text());
  auto set = entry.value()->set_secret(token);
  if (!set.ok()) return err(kTokenNotStoredText + set.error().text());
  return Unit{};
}

Result<Unit, std::string> erase_access_token(shell::CredentialStore& store) {
  auto entry = access_token_entry(store);
  // Unlike `store_access_token`, the store's text is answered without a French prefix;
  // `clear_persisted_session` adds its own.
  if (!entry.ok()) return err(entry.error().text());
  auto deleted = entry.value()->delete_secret();
  // NoEntry counts as success, so erasing an entry that was never set, or erasing twice, succeeds.
  if (!deleted.ok() && deleted.error().kind != shell::CredentialError::Kind::NoEntry)
    return err(deleted.error().text());
  return Unit{};
}

void delete_access_token(shell::CredentialStore& store) { (void)erase_access_token(store); }

// ---- session file

std::filesystem::path session_file_path(const std::filesystem::path& data_dir) { return data_dir / kSessionFileName; }

Result<std::string, json::JsonError> session_file_json(const PersistedSession& session) {
  json::Value v = json::Value::object();
  v["user_email"] = session.user_email;
  v["display_name"] = session.display_name;
  // `access_token` is never written, even when the record holds one, so a rewrite drops a legacy
  // token from the file.
  return json::dump_pretty(v);
}

Result<PersistedSession, json::JsonError> parse_session_file(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc.ok()) return err(std::move(doc).error());
  const json::Document& d = doc.value();
  json::RecordReader r(d, d.root(), "PersistedSession");
  PersistedSession out;
  out.user_email = r.required<std::string>("user_email");
  out.access_token = r.optional<std::string>("access_token");
  out.display_name = r.required<std::string>("display_name");
  // The reader's error is checked once, after all three fields were read.
  if (auto e = r.error()) return err(*e);
  // An empty token was never a usable session: there is nothing to move into the store.
  if (out.access_token && out.access_token->empty()) out.access_token.reset();
  return out;
}

core::CoreStatus write_session_file(const std::filesystem::path& data_dir, std::string_view text) {
  return fs::write_file_atomic(session_file_path(data_dir), text, fs::kPrivateFileMode);
}

Result<Unit, std::string> remove_session_file(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = session_file_path(data_dir);
  auto meta = fs::lstat_meta(path);
  if (!meta.ok()) return err(meta.error().detail);
  // An empty answer means nothing is there, which counts as removed; a failure to look answers its
  // detail.
  if (!meta.value()) return Unit{};
  // A nonzero errno from `injected_fault` skips the real unlink and is handled exactly as its
  // failure would be.
  int e = fs::injected_fault(fs::FsOp::Unlink, path);
  if (e == 0 && ::unlink(path.c_str()) != 0) e = errno;
  // Not found here (the file vanished after the lstat) still counts as done.
  if (e != 0 && !fs::is_not_found_errno(e)) return err(core::os_error_text(e));
  (void)fs::flush_folder(data_dir);  // best effort: the removal itself is done
  return Unit{};
}

// ---- transitions

std::mutex& session_mutex() {
  // A function-local static is built once, and the language makes that first initialisation
  // thread-safe.
  static std::mutex m;
  return m;
}

Result<std::optional<SessionInfo>, std::string> restore_saved_session(const SessionContext& ctx,
                                                                      shell::CredentialStore& store) {
  std::lock_guard<std::mutex> serial(session_mutex());
  const std::filesystem::path path = session_file_path(ctx.data_dir);

  // No file (or none that can be looked at): nothing was saved, and the store is not asked.
  auto meta = fs::lstat_meta(path);
  // A failed lstat is read as no saved session rather than as an error, so a start with an
  // unreadable folder shows the signed-out page.
  if (!meta.ok() || !meta.value()) return std::optional<SessionInfo>();

  auto bytes = fs::read_own_file(path);
  if (!bytes.ok()) return err(kSessionUnreadableText + bytes.error().detail);

  auto parsed = parse_session_file(bytes.value());
  if (!parsed.ok()) return err(kSessionInvalidText + parsed.error().text());
  const PersistedSession& saved = parsed.value();

  // An earlier version kept the token in the file: move it into the store, then rewrite the
  // file without it. The token in force is still the one read back from the store below.
  if (saved.access_token) {
    // The store is written before the file is rewritten: if the rewrite then fails, the file still
    // holds the token and the next restore repeats the move, which replaces the same secret.
    if (auto stored = store_access_token(store, *saved.access_token); !stored.ok()) return err(stored.error());
    auto text = session_file_json(PersistedSession{saved.user_email, std::nullopt, saved.display_name});
    if (!text.ok()) return err(text.error().text());
    if (auto written = write_session_file(ctx.data_dir, text.value()); !written.ok())
      return err(kMigrationFailedText + written.error().detail);
  }

  auto entry = access_token_entry(store);
  if (!entry.ok()) return err(kStoreUnavailableText + entry.error().text());
  auto secret = entry.value()->get_secret();
  // Every failure to read the secret, whether nothing stored or anything else, answers the same
  // text.
  if (!secret.ok()) return err(std::string(kSecretMissingText));

  // The token lock is taken only after every read has succeeded, which is why any earlier failure
  // leaves memory as it was.
  auto token = ctx.session.access_token.lock();
  if (!token.ok()) return err(std::move(token).error());
  token.value().value() = std::move(secret).value();
  token.value().unlock();

  return std::optional<SessionInfo>(SessionInfo{saved.user_email, saved.display_name, true});
}

Result<Unit, std::string> sign_out(const SessionContext& ctx, shell::CredentialStore& store) {
  std::lock_guard<std::mutex> serial(session_mutex());
  {
    auto token = ctx.session.access_token.lock();
    if (!token.ok()) return err(std::move(token).error());
    // The token leaves memory before anything persisted is touched, so requests fail as signed-out
    // even if clearing the store or the file fails below.
    token.value().value().reset();
  }
  clear_loaded_spaces(ctx);
  std::string left = clear_persisted_session(ctx.data_dir, store);
  if (!left.empty()) return err(kSignOutIncompleteText + left);
  return Unit{};
}

Result<SessionEnd, std::string> end_session_on_unauthorized(const SessionContext& ctx, shell::CredentialStore& store,
                                                            std::string_view token) {
  std::lock_guard<std::mutex> serial(session_mutex());
  {
    auto current = ctx.session.access_token.lock();
    if (!current.ok()) return err(std::move(current).error());
    std::optional<std::string>& held = current.value().value();
    // A request sent with "A" after which a new sign-in put "B" in force finds "B" != "A" and
    // leaves the new session alone; a signed-out state (none held) is also Superseded.
    if (!held || *held != token) return SessionEnd::Superseded;
    held.reset();
  }
  clear_loaded_spaces(ctx);
  (void)clear_persisted_session(ctx.data_dir, store);
  return SessionEnd::Ended;
}

}  // namespace norvane::drive
