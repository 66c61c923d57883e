/*
 * Loads, checks, repairs and saves the client's JSON config in a per-user data folder. Text is
 * parsed either as an eight-element array, read by position, or as an object with named keys. Both
 * forms pass the sync root through usable_sync_root, which drops an unusable root and leaves a
 * note instead of failing. load_impl reports three outcomes: a missing file gives defaults, a read
 * failure is an error, and refused content is an error marked as rejected. prepare_client_config
 * acts on that outcome: a rejected file is moved aside before defaults overwrite it, and an
 * unreadable one blocks any write. It then fixes the web origin, fills in a machine id and saves.
 */
#include "norvane/core/client_config.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>

#include "norvane/core/clock.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/core/paths.hpp"
#include "norvane/core/random.hpp"
#include "norvane/core/utf8.hpp"

namespace norvane::core {
namespace {

namespace stdfs = std::filesystem;
using json::Value;

constexpr const char* kRecordName = "ClientConfig";
// The array form must have exactly this many positions, read in the order used by from_array; the
// error text also spells out 8.
constexpr size_t kFieldCount = 8;

// The rejected file keeps the UTC time in its name; a second rejection within the same second
// gets a counter rather than replacing the first copy.
constexpr const char* kInvalidSuffixFormat = "%Y%m%dT%H%M%SZ";
// Bounds the names tried per second: the base name, then base-2 up to base-100, before giving up
// with EEXIST.
constexpr int kMaxInvalidCopies = 100;

stdfs::path config_path(const stdfs::path& data_dir) { return data_dir / std::string(kConfigFileName); }

// Places an error that concerns a value itself at that value.
json::JsonError placed(const json::Document& doc, const Value& v, json::JsonError e) {
  // A line of 0 means the error has no position yet; an error that already has one keeps it.
  if (e.line == 0) {
    json::Position p = doc.position_of(v);
    e.line = p.line;
    e.column = p.column;
  }
  return e;
}

// Notes for the caller's log, gathered while reading.
using Notes = std::vector<std::string>;

// A sync root the program can use as it stands: absolute (a relative one would name another folder
// depending on where the program was started) and without NUL (the system would see only the part
// before it). Anything else is read as no sync root, with a note.
std::optional<stdfs::path> usable_sync_root(std::string root, Notes* notes) {
  const char* why = nullptr;
  if (root.find('\0') != std::string::npos) {
    why = "it contains a NUL character";
  } else if (!stdfs::path(root).is_absolute()) {
    why = "it is not an absolute path";
  }
  if (!why) return stdfs::path(std::move(root));
  if (notes) {
    // The root is shown as a JSON string so that a NUL or control character is escaped in the
    // note; "?" stands in if dumping fails.
    auto shown = json::dump_compact(Value(root));
    notes->push_back("config.json: sync_root " + (shown.ok() ? shown.value() : std::string("?")) + " ignored (" + why +
                     "); no sync root in use");
  }
  return std::nullopt;
}

// Positional form, e.g. [api, web, null, id, name, [ids], poll, debounce]; a null at index 2 means
// no sync root.
CoreResult<ClientConfig> from_array(const json::Document& doc, const Value& arr, Notes* notes) {
  if (arr.size() != kFieldCount) {
    json::JsonError e{
        "invalid length " + std::to_string(arr.size()) + ", expected struct " + kRecordName + " with 8 elements", 0, 0};
    return err(CoreError::json(placed(doc, arr, std::move(e)).text()));
  }
  ClientConfig cfg;
  std::optional<json::JsonError> failure;
  // After the first failure every later take does nothing, so the reported error is the first bad
  // field, placed at that element.
  auto take = [&]<typename T>(size_t i, T& out) {
    if (failure) return;
    auto r = json::Decoder<T>::decode(doc, arr[i]);
    if (!r.ok()) {
      failure = placed(doc, arr[i], std::move(r).error());
      return;
    }
    out = std::move(r).value();
  };
  take(0, cfg.api_base_url);
  take(1, cfg.web_base_url);
  std::optional<std::string> root;
  // emplace creates the string that take decodes into; if the slot is null or an earlier field
  // failed, root stays empty.
  if (!failure && !arr[2].is_null()) take(2, root.emplace());
  take(3, cfg.machine_id);
  take(4, cfg.device_name);
  take(5, cfg.selected_space_ids);
  take(6, cfg.poll_interval_secs);
  take(7, cfg.debounce_ms);
  if (failure) return err(CoreError::json(failure->text()));
  // The root is checked only once every field has decoded, so a note about it is only added for a
  // config that is accepted.
  if (root) cfg.sync_root = usable_sync_root(std::move(*root), notes);
  return cfg;
}

// All fields are read before r.error() is checked once; web_base_url falls back to the default
// origin and sync_root may be absent.
CoreResult<ClientConfig> from_object(const json::Document& doc, const Value& obj, Notes* notes) {
  json::RecordReader r(doc, obj, kRecordName);
  ClientConfig cfg;
  cfg.api_base_url = r.required<std::string>("api_base_url");
  cfg.web_base_url = r.defaulted<std::string>("web_base_url", default_web_base_url());
  std::optional<std::string> root = r.optional<std::string>("sync_root");
  cfg.machine_id = r.required<std::string>("machine_id");
  cfg.device_name = r.required<std::string>("device_name");
  cfg.selected_space_ids = r.required<std::vector<std::string>>("selected_space_ids");
  cfg.poll_interval_secs = r.required<uint64_t>("poll_interval_secs");
  cfg.debounce_ms = r.required<uint64_t>("debounce_ms");
  if (const auto& e = r.error()) return err(CoreError::json(e->text()));
  if (root) cfg.sync_root = usable_sync_root(std::move(*root), notes);
  return cfg;
}

CoreResult<ClientConfig> parse_impl(std::string_view text, Notes* notes) {
  auto doc = json::parse(text);
  if (!doc.ok()) return err(CoreError::json(doc.error().text()));
  const json::Document& d = doc.value();
  // Only an array root takes the positional path; any other root goes to the object reader.
  if (d.root().is_array()) return from_array(d, d.root(), notes);
  return from_object(d, d.root(), notes);
}

struct Loaded {
  CoreResult<ClientConfig> result;
  // True when the file was read but its content refused (not UTF-8, not JSON, wrong shape):
  // such a file may be replaced after it is kept aside. False for read failures.
  bool content_rejected = false;
  Notes notes;
};

// Uses lstat, so a link at the config path is not followed to decide whether the file exists.
Loaded load_impl(const stdfs::path& data_dir, const EnvLookup& env, const HostNameLookup& system_host) {
  stdfs::path file = config_path(data_dir);
  auto meta = fs::lstat_meta(file);
  if (!meta.ok()) return {err(std::move(meta).error())};
  // A missing file is not an error: defaults are returned with content_rejected false and no
  // notes, and prepare_client_config then saves them.
  if (!meta.value()) return {client_config_default(env, system_host)};
  auto text = fs::read_own_file(file);
  if (!text.ok()) return {err(std::move(text).error())};
  if (!is_valid_utf8(text.value())) {
    // Invalid UTF-8 counts as refused content, not a read failure, so the file may be moved aside
    // and replaced.
    return {err(CoreError::io("stream did not contain valid UTF-8")), true};
  }
  Notes notes;
  auto cfg = parse_impl(text.value(), &notes);
  // Any parse failure marks the content as rejected; notes are kept only for a successful parse.
  bool rejected = !cfg.ok();
  return {std::move(cfg), rejected, std::move(notes)};
}

// Moves the rejected file aside without ever replacing an earlier copy.
CoreResult<stdfs::path> keep_rejected(const stdfs::path& data_dir) {
  stdfs::path from = config_path(data_dir);
  // The base name is the config name plus ".invalid-" and the current UTC time in
  // kInvalidSuffixFormat.
  std::string base = std::string(kConfigFileName) + ".invalid-" + format_utc(now_unix_secs(), kInvalidSuffixFormat);
  int last = 0;
  for (int n = 1; n <= kMaxInvalidCopies; ++n) {
    stdfs::path to = data_dir / (n == 1 ? base : base + "-" + std::to_string(n));
    // A fault hook result takes the place of the rename's errno.
    int e = fs::injected_fault(fs::FsOp::Rename, to);
    // RENAME_NOREPLACE makes the rename fail with EEXIST instead of overwriting an earlier copy.
    if (e == 0 && ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      e = errno;
      // File systems without RENAME_NOREPLACE: check, then rename (the folder is per-user).
      if (e == EINVAL) {
        auto there = fs::lstat_meta(to);
        if (!there.ok()) return err(std::move(there).error());
        // An existing target becomes EEXIST so that the loop tries the next number; otherwise a
        // plain rename is done.
        e = there.value() ? EEXIST : (::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno);
      }
    }
    if (e == 0) return to;
    // Only a name collision moves on to the next number; any other error stops at once.
    if (e != EEXIST) return err(CoreError::io_errno(e));
    last = e;
  }
  // Reached only after all 100 names collided, so the error is EEXIST.
  return err(CoreError::io_errno(last));
}

}  // namespace

// HOSTNAME wins if it is valid UTF-8; the system name is used only if it is non-empty and valid
// UTF-8; otherwise a fixed name is used. The result is "host (kDeviceSystem)".
std::string default_device_name(const EnvLookup& env, const HostNameLookup& system_host) {
  std::string host = "poste";
  if (auto v = env("HOSTNAME"); v && is_valid_utf8(*v)) {
    host = *v;
  } else if (auto s = system_host(); s && !s->empty() && is_valid_utf8(*s)) {
    host = *s;
  }
  return host + " (" + std::string(kDeviceSystem) + ")";
}

ClientConfig client_config_default() { return client_config_default(process_env()); }

ClientConfig client_config_default(const EnvLookup& env) { return client_config_default(env, system_host_name()); }

// Fields not set here keep ClientConfig's own member defaults.
ClientConfig client_config_default(const EnvLookup& env, const HostNameLookup& system_host) {
  ClientConfig cfg;
  cfg.api_base_url = std::string(deployment::kDefaultApiOrigin);
  cfg.web_base_url = default_web_base_url();
  cfg.device_name = default_device_name(env, system_host);
  return cfg;
}

std::string default_web_base_url() { return std::string(deployment::kDefaultWebOrigin); }

// Writes all eight keys in object form, with sync_root as null when there is none, so from_object
// can read the output back.
json::Value client_config_value(const ClientConfig& cfg) {
  Value v = Value::object();
  v["api_base_url"] = cfg.api_base_url;
  v["web_base_url"] = cfg.web_base_url;
  v["sync_root"] = cfg.sync_root ? Value(cfg.sync_root->string()) : Value(nullptr);
  v["machine_id"] = cfg.machine_id;
  v["device_name"] = cfg.device_name;
  v["selected_space_ids"] = cfg.selected_space_ids;
  v["poll_interval_secs"] = cfg.poll_interval_secs;
  v["debounce_ms"] = cfg.debounce_ms;
  return v;
}

CoreResult<std::string> client_config_json(const ClientConfig& cfg) {
  auto text = json::dump_pretty(client_config_value(cfg));
  if (!text.ok()) return err(CoreError::json(text.error().text()));
  return std::move(text).value();
}

// Passes no notes, so a refused sync root is dropped without a message.
CoreResult<ClientConfig> parse_client_config(std::string_view text) { return parse_impl(text, nullptr); }

// Returns only the result: notes and the rejection flag are discarded, and nothing is written.
CoreResult<ClientConfig> load_client_config(const stdfs::path& data_dir) {
  return load_impl(data_dir, process_env(), system_host_name()).result;
}

CoreResult<ClientConfig> load_client_config(const stdfs::path& data_dir, const EnvLookup& env) {
  return load_impl(data_dir, env, system_host_name()).result;
}

CoreStatus save_client_config(const stdfs::path& data_dir, const ClientConfig& cfg) {
  // The folder is created with private mode before the file is written atomically with private
  // mode.
  NV_TRY_VOID(fs::create_dir_private(data_dir));
  NV_TRY(std::string text, client_config_json(cfg));
  return fs::write_file_atomic(config_path(data_dir), text, fs::kPrivateFileMode);
}

PreparedConfig prepare_client_config(const stdfs::path& data_dir, const PrepareOptions& opts) {
  // Lookups given in opts take precedence; otherwise the process environment and the system host
  // name are used.
  const EnvLookup env = opts.env ? opts.env : process_env();
  const HostNameLookup system_host = opts.system_host ? opts.system_host : system_host_name();
  PreparedConfig out;
  // Cleared whenever the file on disk must stay as it is.
  bool may_write = true;

  Loaded loaded = load_impl(data_dir, env, system_host);
  for (std::string& note : loaded.notes) out.warnings.push_back(std::move(note));
  if (loaded.result.ok()) {
    out.config = std::move(loaded.result).value();
  } else {
    CoreError e = std::move(loaded.result).error();
    out.config = client_config_default(env, system_host);
    if (loaded.content_rejected) {
      // The defaults replace the file, but the user's sync root and selection must not vanish
      // without a trace: keep the refused file beside it first.
      auto kept = keep_rejected(data_dir);
      if (kept.ok()) {
        out.invalid_copy = kept.value();
        out.warnings.push_back("config.json rejected (" + e.text() + "); kept as " + kept.value().filename().string() +
                               ", defaults in use");
      } else {
        // The refused file is still in place, so it is not overwritten by the defaults.
        may_write = false;
        out.warnings.push_back("config.json rejected (" + e.text() + ") and could not be kept aside (" +
                               kept.error().text() + "); file left in place, defaults in use");
      }
    } else {
      // An I/O failure says nothing about the content: never overwrite what we could not read.
      may_write = false;
      out.warnings.push_back("config.json unreadable (" + e.text() + "); file left in place, defaults in use");
    }
    out.load_error = std::move(e);
  }

  // Trailing slashes are ignored, so the replaced origin with or without a final "/" is swapped
  // for the default.
  std::string_view trimmed = strip_trailing_slashes(out.config.web_base_url);
  if (trimmed == deployment::kReplacedWebOrigin) out.config.web_base_url = default_web_base_url();

  // A generated id is saved below, so later starts keep it; if generation fails, the empty id is
  // saved and retried at the next start.
  if (out.config.machine_id.empty()) {
    auto id = opts.new_machine_id ? opts.new_machine_id() : random_uuid_v4();
    if (id) {
      out.config.machine_id = *id;
    } else {
      out.warnings.push_back("no random source for a machine id; left empty until the next start");
    }
  }

  // A failed save is reported in save_error, and the prepared config is returned either way.
  if (may_write) {
    auto saved = save_client_config(data_dir, out.config);
    if (!saved.ok()) out.save_error = std::move(saved).error();
  }
  return out;
}

}  // namespace norvane::core
