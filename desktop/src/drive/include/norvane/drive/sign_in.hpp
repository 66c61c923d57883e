#pragma once
// Sign-in against the Drive API (the command login_real).
//
// The input is checked (password first, then the e-mail address), the credentials go to
// "/api/drive/desktop/login" in one request, and only a complete answer changes anything: the
// token is stored in the credential store and the identity in "session.json" first, and only
// then is the token put in force and the previous account's loaded spaces dropped. When storing
// or writing fails, what this sign-in stored is undone, so the program is never signed in while
// the page was told it was not.
//
// The password is sent and forgotten: it is never logged, stored or put into a failure text,
// and the request body that carried it is wiped once the request is over.
#include <string>
#include <string_view>

#include "norvane/core/result.hpp"
#include "norvane/drive/session.hpp"
#include "norvane/drive/session_state.hpp"
#include "norvane/shell/credentials.hpp"

namespace norvane::drive {

inline constexpr const char* kPasswordRequiredText = "Mot de passe requis";
inline constexpr const char* kInvalidEmailText = "Email invalide";

// The e-mail address to send, or the refusal of the input: "Mot de passe requis" when the
// password is blank (checked first), "Email invalide" when the address holds no '@' or is
// shorter than 5 bytes once trimmed. Trimming removes Unicode white space at both ends.
Result<std::string, std::string> checked_sign_in_email(std::string_view email, std::string_view password);

// The detail of a refused sign-in. When `body` (read as UTF-8, invalid sequences replaced by
// U+FFFD) is JSON, the first of "detail", "msg", "message", "error_description" that is present
// decides: a string that is not blank is the detail as sent. Otherwise the detail is the first
// 240 characters of the body.
std::string refusal_detail(std::string_view body);

// The command login_real: the SessionInfo of the answer, or the failure text.
Result<SessionInfo, std::string> sign_in(const SessionContext& ctx, shell::CredentialStore& store,
                                         std::string_view email, std::string_view password);

}  // namespace norvane::drive
