/*
 * Implements what a command body works with. Responder shares one reply channel among its copies
 * and rejects the call if the last copy goes away unanswered. CommandCall hands typed arguments
 * back by key. The dispatcher fills a call through set_state and set_arg, then the body reads with
 * the typed getters. A getter throws std::logic_error when the key is absent or holds another
 * kind.
 */
#include "norvane/commands/command_call.hpp"

#include <atomic>
#include <stdexcept>

#include "norvane/shell/logging.hpp"

namespace norvane::commands {

// For key "path", command "set_sync_root" and inner "x", the result is "invalid args `path` for
// command `set_sync_root`: x".
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view inner) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += inner;
  return out;
}

struct Responder::State {
  State(std::string c, shell::ReplyChannel r) : command(std::move(c)), reply(std::move(r)) {}
  // Runs when the last Responder copy releases the shared state. The error is logged only when
  // this rejection is accepted by the channel.
  ~State() {
    // Every copy is gone and nobody answered: the page must still get its one answer.
    if (!reply.answered() && reply.reject("command " + command + " ended without an answer"))
      shell::log_error("command " + command + " ended without an answer");
  }
  std::string command;
  shell::ReplyChannel reply;
};

Responder::Responder(std::string command, shell::ReplyChannel reply)
    : state_(std::make_shared<State>(std::move(command), std::move(reply))) {}

bool Responder::finish(const CommandResult& result) const {
  // Each path ends in one resolve or one reject on the shared channel. The bool is what that
  // channel returns.
  if (!result.ok()) return state_->reply.reject(bounded_failure_text(result.error()));
  auto text = json::dump_compact(result.value());
  // The value cannot be written, so the writer's own description becomes the rejection text.
  if (!text.ok()) return state_->reply.reject(text.error().text());
  return state_->reply.resolve(std::move(text).value());
}

bool Responder::answered() const { return state_->reply.answered(); }

CommandCall::CommandCall(std::string name, AppHandle app, AppState* state, const json::Document* doc,
                         Responder responder)
    : name_(std::move(name)), app_(std::move(app)), state_(state), doc_(doc), responder_(std::move(responder)) {}

AppState& CommandCall::state() const {
  // state_ stays null unless the dispatcher set it for a State argument in the command's row.
  if (!state_) throw std::logic_error("command " + name_ + " takes no state argument");
  return *state_;
}

const CommandCall::ArgValue& CommandCall::arg(std::string_view key) const {
  auto it = args_.find(key);
  if (it == args_.end()) throw std::logic_error("command " + name_ + " has no argument " + std::string(key));
  return it->second;
}

namespace {
// Returns the argument only when the variant holds exactly T. For example, opt_text on a Text
// argument throws, even though both hold strings.
template <typename T>
const T& get_kind(const CommandCall::ArgValue& v, const std::string& name, std::string_view key) {
  if (const T* p = std::get_if<T>(&v)) return *p;
  throw std::logic_error("command " + name + " argument " + std::string(key) + " read as another kind");
}
}  // namespace

const std::string& CommandCall::text(std::string_view key) const { return get_kind<std::string>(arg(key), name_, key); }
bool CommandCall::flag(std::string_view key) const { return get_kind<bool>(arg(key), name_, key); }
const std::optional<std::string>& CommandCall::opt_text(std::string_view key) const {
  return get_kind<std::optional<std::string>>(arg(key), name_, key);
}
std::optional<int64_t> CommandCall::opt_i64(std::string_view key) const {
  return get_kind<std::optional<int64_t>>(arg(key), name_, key);
}
std::optional<uint64_t> CommandCall::opt_u64(std::string_view key) const {
  return get_kind<std::optional<uint64_t>>(arg(key), name_, key);
}
const std::vector<std::string>& CommandCall::text_list(std::string_view key) const {
  return get_kind<std::vector<std::string>>(arg(key), name_, key);
}
const json::Value& CommandCall::record_value(std::string_view key) const {
  // The stored pointer refers into the parsed document, so it is valid only while that document
  // lives.
  return *get_kind<const json::Value*>(arg(key), name_, key);
}

// The value is unused. Only the decoder's message is kept, so the failure names no position.
std::string CommandCall::place(json::JsonError e, const json::Value&) const {
  // Arguments are described without a place: the page sent a value, not a text.
  return std::move(e.message);
}

// Returns a copy that shares the reply, so the answer can be given after the body returns. From
// then on the dispatcher skips finish.
Responder CommandCall::defer() {
  deferred_ = true;
  return responder_;
}

}  // namespace norvane::commands
