#pragma once
// What the program holds of the signed-in session while it runs: the access token in force and
// the spaces the Drive API listed under it, each behind its own lock. The application's shared
// state embeds one; sign-in, sign-out, the session end on HTTP 401, the restore of a saved
// session and the spaces commands change it (session.hpp, sign_in.hpp, spaces.hpp).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "norvane/core/client_config.hpp"
#include "norvane/core/guarded.hpp"
#include "norvane/drive/api_records.hpp"

namespace norvane::drive {

struct SessionState {
  core::Guarded<std::optional<std::string>> access_token;  // none: signed out
  core::Guarded<std::vector<DriveSpaceResponse>> spaces;   // the last list loaded under that token
};

// Where a session operation reads and writes, all owned by the caller: the data folder (the
// session file), the configuration (the API's address, the saved selection) and the session.
// Locks are taken one at a time, never two at once.
struct SessionContext {
  const std::filesystem::path& data_dir;
  core::Guarded<core::ClientConfig>& config;
  SessionState& session;
};

}  // namespace norvane::drive
