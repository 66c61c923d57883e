#pragma once
// The client configuration: where the Drive API and the web platform live, the sync root, the
// selected spaces and this device's identity, persisted as "config.json" in the data folder.
// The module keeps no state and takes no lock: callers serialise through the AppState.config lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvane/core/env.hpp"
#include "norvane/core/error.hpp"
#include "norvane/core/json.hpp"
#include "norvane/deployment.hpp"

namespace norvane::core {

// The defaults of `api_base_url` and `web_base_url`: the build's deployment origins
// (norvane/deployment.hpp, set in cmake/Deployment.cmake), which the page, the content policy,
// module windows and the update feed use too.
namespace deployment {
inline constexpr std::string_view kDefaultApiOrigin = norvane::deployment::kApiOrigin;
inline constexpr std::string_view kDefaultWebOrigin = norvane::deployment::kWebAppOrigin;
// Former web origin of the platform: a stored value equal to it (trailing '/' aside) is moved to
// the current default at start-up.
inline constexpr std::string_view kReplacedWebOrigin = "https://workspace.norvane.cloud";
static_assert(kReplacedWebOrigin.size() == 31);
}  // namespace deployment

inline constexpr std::string_view kConfigFileName = "config.json";

struct ClientConfig {
  std::string api_base_url;
  std::string web_base_url;
  std::optional<std::filesystem::path> sync_root;
  std::string machine_id;
  std::string device_name;
  std::vector<std::string> selected_space_ids;
  uint64_t poll_interval_secs = 30;
  uint64_t debounce_ms = 2000;
  bool operator==(const ClientConfig&) const = default;
};

// The system named in the device's name: the one this program runs on.
inline constexpr std::string_view kDeviceSystem = "Linux";

// "{host} ({system})": host from HOSTNAME when set and valid UTF-8 (an empty value counts as
// set), else the system's own host name when it is readable, not empty and valid UTF-8, else
// "poste"; the system is kDeviceSystem. Only a configuration without a stored name gets it.
std::string default_device_name(const EnvLookup& env, const HostNameLookup& system_host);

// The defaults, the device's name from `env` and the system's host name (`system_host`, or the
// real one when not given).
ClientConfig client_config_default();
ClientConfig client_config_default(const EnvLookup& env);
ClientConfig client_config_default(const EnvLookup& env, const HostNameLookup& system_host);

std::string default_web_base_url();

// The document of "config.json" (keys in field order; an unset sync_root is null).
json::Value client_config_value(const ClientConfig& cfg);
// The exact text of "config.json": two-space pretty JSON, no final line break. A sync root that
// is not valid UTF-8 is a `Json` error.
CoreResult<std::string> client_config_json(const ClientConfig& cfg);

// Reads the text of "config.json": an object (unknown keys skipped; `web_base_url` and
// `sync_root` may be absent) or an array of the eight values in key order. Errors are `Json`.
// A `sync_root` that is not absolute or holds a NUL character (a hand-edited file) reads as no
// sync root: it would name another folder than the one written.
CoreResult<ClientConfig> parse_client_config(std::string_view text);

// Reads "config.json" of `data_dir`. Missing file (ENOENT/ENOTDIR): the defaults. Unreadable
// file or invalid UTF-8: `Io`. Malformed content: `Json`.
CoreResult<ClientConfig> load_client_config(const std::filesystem::path& data_dir);
CoreResult<ClientConfig> load_client_config(const std::filesystem::path& data_dir, const EnvLookup& env);

// Creates the data folder (0700) when missing and replaces "config.json" through
// "config.json.tmp" (flushed, mode 0600, renamed, folder flushed).
CoreStatus save_client_config(const std::filesystem::path& data_dir, const ClientConfig& cfg);

struct PrepareOptions {
  EnvLookup env;                                               // empty: the process environment
  HostNameLookup system_host;                                  // empty: the system's host name
  std::function<std::optional<std::string>()> new_machine_id;  // empty: random_uuid_v4
};

struct PreparedConfig {
  ClientConfig config;
  // Lines for the caller's log (this library has no logger): set when a rejected "config.json"
  // was kept aside, when it could not be, when its sync root was ignored (relative or holding a
  // NUL), or when no machine id could be drawn.
  std::vector<std::string> warnings;
  // Where the rejected file was kept ("config.json.invalid-<UTC %Y%m%dT%H%M%SZ>").
  std::optional<std::filesystem::path> invalid_copy;
  // The discarded failures, for callers and tests that want them; not meant for the log.
  std::optional<CoreError> load_error;
  std::optional<CoreError> save_error;
};

// Start-up step: load (defaults on any error), move the former web origin to the current one,
// fill an empty machine id, write the file back. Never fails.
// A file whose content is rejected is kept beside as "config.json.invalid-<UTC>" before the
// defaults replace it; a file that cannot be read (I/O error) is left untouched and the
// defaults are used in memory only.
PreparedConfig prepare_client_config(const std::filesystem::path& data_dir, const PrepareOptions& opts = {});

}  // namespace norvane::core
