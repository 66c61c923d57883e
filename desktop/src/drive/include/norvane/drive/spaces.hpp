#pragma once
// The Drive spaces: the list the signed-in user may see (the command list_spaces_real), kept in
// AppState.spaces for the selection, and the selection itself (the command select_spaces), saved
// as `selected_space_ids` in "config.json".
#include <string>
#include <vector>

#include "norvane/core/result.hpp"
#include "norvane/drive/api_records.hpp"
#include "norvane/drive/session_state.hpp"
#include "norvane/shell/credentials.hpp"

namespace norvane::drive {

inline constexpr const char* kLoadSpacesFirstText = "Chargez d'abord les espaces autorisés depuis l'API Drive";

// The command list_spaces_real: asks the Drive API with the token in force and keeps the answer
// as the loaded spaces. HTTP 401 ends the session of the token that received it (only if it is
// still the one in force) and fails with kSessionExpiredText. A list that comes back after its
// session ended, or after another sign-in, is neither kept nor answered: it fails the same way.
Result<std::vector<DriveSpaceResponse>, std::string> list_spaces(const SessionContext& ctx,
                                                                 shell::CredentialStore& store);

// The ids of `spaces`, in their order, whose policy is exactly "allowed" and that `wanted`
// names; repetitions in `wanted` count once, a space the list holds twice is kept twice.
std::vector<std::string> kept_space_ids(const std::vector<DriveSpaceResponse>& spaces,
                                        const std::vector<std::string>& wanted);

// The command select_spaces: replaces the selection with the kept ids of the loaded spaces and
// saves "config.json" (the new selection stays in force when the save fails, which answers the
// sync core's text). Fails with kLoadSpacesFirstText while no spaces are loaded.
Result<std::vector<std::string>, std::string> select_spaces(const SessionContext& ctx,
                                                            const std::vector<std::string>& wanted);

}  // namespace norvane::drive
