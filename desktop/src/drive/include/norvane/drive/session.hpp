#pragma once
// The signed-in session: the access token in memory (AppState.access_token), the same token in
// the operating system's credential store, and the user's identity in "session.json" of the data
// folder (never the token).
//
// Sign-in, sign-out, the session end on HTTP 401 and the restore of a saved session all change
// those three parts together. They are serialised by `session_mutex()`: whoever changes the
// session takes it first, before any AppState lock, holds it only across the local steps (store,
// file, memory) and never across a network exchange.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "norvane/core/error.hpp"
#include "norvane/core/json.hpp"
#include "norvane/core/result.hpp"
#include "norvane/deployment.hpp"
#include "norvane/drive/session_state.hpp"
#include "norvane/shell/credentials.hpp"

namespace norvane::drive {

// The credential entry of the access token.
inline constexpr const char* kCredentialService = deployment::kAppId;
inline constexpr const char* kCredentialUser = "drive-access-token";

inline constexpr const char* kSessionFileName = "session.json";

// The text by which the page recognises an expired session.
inline constexpr const char* kSessionExpiredText = "Session expirée : reconnectez-vous";

// The record of "session.json". Files of earlier versions may hold the token under
// `access_token`; it is read (to move it into the credential store) and never written.
struct PersistedSession {
  std::string user_email;
  std::optional<std::string> access_token;
  std::string display_name;
  bool operator==(const PersistedSession&) const = default;
};

// The answer of a sign-in and of a restored session.
struct SessionInfo {
  std::string user_email;
  std::string display_name;
  bool device_registered = true;  // no registration step exists behind it
  bool operator==(const SessionInfo&) const = default;
};

// {"user_email", "display_name", "device_registered"} in this order.
json::Value to_json(const SessionInfo& info);

// ---- credential entry

// The entry (service, user) above, made afresh on every call.
Result<std::unique_ptr<shell::CredentialEntry>, shell::CredentialError> access_token_entry(
    shell::CredentialStore& store);

// Sets the entry's secret to `token`, replacing any previous one. Failures:
// "Coffre système indisponible: {}" (no entry), "Token non enregistré dans le coffre système: {}".
Result<Unit, std::string> store_access_token(shell::CredentialStore& store, const std::string& token);

// Deletes the entry's secret. Nothing stored counts as done; any other failure answers the
// store's description (never the secret).
Result<Unit, std::string> erase_access_token(shell::CredentialStore& store);

// Deletes the entry's secret and ignores every failure.
void delete_access_token(shell::CredentialStore& store);

// ---- session file

std::filesystem::path session_file_path(const std::filesystem::path& data_dir);

// The text of "session.json": `user_email` and `display_name` only, two-space pretty JSON, no
// final line break. Fails only on text that is not valid UTF-8.
Result<std::string, json::JsonError> session_file_json(const PersistedSession& session);

// Reads the text of "session.json" with the strict reader (no BOM, one value, no key twice;
// unknown keys skipped). `access_token` absent, null or empty reads as none.
Result<PersistedSession, json::JsonError> parse_session_file(std::string_view text);

// Replaces "session.json" with `text` through "session.json.tmp" (mode 0600, flushed, renamed),
// so a crash never leaves a truncated file.
core::CoreStatus write_session_file(const std::filesystem::path& data_dir, std::string_view text);

// Removes "session.json". Already gone counts as done; any other failure answers the operating
// system's error text.
Result<Unit, std::string> remove_session_file(const std::filesystem::path& data_dir);

// ---- transitions (each takes session_mutex() itself)

std::mutex& session_mutex();

// The command get_saved_session: none when no "session.json" can be found (and the credential
// store is not touched); otherwise moves a legacy token into the store, reads the token back
// from the store and puts it in force. Failures are the command's texts; on any failure the
// token in memory is left as it was.
Result<std::optional<SessionInfo>, std::string> restore_saved_session(const SessionContext& ctx,
                                                                      shell::CredentialStore& store);

// The command logout: clears the token in memory first, then the loaded spaces, the credential
// entry and "session.json". Fails with the poisoned-lock text (nothing changed), or with
// "Déconnexion incomplète : …" when the secret or the file is still there afterwards, so the
// page does not believe in a sign-out that the next start would undo.
Result<Unit, std::string> sign_out(const SessionContext& ctx, shell::CredentialStore& store);

enum class SessionEnd {
  Ended,       // the token was still in force: the session is cleared
  Superseded,  // another token (or none) is in force now: nothing was touched
};

// The session end of a request answered HTTP 401. `token` is the token that request carried:
// the session is ended only when that token is still the one in force, so a request started
// before a new sign-in cannot sign the new session out. Clears the token, the loaded spaces,
// the credential entry and "session.json" (failures of the last two are ignored: the caller
// reports the expiry either way). A poisoned token lock fails with its text and clears nothing.
// The caller then fails with kSessionExpiredText.
Result<SessionEnd, std::string> end_session_on_unauthorized(const SessionContext& ctx, shell::CredentialStore& store,
                                                            std::string_view token);

}  // namespace norvane::drive
