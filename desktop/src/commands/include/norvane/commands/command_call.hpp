#pragma once
// What a command body receives: the application, the shared state and its arguments, already
// taken out of the call in the order of the command table; and, for a body whose platform call
// answers later, a deferred responder.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "norvane/app/app.hpp"
#include "norvane/app/state.hpp"
#include "norvane/core/json.hpp"
#include "norvane/core/result.hpp"
#include "norvane/shell/invoke.hpp"

namespace norvane::commands {

using app::AppHandle;
using app::AppState;

// A body's answer: a JSON value (null for a command that answers nothing) or a failure text.
using CommandResult = Result<json::Value, std::string>;

// "invalid args `{key}` for command `{command}`: {inner}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view inner);

// Failure texts are bounded as the shell bounds its own (norvane/shell/invoke.hpp).
using shell::bounded_failure_text;
using shell::kMaxFailureChars;

// The one answer of a call, usable from any thread. Copies share the one answer. If every copy
// is dropped without an answer, the call is answered with a failure so the page never waits
// for ever.
class Responder {
 public:
  Responder(std::string command, shell::ReplyChannel reply);
  // Writes the value as compact JSON; a value that cannot be written (invalid UTF-8) answers
  // the writer's description as a failure. A failure text is bounded (bounded_failure_text).
  bool finish(const CommandResult& result) const;
  bool resolve(const json::Value& value) const { return finish(CommandResult(value)); }
  bool reject(std::string text) const { return finish(CommandResult(err(std::move(text)))); }
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class CommandCall {
 public:
  using ArgValue = std::variant<std::string, bool, std::optional<std::string>, std::optional<int64_t>,
                                std::optional<uint64_t>, std::vector<std::string>, const json::Value*>;

  CommandCall(std::string name, AppHandle app, AppState* state, const json::Document* doc, Responder responder);

  const std::string& name() const { return name_; }
  const AppHandle& app() const { return app_; }
  // The shared state; only for commands whose table row takes it.
  AppState& state() const;

  // Arguments by their JSON key, as the table declares them (asking for a key or kind the
  // table does not give the command is a programming error and fails the call).
  const std::string& text(std::string_view key) const;
  bool flag(std::string_view key) const;
  const std::optional<std::string>& opt_text(std::string_view key) const;
  std::optional<int64_t> opt_i64(std::string_view key) const;
  std::optional<uint64_t> opt_u64(std::string_view key) const;
  const std::vector<std::string>& text_list(std::string_view key) const;

  // A record argument, read by the record's own reader. The dispatcher has already checked that
  // the key is present; a reader failure comes back framed as the argument failure text.
  // Bodies read their record before doing anything else, so a malformed record changes nothing.
  template <typename T>
  Result<T, std::string> record(std::string_view key) const {
    return record_with<T>(key,
                          [](const json::Document& d, const json::Value& v) { return json::Decoder<T>::decode(d, v); });
  }
  template <typename T, typename Reader>
  Result<T, std::string> record_with(std::string_view key, Reader&& reader) const {
    const json::Value& v = record_value(key);
    Result<T, json::JsonError> r = reader(*doc_, v);
    if (!r.ok()) return err(invalid_args_text(key, name_, place(std::move(r).error(), v)));
    return std::move(r).value();
  }
  const json::Value& record_value(std::string_view key) const;
  const json::Document& document() const { return *doc_; }

  // Takes over the answer: the dispatcher will not answer this call itself; the body (or a
  // callback it hands the responder to) answers once, from any thread.
  Responder defer();
  bool deferred() const { return deferred_; }
  const Responder& responder() const { return responder_; }

  // Used by the dispatcher while it takes the arguments.
  void set_state(AppState* state) { state_ = state; }
  void set_arg(std::string key, ArgValue v) { args_.insert_or_assign(std::move(key), std::move(v)); }

 private:
  const ArgValue& arg(std::string_view key) const;
  std::string place(json::JsonError e, const json::Value& at) const;

  std::string name_;
  AppHandle app_;
  AppState* state_;
  const json::Document* doc_;
  Responder responder_;
  bool deferred_ = false;
  std::map<std::string, ArgValue, std::less<>> args_;
};

}  // namespace norvane::commands
