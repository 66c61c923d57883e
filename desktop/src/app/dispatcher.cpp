/*
 * Routes IPC invocations from the shell to command bodies. A fixed table gives each command its
 * name, whether it runs on the calling thread or in a spawned task, and its argument kinds in
 * order. Bodies are registered by name, apart from the table, into a process-wide registry that
 * records unknown names and duplicates as problems. handle looks up the spec and body, and execute
 * builds a CommandCall with state, decoded JSON arguments and the responder. execute then runs the
 * body and answers once unless the call was deferred.
 */
#include "norvane/app/dispatcher.hpp"

#include <exception>
#include <map>
#include <mutex>

#include "norvane/shell/logging.hpp"

namespace norvane::app {

namespace {

// State and App carry no key: execute supplies them from the handle, not from the payload.
constexpr ArgSpec kState{ArgKind::State, ""};
constexpr ArgSpec kApp{ArgKind::App, ""};
constexpr ArgSpec text(const char* k) { return {ArgKind::Text, k}; }
constexpr ArgSpec flag(const char* k) { return {ArgKind::Flag, k}; }
constexpr ArgSpec opt_text(const char* k) { return {ArgKind::OptText, k}; }
constexpr ArgSpec opt_i64(const char* k) { return {ArgKind::OptI64, k}; }
constexpr ArgSpec opt_u64(const char* k) { return {ArgKind::OptU64, k}; }
constexpr ArgSpec text_list(const char* k) { return {ArgKind::TextList, k}; }
constexpr ArgSpec record(const char* k) { return {ArgKind::Record, k}; }

// The argument order here is the order in which execute decodes and sets them. Async entries are
// spawned on the runtime, so the IPC handler returns at once.
const std::vector<CommandSpec>& table() {
  using R = RunKind;
  static const std::vector<CommandSpec> t = {
      {"notify", R::Sync, {kApp, kState, record("request")}},
      {"clear_notifications", R::Sync, {kState}},
      {"mark_notifications_read", R::Sync, {kState, opt_text("id")}},
      {"list_notifications", R::Sync, {kState}},
      {"set_do_not_disturb", R::Sync, {kState, flag("enabled")}},
      {"get_preferences", R::Sync, {kState}},
      {"set_preferences", R::Sync, {kState, record("preferences")}},
      {"get_config", R::Sync, {kState}},
      {"select_spaces", R::Sync, {kState, text_list("spaceIds")}},
      {"set_sync_root", R::Sync, {kState, text("path")}},
      {"sync_status", R::Sync, {kState}},
      {"logout", R::Sync, {kState}},
      {"get_saved_session", R::Sync, {kState}},
      {"login_real", R::Async, {kState, text("email"), text("password")}},
      {"list_spaces_real", R::Async, {kState}},
      {"open_pwa_window", R::Sync, {kApp, text("moduleId"), text("title"), text("url")}},
      {"reset_pwa_session", R::Sync, {kApp}},
      {"open_quillo", R::Sync, {kApp}},
      {"run_pull_sync", R::Async, {kApp}},
      {"pull_progress", R::Sync, {kState}},
      {"run_push_sync", R::Async, {kApp}},
      {"push_progress", R::Sync, {kState}},
      {"get_sync_logs", R::Sync, {kState, opt_u64("limit")}},
      {"export_sync_logs", R::Sync, {kState}},
      {"clear_sync_logs", R::Sync, {kState}},
      {"list_local_files", R::Sync, {kState, opt_i64("limit"), opt_i64("offset")}},
      {"drive_file_actions", R::Sync, {kState, text("localPath")}},
      {"copy_drive_link", R::Sync, {kApp, kState, text("localPath")}},
      {"open_in_norvane", R::Sync, {kApp, kState, text("localPath")}},
      {"reveal_in_file_manager", R::Sync, {kApp, kState, text("localPath")}},
      {"open_sync_root", R::Sync, {kApp, kState}},
      {"download_file", R::Sync, {kState, text("localPath")}},
      {"pin_file", R::Sync, {kState, text("localPath")}},
      {"unpin_file", R::Sync, {kState, text("localPath")}},
      {"evict_file", R::Sync, {kState, text("localPath")}},
      {"set_sync_paused", R::Sync, {kState, flag("paused")}},
      {"get_sync_paused", R::Sync, {kState}},
  };
  return t;
}

// Bodies and registration problems share one mutex, because registrars may run from any static
// initializer.
struct BodyRegistry {
  std::mutex m;
  std::map<std::string, CommandBody, std::less<>> bodies;
  std::vector<std::string> problems;
};

BodyRegistry& registry() {
  static BodyRegistry* r = new BodyRegistry();  // filled by static registrars: no destruction order
  return *r;
}

// The pointer stays valid after the lock is released, because map insertions do not move existing
// nodes.
const CommandBody* find_body(std::string_view name) {
  BodyRegistry& r = registry();
  std::lock_guard<std::mutex> l(r.m);
  auto it = r.bodies.find(name);
  return it == r.bodies.end() ? nullptr : &it->second;  // entries are never removed
}

// Takes one JSON argument out of the call. Returns the inner failure text on a mismatch.
Result<CommandCall::ArgValue, std::string> take_json_arg(const CommandSpec& spec, const ArgSpec& a,
                                                         const shell::InvokeArgs& args,
                                                         const Result<json::Document, json::JsonError>* doc) {
  const std::string name = spec.name;
  const std::string key = a.key;
  // A bytes payload has no named values, so every JSON-kind argument fails on it.
  if (args.bytes)
    return err("command " + name + " expected a value for key " + key + " but the IPC call used a bytes payload");
  // execute parses whenever bytes is absent, so doc is set here; a parse failure becomes this
  // argument's failure text.
  if (!doc->ok()) return err(doc->error().message);
  const json::Document& d = doc->value();
  const json::Value& root = d.root();
  const json::Value* v = nullptr;
  // A root that is not an object is treated like an object that lacks every key.
  if (root.is_object()) {
    auto it = root.find(key);
    if (it != root.end()) v = &*it;
  }
  const bool optional = a.kind == ArgKind::OptText || a.kind == ArgKind::OptI64 || a.kind == ArgKind::OptU64;
  // A missing optional key becomes an empty optional, and a missing required key fails. Example:
  // list_local_files with {} gets both limit and offset empty.
  if (!v) {
    if (optional) {
      switch (a.kind) {
        case ArgKind::OptText: return CommandCall::ArgValue(std::optional<std::string>());
        case ArgKind::OptI64: return CommandCall::ArgValue(std::optional<int64_t>());
        // Only OptU64 reaches this default, since `optional` admitted just the three optional
        // kinds.
        default: return CommandCall::ArgValue(std::optional<uint64_t>());
      }
    }
    return err("command " + name + " missing required key " + key);
  }
  auto inner = [](json::JsonError e) { return std::move(e.message); };
  switch (a.kind) {
    case ArgKind::Text: {
      auto r = json::Decoder<std::string>::decode(d, *v);
      if (!r.ok()) return err(inner(std::move(r).error()));
      return CommandCall::ArgValue(std::move(r).value());
    }
    case ArgKind::Flag: {
      auto r = json::Decoder<bool>::decode(d, *v);
      if (!r.ok()) return err(inner(std::move(r).error()));
      return CommandCall::ArgValue(r.value());
    }
    case ArgKind::OptText: {
      // For the optional kinds, an explicit null counts the same as a missing key.
      if (v->is_null()) return CommandCall::ArgValue(std::optional<std::string>());
      auto r = json::Decoder<std::string>::decode(d, *v);
      if (!r.ok()) return err(inner(std::move(r).error()));
      return CommandCall::ArgValue(std::optional<std::string>(std::move(r).value()));
    }
    case ArgKind::OptI64: {
      if (v->is_null()) return CommandCall::ArgValue(std::optional<int64_t>());
      auto r = json::Decoder<int64_t>::decode(d, *v);
      if (!r.ok()) return err(inner(std::move(r).error()));
      return CommandCall::ArgValue(std::optional<int64_t>(r.value()));
    }
    case ArgKind::OptU64: {
      if (v->is_null()) return CommandCall::ArgValue(std::optional<uint64_t>());
      auto r = json::Decoder<uint64_t>::decode(d, *v);
      if (!r.ok()) return err(inner(std::move(r).error()));
      return CommandCall::ArgValue(std::optional<uint64_t>(r.value()));
    }
    case ArgKind::TextList: {
      auto r = json::Decoder<std::vector<std::string>>::decode(d, *v);
      if (!r.ok()) return err(inner(std::move(r).error()));
      return CommandCall::ArgValue(std::move(r).value());
    }
    // Record keeps a pointer into the document that execute holds while it runs the body.
    case ArgKind::Record: return CommandCall::ArgValue(v);
    case ArgKind::State:
    case ArgKind::App: break;
  }
  // Reached only for State and App, which execute handles before it calls here.
  return err(std::string("unsupported argument kind"));
}

// Takes the arguments in table order, runs the body and answers once. Never throws: a failure
// inside a body is answered as a failure, and a lock it held stays poisoned.
void execute(const CommandSpec& spec, const CommandBody& body, const AppHandle& app, const shell::InvokeArgs& args,
             const Responder& responder) {
  try {
    std::optional<Result<json::Document, json::JsonError>> doc;
    // The document is parsed once per call and shared by all arguments; bytes calls get none.
    if (!args.bytes) doc.emplace(json::parse(args.json_text));
    // The body sees the document only when parsing succeeded.
    CommandCall call(spec.name, app, nullptr, doc && doc->ok() ? &doc->value() : nullptr, responder);
    for (const ArgSpec& a : spec.args) {
      if (a.kind == ArgKind::App) continue;
      // A state that was never managed rejects the call with state_for's text, before any later
      // argument or the body runs.
      if (a.kind == ArgKind::State) {
        auto s = app.state_for(spec.name);
        if (!s.ok()) {
          responder.reject(s.error());
          return;
        }
        call.set_state(s.value());
        continue;
      }
      auto v = take_json_arg(spec, a, args, doc ? &*doc : nullptr);
      if (!v.ok()) {
        // The first bad argument rejects the whole call, and the arguments after it are not
        // decoded.
        responder.reject(invalid_args_text(a.key, spec.name, v.error()));
        return;
      }
      call.set_arg(a.key, std::move(v).value());
    }
    CommandResult result = body(call);
    // A call marked deferred is not answered here, which leaves the responder to whoever deferred
    // it.
    if (!call.deferred()) responder.finish(result);
  } catch (const std::exception& e) {
    // A throw from a body is both logged and sent back as a rejection, so the caller still gets
    // exactly one answer.
    shell::log_error("command " + std::string(spec.name) + " failed: " + e.what());
    responder.reject("command " + std::string(spec.name) + " failed: " + e.what());
  } catch (...) {
    shell::log_error("command " + std::string(spec.name) + " failed");
    responder.reject("command " + std::string(spec.name) + " failed");
  }
}

}  // namespace

const std::vector<CommandSpec>& command_table() { return table(); }

const CommandSpec* find_command(std::string_view name) {
  // A linear scan of the table with an exact byte comparison; the first match wins.
  for (const CommandSpec& c : table())
    if (name == c.name) return &c;
  return nullptr;
}

bool command_has_body(std::string_view name) { return find_body(name) != nullptr; }

const CommandBody* Dispatcher::body_for(std::string_view name) const {
  // A dispatcher with its own bodies never consults the global registry, so a name registered only
  // globally is unknown to it.
  if (!use_own_) return find_body(name);
  auto it = own_bodies_.find(name);
  return it == own_bodies_.end() ? nullptr : &it->second;
}

bool Dispatcher::handle(shell::InvokeRequest& request) {
  // Byte-for-byte match: no case folding, no trimming.
  const CommandSpec* spec = find_command(request.command);
  if (!spec) return false;
  const CommandBody* body = body_for(spec->name);
  if (!body) return false;  // served once its body is part of the build
  // Built before the branch so that both paths answer through the same responder.
  Responder responder(request.command, std::move(request.reply));
  if (spec->run == RunKind::Sync) {
    execute(*spec, *body, app_, request.args, responder);
    return true;
  }
  // The task owns the call from here; the handler returns at once.
  app_.runtime().spawn([spec, body = *body, app = app_, args = std::move(request.args), responder]() {
    // The body, handle and arguments are copied or moved into the task, so it does not depend on
    // the request. spec points into the static table.
    execute(*spec, body, app, args, responder);
  });
  // True means the request was taken; the answer comes from the task.
  return true;
}

// Unknown names and duplicates are recorded rather than thrown, and the first body for a name
// stays in place.
void register_command_body(const char* name, CommandBody body) {
  BodyRegistry& r = registry();
  std::lock_guard<std::mutex> l(r.m);
  if (!find_command(name)) {
    r.problems.push_back(std::string("no command named ") + name);
    return;
  }
  if (!r.bodies.emplace(name, std::move(body)).second) r.problems.push_back(std::string("two bodies for ") + name);
}

std::vector<std::string> registration_problems() {
  BodyRegistry& r = registry();
  std::lock_guard<std::mutex> l(r.m);
  // Returns a copy, so callers read it without holding the lock.
  return r.problems;
}

}  // namespace norvane::app
