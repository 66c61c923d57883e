#pragma once
// Page -> native command calls, as the shell hands them to the program.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace norvane::shell {

// The one-shot answer channel of one call. The first answer wins; later ones are dropped and
// reported by the return value. Answering is allowed from any thread: the backend's sink is
// responsible for carrying the answer to the page on its own thread.
class ReplyChannel {
 public:
  // ok: `payload` is a JSON text; failure: `payload` is the failure text (the page's promise is
  // rejected with that string).
  using Sink = std::function<void(bool ok, std::string payload)>;

  ReplyChannel() = default;
  explicit ReplyChannel(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  bool resolve(std::string json_text) { return answer(true, std::move(json_text)); }
  bool reject(std::string failure_text) { return answer(false, std::move(failure_text)); }

  bool valid() const { return state_ != nullptr; }
  bool answered() const { return state_ && state_->used.load(); }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    Sink sink;
    std::atomic<bool> used{false};
  };
  bool answer(bool ok, std::string payload) {
    if (!state_ || state_->used.exchange(true)) return false;
    if (state_->sink) state_->sink(ok, std::move(payload));
    return true;
  }
  std::shared_ptr<State> state_;
};

// The arguments of a call: a JSON text (the page always sends an object) or a raw byte body.
struct InvokeArgs {
  bool bytes = false;
  std::string json_text = "{}";  // when !bytes
  std::string raw;               // when bytes

  static InvokeArgs json(std::string text) { return {false, std::move(text), {}}; }
  static InvokeArgs byte_body(std::string body) { return {true, {}, std::move(body)}; }
};

struct InvokeRequest {
  std::string window_label;  // the calling window; the dispatcher does not look at it
  std::string command;
  InvokeArgs args;
  ReplyChannel reply;
};

// Returns true when the command name is one of the program's; the handler then owns the answer
// (it has answered, or a task will). On false the shell rejects the call with
// `command_not_found_text(name)` and nothing else happens.
using InvokeHandler = std::function<bool(InvokeRequest&)>;

// A failure text goes back to the page with at most this many characters: texts that quote what
// the page sent (a command name, an unknown path, a value of the wrong type) must not send a huge
// argument back whole.
inline constexpr size_t kMaxFailureChars = 512;
// `text` cut to kMaxFailureChars characters, the last of them "…" when it was cut.
std::string bounded_failure_text(std::string text);

// "Command {name} not found", bounded (bounded_failure_text).
std::string command_not_found_text(const std::string& name);

// The largest call a page may make, in bytes of its JSON text. The program's largest calls hold a
// few kilobytes (preferences, a list of space ids, a notification); a call of many megabytes
// would hold the main thread for as long as it takes to parse it, so a larger one is refused
// whole, before it is parsed, with `call_too_large_text()`.
inline constexpr size_t kMaxCallBytes = size_t{4} * 1024 * 1024;
inline std::string call_too_large_text() { return "Appel refusé : il dépasse la taille maximale de 4 Mio."; }

}  // namespace norvane::shell
