// nvsync index: opens an index file and runs its queries from a shell, printing JSON.
#include <charconv>
#include <functional>
#include <map>

#include "norvane/core/index.hpp"
#include "nvsync.hpp"

namespace {

namespace core = norvane::core;
namespace json = norvane::json;
using json::Value;
using Args = std::vector<std::string>;

constexpr const char* kUsage =
    "  nvsync index open DB                      applied versions and journal mode\n"
    "  nvsync index get DB PATH                  one row, or null\n"
    "  nvsync index page DB LIMIT OFFSET         rows in byte order of the key\n"
    "  nvsync index page-after DB LIMIT [AFTER]  keyset page: rows after the key AFTER\n"
    "  nvsync index by-digest DB SPACE SHA256    rows of a space with that digest\n"
    "  nvsync index upsert DB JSON               write a row (LocalFile fields as JSON)\n"
    "  nvsync index delete DB PATH               remove a row\n"
    "  nvsync index pin DB PATH pinned|unpinned  set the pin state\n"
    "  nvsync index count DB STATE               rows in a sync state\n"
    "  nvsync index enqueue DB OP [LOCAL [REMOTE [PAYLOAD]]]   queue an operation ('-' for null)\n"
    "  nvsync index queued DB OP PATH            is such an operation queued\n"
    "  nvsync index next-due DB [NOW]            due operation with the smallest id, or null\n"
    "  nvsync index queue-len DB                 queued operations\n"
    "  nvsync index delete-op DB ID              remove a queued operation\n"
    "  nvsync index retry DB ID                  count an attempt and back off\n"
    "  nvsync index rehydrate DB PATH            ask for an evicted file again";

// An absent value becomes JSON null instead of a missing key.
Value opt(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

// The enum fields are printed as their text forms through core::to_text.
Value to_json(const core::LocalFile& f) {
  Value v = Value::object();
  v["local_path"] = f.local_path;
  v["space_id"] = f.space_id;
  v["file_id"] = opt(f.file_id);
  v["folder_id"] = opt(f.folder_id);
  v["sha256"] = opt(f.sha256);
  v["etag"] = opt(f.etag);
  v["version"] = f.version;
  v["size_bytes"] = f.size_bytes;
  v["mtime"] = f.mtime;
  v["sync_state"] = core::to_text(f.sync_state);
  v["pin_state"] = core::to_text(f.pin_state);
  v["last_error"] = opt(f.last_error);
  v["updated_at"] = f.updated_at;
  return v;
}

Value to_json(const std::vector<core::LocalFile>& rows) {
  Value v = Value::array();
  for (const auto& r : rows) v.push_back(to_json(r));
  return v;
}

Value to_json(const core::QueuedOp& op) {
  Value v = Value::object();
  v["id"] = op.id;
  v["op_type"] = op.op_type;
  v["local_path"] = opt(op.local_path);
  v["remote_path"] = opt(op.remote_path);
  v["payload"] = opt(op.payload);
  v["retry_count"] = op.retry_count;
  v["next_attempt_at"] = op.next_attempt_at;
  v["created_at"] = op.created_at;
  return v;
}

// Accepts only a whole base-10 integer: "42" and "-3" parse, while "", "12x", "+5" and values
// outside int64_t give nullopt.
std::optional<int64_t> parse_i64(const std::string& s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// An index past the end or a literal "-" gives null. So "enqueue DB upload - r" queues a null
// local path and the remote path "r", with a null payload.
std::optional<std::string> dash_is_null(const Args& a, size_t i) {
  if (i >= a.size() || a[i] == "-") return std::nullopt;
  return a[i];
}

// A LocalFile from JSON: local_path and space_id required, every other field optional with the
// record's default; states must be one of their texts.
norvane::Result<core::LocalFile, std::string> parse_local_file(const std::string& text) {
  auto doc = json::parse(text);
  if (!doc.ok()) return norvane::err(doc.error().text());
  const auto& root = doc->root();
  if (!root.is_object()) return norvane::err(json::mismatch(root, "struct LocalFile").text());
  json::RecordReader r(*doc, root, "LocalFile");
  core::LocalFile f;
  f.local_path = r.required<std::string>("local_path");
  f.space_id = r.required<std::string>("space_id");
  f.file_id = r.optional<std::string>("file_id");
  f.folder_id = r.optional<std::string>("folder_id");
  f.sha256 = r.optional<std::string>("sha256");
  f.etag = r.optional<std::string>("etag");
  f.version = r.defaulted<int64_t>("version", 0);
  f.size_bytes = r.defaulted<int64_t>("size_bytes", 0);
  f.mtime = r.defaulted<int64_t>("mtime", 0);
  auto sync = r.defaulted<std::string>("sync_state", "idle");
  auto pin = r.defaulted<std::string>("pin_state", "unpinned");
  f.last_error = r.optional<std::string>("last_error");
  f.updated_at = r.defaulted<int64_t>("updated_at", 0);
  if (auto e = r.error()) return norvane::err(e->text());
  auto s = core::parse_sync_state(sync);
  if (!s) return norvane::err("unknown sync_state: " + sync);
  auto p = core::parse_pin_state(pin);
  if (!p) return norvane::err("unknown pin_state: " + pin);
  f.sync_state = *s;
  f.pin_state = *p;
  return f;
}

// Prints a query's answer, or its error text with exit status 1.
template <typename T, typename F>
int answer(const core::CoreResult<T>& r, F&& to_value) {
  if (!r.ok()) return nvsync::fail(r.error().text());
  nvsync::print_json(to_value(r.value()));
  return 0;
}

// n counts the verb and DB as well, so "get DB PATH" is n == 3. The database is opened and
// migrated before the verb is looked at, so a bad verb still opens it.
int run_index(const Args& args) {
  if (args.size() < 2) return nvsync::usage("index");
  const std::string& verb = args[0];
  auto conn_r = core::open_and_migrate(args[1]);
  if (!conn_r.ok()) return nvsync::fail(conn_r.error().text());
  core::Connection& conn = conn_r.value();
  const size_t n = args.size();
  auto bad = [] { return nvsync::usage("index"); };

  if (verb == "open" && n == 2) {
    auto versions = core::applied_versions(conn);
    if (!versions.ok()) return nvsync::fail(versions.error().text());
    auto mode = core::journal_mode(conn);
    if (!mode.ok()) return nvsync::fail(mode.error().text());
    Value out = Value::object();
    out["versions"] = versions.value();
    out["journal_mode"] = mode.value();
    nvsync::print_json(out);
    return 0;
  }
  if (verb == "get" && n == 3) {
    // A missing row prints null and still exits 0.
    return answer(core::get_local_file(conn, args[2]), [](const auto& f) { return f ? to_json(*f) : Value(nullptr); });
  }
  if (verb == "page" && n == 4) {
    // LIMIT and OFFSET must both be integers, or the usage is printed.
    auto limit = parse_i64(args[2]), offset = parse_i64(args[3]);
    if (!limit || !offset) return bad();
    return answer(core::page_local_files(conn, *limit, *offset), [](const auto& v) { return to_json(v); });
  }
  if (verb == "page-after" && (n == 3 || n == 4)) {
    auto limit = parse_i64(args[2]);
    if (!limit) return bad();
    // Leaving out AFTER passes no key, which asks for the first page.
    std::optional<std::string> after;
    if (n == 4) after = args[3];
    return answer(core::page_local_files_after(conn, after, *limit), [](const auto& v) { return to_json(v); });
  }
  if (verb == "by-digest" && n == 4) {
    return answer(core::find_local_files_by_digest(conn, args[2], args[3]), [](const auto& v) { return to_json(v); });
  }
  if (verb == "upsert" && n == 3) {
    auto f = parse_local_file(args[2]);
    if (!f.ok()) return nvsync::fail(f.error());
    auto r = core::upsert_local_file(conn, f.value());
    if (!r.ok()) return nvsync::fail(r.error().text());
    // The row is read back after the write, so the output shows what the index stored rather than
    // the input JSON.
    return answer(core::get_local_file(conn, f->local_path),
                  [](const auto& row) { return row ? to_json(*row) : Value(nullptr); });
  }
  if (verb == "delete" && n == 3) {
    return answer(core::delete_local_file(conn, args[2]), [](bool d) { return Value{{"deleted", d}}; });
  }
  if (verb == "pin" && n == 4) {
    auto pin = core::parse_pin_state(args[3]);
    // parse_pin_state also accepts the evicted state, but this verb refuses it; only pinned and
    // unpinned may be set here.
    if (!pin || *pin == core::PinState::Evicted) return bad();
    return answer(core::set_pin_state(conn, args[2], *pin), [](bool c) { return Value{{"changed", c}}; });
  }
  if (verb == "count" && n == 3) {
    auto state = core::parse_sync_state(args[2]);
    // An unknown state fails with a message here, unlike the other verbs, which print the usage.
    if (!state) return nvsync::fail("unknown sync state: " + args[2]);
    return answer(core::count_files_in_state(conn, *state), [](int64_t c) { return Value{{"count", c}}; });
  }
  // OP is required; LOCAL, REMOTE and PAYLOAD are optional and filled in order, with any missing
  // or "-" value sent as null.
  if (verb == "enqueue" && n >= 3 && n <= 6) {
    return answer(core::enqueue_op(conn, args[2], dash_is_null(args, 3), dash_is_null(args, 4), dash_is_null(args, 5)),
                  [](int64_t id) {
                    return Value{{"id", id}};
                  });
  }
  if (verb == "queued" && n == 4) {
    return answer(core::is_op_queued(conn, args[2], args[3]), [](bool q) { return Value{{"queued", q}}; });
  }
  if (verb == "next-due" && (n == 2 || n == 3)) {
    // NOW defaults to the current Unix seconds. Passing it lets a caller see which operations a
    // later time would make due.
    int64_t now = core::now_unix_secs();
    if (n == 3) {
      auto t = parse_i64(args[2]);
      if (!t) return bad();
      now = *t;
    }
    return answer(core::next_due_op(conn, now), [](const auto& op) { return op ? to_json(*op) : Value(nullptr); });
  }
  if (verb == "queue-len" && n == 2) {
    return answer(core::queue_len(conn), [](int64_t c) { return Value{{"count", c}}; });
  }
  // Both verbs share the id parsing and the output {"ok": true}.
  if ((verb == "delete-op" || verb == "retry") && n == 3) {
    auto id = parse_i64(args[2]);
    if (!id) return bad();
    auto r = verb == "retry" ? core::mark_retry(conn, *id) : core::delete_queue_op(conn, *id);
    return answer(r, [](norvane::Unit) { return Value{{"ok", true}}; });
  }
  if (verb == "rehydrate" && n == 3) {
    auto r = core::request_rehydrate(conn, args[2]);
    if (!r.ok()) return nvsync::fail(r.error().text());
    // The result is printed through the to_json overload that matches its type.
    nvsync::print_json(to_json(r.value()));
    return 0;
  }
  return bad();
}

}  // namespace

namespace nvsync {
const Command kIndexCommand = {"index", kUsage, run_index};
}  // namespace nvsync
