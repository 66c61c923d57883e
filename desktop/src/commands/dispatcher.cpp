/*
 * Routes page invocations to command bodies. handle finds the row by exact name, wraps the reply
 * in a Responder, refuses oversized calls, and runs execute either inline or as a runtime task
 * according to the row's RunKind. execute parses the JSON once and takes the row's arguments in
 * order, getting the state from the application and every other argument through take_json_arg. It
 * rejects on the first failure; otherwise it runs the body and answers with its result, unless the
 * body deferred.
 */
#include "norvane/commands/dispatcher.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include "norvane/shell/logging.hpp"

namespace norvane::commands {

namespace {

// Takes one JSON argument out of the call. Returns the inner failure text on a mismatch.
Result<CommandCall::ArgValue, std::string> take_json_arg(const CommandSpec& spec, const ArgSpec& a,
                                                         const shell::InvokeArgs& args,
                                                         const Result<json::Document, json::JsonError>* doc) {
  const std::string name = spec.name;
  const std::string key = a.key;
  // A bytes payload has no JSON to search, so every JSON argument fails on it.
  if (args.bytes)
    return err("command " + name + " expected a value for key " + key + " but the IPC call used a bytes payload");
  // doc is null only for bytes payloads, which returned above. A parse failure therefore surfaces
  // on the first JSON argument, and a row with only State and App arguments runs even when the
  // text does not parse.
  if (!doc->ok()) return err(doc->error().message);
  const json::Document& d = doc->value();
  const json::Value& root = d.root();
  const json::Value* v = nullptr;
  // Only an object root is searched. An array or scalar root behaves as if every key were missing.
  if (root.is_object()) {
    auto it = root.find(key);
    if (it != root.end()) v = &*it;
  }
  const bool optional = a.kind == ArgKind::OptText || a.kind == ArgKind::OptI64 || a.kind == ArgKind::OptU64;
  if (!v) {
    if (optional) {
      switch (a.kind) {
        case ArgKind::OptText: return CommandCall::ArgValue(std::optional<std::string>());
        case ArgKind::OptI64: return CommandCall::ArgValue(std::optional<int64_t>());
        // The default branch stands for OptU64, the only optional kind left.
        default: return CommandCall::ArgValue(std::optional<uint64_t>());
      }
    }
    // A required kind with no key present fails here, before any decoding.
    return err("command " + name + " missing required key " + key);
  }
  // Keeps only the decoder's message. execute later frames it with the key and command name.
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
      // A null counts as absent, so {"id": null} and {} both give an empty id.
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
    // No decoding here: the body's reader does it later against the same document.
    case ArgKind::Record: return CommandCall::ArgValue(v);
    case ArgKind::State:
    case ArgKind::App: break;
  }
  // Reached only for State and App, which execute handles itself and never passes here.
  return err(std::string("unsupported argument kind"));
}

// Takes the arguments in table order, runs the body and answers once. Never throws: a failure
// inside a body is answered as a failure, and a lock it held stays poisoned.
void execute(const CommandSpec& spec, const app::AppHandle& app, const shell::InvokeArgs& args,
             const Responder& responder) {
  try {
    std::optional<Result<json::Document, json::JsonError>> doc;
    if (!args.bytes) doc.emplace(json::parse(args.json_text));
    // The call gets no document when parsing failed. The kept Result still carries that failure
    // for take_json_arg.
    CommandCall call(spec.name, app, nullptr, doc && doc->ok() ? &doc->value() : nullptr, responder);
    for (const ArgSpec& a : spec.args) {
      if (a.kind == ArgKind::App) continue;
      if (a.kind == ArgKind::State) {
        // The state is fetched by command name. If that fails, its text is the answer and the body
        // never runs.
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
        // For example, a missing "path" for set_sync_root answers "invalid args `path` for command
        // `set_sync_root`: command set_sync_root missing required key path".
        responder.reject(invalid_args_text(a.key, spec.name, v.error()));
        return;
      }
      call.set_arg(a.key, std::move(v).value());
    }
    CommandResult result = spec.body(call);
    // A deferred body answers through its own Responder copy, and the result it returned is
    // dropped.
    if (!call.deferred()) responder.finish(result);
  } catch (const std::exception& e) {
    shell::log_error("command " + std::string(spec.name) + " failed: " + e.what());
    responder.reject("command " + std::string(spec.name) + " failed: " + e.what());
  } catch (...) {
    shell::log_error("command " + std::string(spec.name) + " failed");
    responder.reject("command " + std::string(spec.name) + " failed");
  }
}

}  // namespace

// Linear scan with exact comparison, returning the first matching row or null.
const CommandSpec* find_command(const CommandTable& table, std::string_view name) {
  for (const CommandSpec& c : table)
    if (name == c.name) return &c;
  return nullptr;
}

Dispatcher::Dispatcher(app::AppHandle app, CommandTable table) : app_(std::move(app)), table_(std::move(table)) {
  // Checked once here, so execute can call spec.body without testing it.
  for (const CommandSpec& c : table_)
    if (!c.body) throw std::invalid_argument(std::string("command without a body: ") + c.name);
}

bool Dispatcher::handle(shell::InvokeRequest& request) const {
  // Byte-for-byte match: no case folding, no trimming.
  const CommandSpec* spec = find_command(table_, request.command);
  // No matching row returns false and leaves the request's reply untouched.
  if (!spec) return false;
  // From here every path answers through the Responder. If none does, its last copy's destruction
  // rejects the call.
  Responder responder(request.command, std::move(request.reply));
  // Refused before anything reads it: parsing a call of many megabytes would hold the thread.
  const size_t size = request.args.bytes ? request.args.raw.size() : request.args.json_text.size();
  // The size is the raw byte length for a bytes payload and the JSON text length otherwise.
  if (size > shell::kMaxCallBytes) {
    responder.reject(shell::call_too_large_text());
    return true;
  }
  if (spec->run == RunKind::Sync) {
    // Runs on the calling thread, which is held until the body returns or defers.
    execute(*spec, app_, request.args, responder);
    return true;
  }
  // The task owns the call from here; the handler returns at once. The row is copied into the
  // task, which may outlive this dispatcher.
  app_.runtime().spawn(
      [spec = *spec, app = app_, args = std::move(request.args), responder]() { execute(spec, app, args, responder); });
  // true means the command was recognised, even if its task has not run yet or will fail.
  return true;
}

shell::InvokeHandler invoke_handler(Dispatcher dispatcher) {
  // The Dispatcher is shared and const, so every copy of the returned handler uses the same table
  // and application.
  auto shared = std::make_shared<const Dispatcher>(std::move(dispatcher));
  return [shared](shell::InvokeRequest& request) { return shared->handle(request); };
}

}  // namespace norvane::commands
