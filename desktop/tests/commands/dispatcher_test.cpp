// The command dispatcher: name matching, argument decoding and its failure texts, one answer per
// call, the hand-over of asynchronous commands, deferred answers.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "norvane/commands/command_table.hpp"
#include "norvane/commands/dispatcher.hpp"
#include "norvane/commands/local_files.hpp"
#include "norvane/commands/notification_commands.hpp"
#include "support/app_fixture.hpp"

namespace norvane::commands {
namespace {

using app::testing::AppFixture;

// What came back through one call's reply channel.
struct Answers {
  // Guards every field below, because a reply may come from a task thread while the test thread
  // waits in wait().
  std::mutex m;
  std::condition_variable cv;
  // Replies are counted rather than flagged, so a test can assert exactly one answer per call.
  int count = 0;
  bool ok = false;
  std::string payload;
  std::thread::id thread;

  // The callback records each reply under the lock and wakes waiters. It captures this, so the
  // Answers must outlive any reply sent through the channel.
  shell::ReplyChannel channel() {
    return shell::ReplyChannel([this](bool o, std::string p) {
      std::lock_guard<std::mutex> l(m);
      ++count;
      ok = o;
      payload = std::move(p);
      cv.notify_all();
    });
  }
  // Returns false when no reply has come within the timeout (ten seconds by default), so a missing
  // answer fails a test instead of hanging it.
  bool wait(std::chrono::milliseconds t = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, t, [&] { return count > 0; });
  }
};

// Every request from this helper targets the "main" window, carries JSON arguments and replies
// into `a`.
shell::InvokeRequest request(const std::string& name, std::string args, Answers& a) {
  shell::InvokeRequest r;
  r.window_label = "main";
  r.command = name;
  r.args = shell::InvokeArgs::json(std::move(args));
  r.reply = a.channel();
  return r;
}

// A body that answers what the dispatcher decoded, so the table itself is under test.
CommandResult echo(CommandCall& call) {
  // find_command is non-null here only because echo is installed solely on rows copied from the
  // program's table. echo then reads each argument in the row's order through the matching
  // accessor and writes the decoded value under the argument's key.
  const CommandSpec* spec = find_command(command_table(), call.name());
  json::Value out = json::Value::object();
  for (const ArgSpec& a : spec->args) {
    switch (a.kind) {
      // The state is only touched, never copied out. Touching it is what turns an absent state
      // into the call's failure, as TheStateIsTakenFirstAndItsAbsenceNamesTheCommand shows.
      case ArgKind::State:
        (void)call.state();
        out["state"] = true;
        break;
      case ArgKind::App: out["app"] = true; break;
      case ArgKind::Text: out[a.key] = call.text(a.key); break;
      case ArgKind::Flag: out[a.key] = call.flag(a.key); break;
      case ArgKind::OptText: {
        auto v = call.opt_text(a.key);
        // Both an absent key and an explicit null come out as JSON null. This is why "{}" and
        // {"id":null} give the same answer in the decode table.
        out[a.key] = v ? json::Value(*v) : json::Value(nullptr);
        break;
      }
      case ArgKind::OptI64: {
        auto v = call.opt_i64(a.key);
        out[a.key] = v ? json::Value(*v) : json::Value(nullptr);
        break;
      }
      case ArgKind::OptU64: {
        auto v = call.opt_u64(a.key);
        out[a.key] = v ? json::Value(*v) : json::Value(nullptr);
        break;
      }
      case ArgKind::TextList: out[a.key] = call.text_list(a.key); break;
      // A record's reader reports its own failure, and echo returns that failure as err. The
      // dispatcher then frames it with the key, just like the failures it decodes itself.
      case ArgKind::Record: {
        auto r = call.record<json::Value>(a.key);
        if (!r.ok()) return err(r.error());
        out[a.key] = r.value();
        break;
      }
    }
  }
  // Keys appear in the row's argument order. That is why the expected texts put "state" before
  // "localPath", and "app" before "state" for notify.
  return out;
}

// The program's table with every body replaced by `echo`, so the table itself is under test.
CommandTable echo_everything() {
  CommandTable table = command_table();
  // Only the bodies change, so names, argument lists and run kinds stay the program's own.
  for (CommandSpec& c : table) c.body = &echo;
  return table;
}

// The program's rows of the named commands, with the given bodies.
CommandTable with_bodies(std::initializer_list<std::pair<const char*, CommandBody>> bodies) {
  // The resulting table holds only the named rows, so any other name is unknown to this
  // dispatcher. A name absent from the program's table records a test failure and is skipped,
  // rather than being dereferenced.
  CommandTable table;
  for (const auto& [name, body] : bodies) {
    const CommandSpec* spec = find_command(command_table(), name);
    EXPECT_NE(spec, nullptr) << name;
    if (!spec) continue;
    table.push_back(*spec);
    table.back().body = body;
  }
  return table;
}

// Serves one call and waits for its answer.
Answers* serve(Dispatcher& d, const std::string& name, const std::string& args, Answers& a) {
  auto r = request(name, args, a);
  // Both the hand-over and the wait are checked. Returning &a lets a caller read the payload in
  // one expression.
  EXPECT_TRUE(d.handle(r)) << name;
  EXPECT_TRUE(a.wait()) << name;
  return &a;
}

// Names are compared exactly. Case, leading or trailing whitespace, a prefix, a trailing newline
// and the empty name all fall through. No reply is sent, because answering unknown names is the
// shell's job.
TEST(DispatcherNames, MatchByteForByte) {
  AppFixture f;
  Dispatcher d(f.app, echo_everything());
  for (const char* name : {"Pin_file", "pin_file ", " pin_file", "PIN_FILE", "", "pin", "pin_file\n", "unknown_cmd"}) {
    Answers a;
    auto r = request(name, "{}", a);
    EXPECT_FALSE(d.handle(r)) << '"' << name << '"';
    EXPECT_EQ(a.count, 0) << "an unknown name is left to the shell to reject";
    EXPECT_FALSE(r.reply.answered());
  }
  // The two spaces come from "Command " followed by a name that itself ends in a space.
  EXPECT_EQ(shell::command_not_found_text("Pin_file "), "Command Pin_file  not found");
  // A name of any length comes back cut, as every failure text.
  const std::string long_name(size_t{1} << 20, 'n');
  // The cut text is "Command " (8 characters), then kMaxFailureChars - 9 n's, then one ellipsis.
  // Counting the ellipsis as one character, the result is exactly kMaxFailureChars long.
  EXPECT_EQ(shell::command_not_found_text(long_name), "Command " + std::string(kMaxFailureChars - 9, 'n') + "…");
  // The call goes through the fixture's whole shell path, where the unknown name is answered with
  // the same cut text.
  auto out = f.call(long_name);
  ASSERT_TRUE(out.answered);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.payload, shell::command_not_found_text(long_name));
}

TEST(DispatcherNames, ANameWithoutARowIsNotHandledAndARowNeedsABody) {
  AppFixture f;
  // A row with a null body is refused when the dispatcher is built, rather than failing when it is
  // called.
  EXPECT_THROW(Dispatcher(f.app, with_bodies({{"logout", nullptr}})), std::invalid_argument);
  Dispatcher d(f.app, with_bodies({{"logout", &echo}}));
  Answers a;
  auto r = request("pin_file", R"({"localPath":"a"})", a);
  // pin_file exists in the program's table but not in this dispatcher's, so handle declines it.
  EXPECT_FALSE(d.handle(r));
  Answers b;
  // logout's only argument is the state, so echo answers just {"state":true}.
  EXPECT_EQ(serve(d, "logout", "{}", b)->payload, R"({"state":true})");
}

struct DecodeCase {
  const char* command;
  const char* args;
  bool ok;
  const char* answer;  // the JSON text, or the failure text
};

TEST(DispatcherArgs, DecodeTable) {
  // A few things these cases pin down. Keys are matched case-sensitively. A body that is not an
  // object makes every key count as missing. Integers refuse floating values even when whole, and
  // 1e3 is quoted as 1000.0. 2^63 overflows i64 while -2^63 fits. Decoding stops at the first
  // failing argument.
  const DecodeCase cases[] = {
      // required text
      {"pin_file", "{}", false,
       "invalid args `localPath` for command `pin_file`: command pin_file missing required key localPath"},
      {"pin_file", R"({"localPath":5})", false,
       "invalid args `localPath` for command `pin_file`: invalid type: integer `5`, expected a string"},
      {"pin_file", R"({"localPath":null})", false,
       "invalid args `localPath` for command `pin_file`: invalid type: null, expected a string"},
      {"pin_file", R"({"localpath":"a.txt"})", false,
       "invalid args `localPath` for command `pin_file`: command pin_file missing required key localPath"},
      {"pin_file", R"({"localPath":"a/é.txt","other":[1,{}]})", true, R"({"state":true,"localPath":"a/é.txt"})"},
      {"pin_file", "[\"a\"]", false,
       "invalid args `localPath` for command `pin_file`: command pin_file missing required key localPath"},
      {"pin_file", "\"a\"", false,
       "invalid args `localPath` for command `pin_file`: command pin_file missing required key localPath"},
      // flags
      {"set_sync_paused", R"({"paused":"yes"})", false,
       "invalid args `paused` for command `set_sync_paused`: invalid type: string \"yes\", expected a boolean"},
      {"set_sync_paused", R"({"paused":true})", true, R"({"state":true,"paused":true})"},
      // optional text
      {"mark_notifications_read", "{}", true, R"({"state":true,"id":null})"},
      {"mark_notifications_read", R"({"id":null})", true, R"({"state":true,"id":null})"},
      {"mark_notifications_read", R"({"id":3})", false,
       "invalid args `id` for command `mark_notifications_read`: invalid type: integer `3`, expected a string"},
      // optional unsigned
      {"get_sync_logs", "{}", true, R"({"state":true,"limit":null})"},
      {"get_sync_logs", R"({"limit":null})", true, R"({"state":true,"limit":null})"},
      {"get_sync_logs", R"({"limit":5000})", true, R"({"state":true,"limit":5000})"},
      {"get_sync_logs", R"({"limit":-1})", false,
       "invalid args `limit` for command `get_sync_logs`: invalid value: integer `-1`, expected u64"},
      {"get_sync_logs", R"({"limit":1.5})", false,
       "invalid args `limit` for command `get_sync_logs`: invalid type: floating point `1.5`, expected u64"},
      {"get_sync_logs", R"({"limit":2.0})", false,
       "invalid args `limit` for command `get_sync_logs`: invalid type: floating point `2.0`, expected u64"},
      {"get_sync_logs", "[]", true, R"({"state":true,"limit":null})"},
      // optional signed
      {"list_local_files", R"({"limit":0,"offset":-5})", true, R"({"state":true,"limit":0,"offset":-5})"},
      {"list_local_files", R"({"limit":9223372036854775808})", false,
       "invalid args `limit` for command `list_local_files`: invalid value: integer `9223372036854775808`, expected "
       "i64"},
      {"list_local_files", R"({"limit":-9223372036854775808})", true,
       R"({"state":true,"limit":-9223372036854775808,"offset":null})"},
      {"list_local_files", R"({"limit":1e3})", false,
       "invalid args `limit` for command `list_local_files`: invalid type: floating point `1000.0`, expected i64"},
      // a failing later argument is only reached after the earlier ones decode
      {"list_local_files", R"({"limit":"x","offset":"y"})", false,
       "invalid args `limit` for command `list_local_files`: invalid type: string \"x\", expected i64"},
      {"login_real", R"({"password":1})", false,
       "invalid args `email` for command `login_real`: command login_real missing required key email"},
      {"login_real", R"({"email":"e","password":1})", false,
       "invalid args `password` for command `login_real`: invalid type: integer `1`, expected a string"},
      // list of texts
      {"select_spaces", R"({"spaceIds":"a"})", false,
       "invalid args `spaceIds` for command `select_spaces`: invalid type: string \"a\", expected a sequence"},
      {"select_spaces", R"({"spaceIds":["a",1]})", false,
       "invalid args `spaceIds` for command `select_spaces`: invalid type: integer `1`, expected a string"},
      {"select_spaces", R"({"spaceIds":[]})", true, R"({"state":true,"spaceIds":[]})"},
      // records are read by their own reader, framed the same way
      {"notify", R"({"request":{"module":"drive","title":"t","x":1}})", true,
       R"({"app":true,"state":true,"request":{"module":"drive","title":"t","x":1}})"},
      {"notify", "{}", false,
       "invalid args `request` for command `notify`: command notify missing required key request"},
      // unknown keys are ignored
      {"logout", R"({"extra":1,"more":[true]})", true, R"({"state":true})"},
      {"run_pull_sync", "5", true, R"({"app":true})"},
  };
  AppFixture f;
  Dispatcher d(f.app, echo_everything());
  for (const DecodeCase& c : cases) {
    Answers a;
    serve(d, c.command, c.args, a);
    // Each call, failing or not, is answered exactly once.
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(a.ok, c.ok) << c.command << ' ' << c.args << " -> " << a.payload;
    EXPECT_EQ(a.payload, c.answer) << c.command << ' ' << c.args;
  }
}

TEST(DispatcherArgs, ARecordReaderFailureIsFramedAndStopsTheBody) {
  AppFixture f;
  bool body_went_on = false;
  // The body reads its own record and returns the reader's failure as err, so the test sees how
  // that failure is framed and whether the body went past it.
  Dispatcher d(f.app, with_bodies({{"notify", [&](CommandCall& call) -> CommandResult {
                                      auto req = call.record<NotifyRequest>("request");
                                      if (!req.ok()) return err(req.error());
                                      // This is true only when a module of "vorta" reached the
                                      // body. With the duplicate-key request below, that would
                                      // mean the second "module" was read. The valid "mail" call
                                      // also leaves it false.
                                      body_went_on = req.value().module == "vorta";
                                      return json::Value(req.value().title);
                                    }}}));
  Answers a;
  serve(d, "notify", R"({"request":{"title":"t"}})", a);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload, "invalid args `request` for command `notify`: missing field `module`");
  EXPECT_FALSE(body_went_on);
  Answers b;
  // A null body field does not make the record fail.
  serve(d, "notify", R"({"request":{"module":"mail","title":"t","body":null}})", b);
  EXPECT_TRUE(b.ok);
  EXPECT_EQ(b.payload, R"("t")");
  // A key given twice makes the call's JSON unreadable: the first JSON argument reports it.
  Answers c;
  serve(d, "notify", R"({"request":{"module":"mail","module":"vorta","title":"t"}})", c);
  EXPECT_FALSE(c.ok);
  // rfind at position 0 is a prefix test: only the frame is pinned, not the parser's own wording.
  EXPECT_EQ(c.payload.rfind("invalid args `request` for command `notify`: ", 0), 0u) << c.payload;
  EXPECT_FALSE(body_went_on);
}

TEST(DispatcherArgs, AnUnreadableBodyOnlyFailsCommandsThatTakeJsonArguments) {
  AppFixture f;
  Dispatcher d(f.app, echo_everything());
  Answers a;
  // logout takes no JSON argument, so its body text is never parsed and the call succeeds.
  serve(d, "logout", "{not json", a);
  EXPECT_TRUE(a.ok) << a.payload;
  Answers b;
  serve(d, "get_sync_logs", "{not json", b);
  EXPECT_FALSE(b.ok);
  // limit is optional, yet an unreadable body fails it: unreadable text is not taken for an absent
  // key.
  EXPECT_EQ(b.payload.rfind("invalid args `limit` for command `get_sync_logs`: ", 0), 0u) << b.payload;
}

TEST(DispatcherArgs, ABytesPayloadFailsEveryJsonArgument) {
  AppFixture f;
  Dispatcher d(f.app, echo_everything());
  for (auto [name, answer] :
       {std::pair<const char*, const char*>{"pin_file",
                                            "invalid args `localPath` for command `pin_file`: command pin_file "
                                            "expected a value for key localPath but the IPC call used a bytes payload"},
        {"get_sync_logs",
         "invalid args `limit` for command `get_sync_logs`: command get_sync_logs expected a value for key limit but "
         "the IPC call used a bytes payload"}}) {
    Answers a;
    shell::InvokeRequest r;
    r.command = name;
    // A byte body instead of JSON: every command whose row has a JSON argument fails on its first
    // such key.
    r.args = shell::InvokeArgs::byte_body("\x01\x02");
    r.reply = a.channel();
    ASSERT_TRUE(d.handle(r));
    ASSERT_TRUE(a.wait());
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, answer);
  }
  // A command without JSON arguments does not look at the body.
  Answers a;
  shell::InvokeRequest r;
  r.command = "logout";
  r.args = shell::InvokeArgs::byte_body("x");
  r.reply = a.channel();
  ASSERT_TRUE(d.handle(r));
  // There is no wait here. Reading ok right after handle relies on a synchronous row answering
  // before handle returns.
  EXPECT_TRUE(a.ok);
}

TEST(DispatcherArgs, TheStateIsTakenFirstAndItsAbsenceNamesTheCommand) {
  // The fixture is built without managed state, so any call.state() fails.
  AppFixture f(/*with_state=*/false);
  Dispatcher d(f.app, echo_everything());
  Answers a;
  serve(d, "pin_file", "{}", a);  // the state comes before localPath in the table
  EXPECT_FALSE(a.ok);
  // The state failure is reported, not the missing localPath. This shows arguments are taken in
  // row order and the first failure ends decoding.
  EXPECT_EQ(
      a.payload,
      "state not managed for field `state` on command `pin_file`. You must call `.manage()` before using this command");
}

TEST(DispatcherLimits, AnOversizedCallIsRefusedUnreadAndFailuresQuoteAShortPrefix) {
  AppFixture f;
  // Over the bound, synchronous or not: refused whole, no body runs.
  std::atomic<int> ran{0};
  auto body = [&ran](CommandCall&) -> CommandResult {
    ++ran;
    return json::Value(nullptr);
  };
  Dispatcher d(f.app, with_bodies({{"pin_file", body}, {"login_real", body}}));
  // The path alone is kMaxCallBytes bytes long, so the JSON around it puts the call over the
  // bound.
  const std::string over = R"({"localPath":")" + std::string(shell::kMaxCallBytes, 'a') + R"("})";
  // One synchronous row and one async row: the size check comes before the task hand-over.
  for (const char* name : {"pin_file", "login_real"}) {
    Answers a;
    serve(d, name, over, a);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.payload, "Appel refusé : il dépasse la taille maximale de 4 Mio.") << name;
  }
  // Neither body ran, not even the async one, whose refusal was awaited through serve.
  EXPECT_EQ(ran.load(), 0);

  // Under it, the program's own body: an unknown path of a mebibyte comes back as its first
  // characters only, and so does a value of the wrong type.
  const std::string path(size_t{1} << 20, 'p');
  const std::string unknown(local_file_texts::kUnknownFile);
  auto out = f.call("pin_file", R"({"localPath":")" + path + R"("})");
  ASSERT_TRUE(out.answered);
  EXPECT_FALSE(out.ok);
  // The unknown-file text, the path's leading p's and the ellipsis add up to kMaxFailureChars
  // characters, so only a prefix of the path is quoted.
  EXPECT_EQ(out.payload, unknown + std::string(kMaxFailureChars - 1 - unknown.size(), 'p') + "…");
  out = f.call("set_sync_paused", R"({"paused":")" + path + R"("})");
  ASSERT_TRUE(out.answered);
  EXPECT_FALSE(out.ok);
  // The prefix ends at the opening quote of the quoted string value, and the p's fill the rest up
  // to the cut.
  const std::string framed = "invalid args `paused` for command `set_sync_paused`: invalid type: string \"";
  EXPECT_EQ(out.payload, framed + std::string(kMaxFailureChars - 1 - framed.size(), 'p') + "…");
  // A short failure is left whole, whatever its characters.
  EXPECT_EQ(bounded_failure_text("Fichier inconnu de l'index : é/ü"), "Fichier inconnu de l'index : é/ü");
}

// Each body covers a different way of ending: a success, an err, a throw, a success that cannot be
// written as JSON, a double deferred answer and a deferred answer never given. Every one must
// produce exactly one reply.
TEST(DispatcherAnswers, ExactlyOneAnswerWhateverTheBodyDoes) {
  AppFixture f;
  Dispatcher d(
      f.app,
      with_bodies({
          {"get_config", [](CommandCall&) -> CommandResult { return json::Value(nullptr); }},
          {"sync_status", [](CommandCall&) -> CommandResult { return err(std::string("Échec : raison")); }},
          {"get_preferences", [](CommandCall&) -> CommandResult { throw std::runtime_error("boom"); }},
          {"export_sync_logs", [](CommandCall&) -> CommandResult { return json::Value(std::string("bad \xff name")); }},
          {"clear_sync_logs",
           [](CommandCall& call) -> CommandResult {
             // After defer, the Responder owns the answer; only its first resolve reaches the
             // channel.
             Responder r = call.defer();
             r.resolve(json::Value(1));
             r.resolve(json::Value(2));  // a second answer is dropped
             return json::Value(3);      // and so is the return value of a deferred body
           }},
          {"clear_notifications",
           [](CommandCall& call) -> CommandResult {
             (void)call.defer();  // taken and dropped without answering
             // Once deferred, the return value is not the answer. The Responder dropped unanswered
             // yields the "ended without an answer" failure, so a reply is still sent.
             return json::Value(nullptr);
           }},
      }));
  struct Expect {
    const char* name;
    bool ok;
    std::string payload;
  };
  // err texts pass through unchanged, while a thrown exception becomes "command <name> failed:
  // <what()>".
  const Expect expected[] = {
      {"get_config", true, "null"},
      {"sync_status", false, "Échec : raison"},
      {"get_preferences", false, "command get_preferences failed: boom"},
      {"clear_sync_logs", true, "1"},
      {"clear_notifications", false, "command clear_notifications ended without an answer"},
  };
  for (const Expect& e : expected) {
    Answers a;
    serve(d, e.name, "{}", a);
    EXPECT_EQ(a.count, 1) << e.name;
    EXPECT_EQ(a.ok, e.ok) << e.name;
    EXPECT_EQ(a.payload, e.payload) << e.name;
  }
  // A success that cannot be written as JSON is answered as a failure, never a crash.
  Answers a;
  serve(d, "export_sync_logs", "{}", a);
  EXPECT_EQ(a.count, 1);
  EXPECT_FALSE(a.ok);
  // Only the mention of UTF-8 is checked, since the rest of the wording comes from the JSON
  // writer.
  EXPECT_NE(a.payload.find("UTF-8"), std::string::npos) << a.payload;
}

TEST(DispatcherAnswers, AFailingBodyPoisonsOnlyTheLockItHeld) {
  AppFixture f;
  Dispatcher d(f.app, with_bodies({
                          {"pull_progress",
                           [](CommandCall& call) -> CommandResult {
                             // lock() returns a result, and that result is a failure while the
                             // lock is poisoned.
                             auto g = call.state().pull_progress.lock();
                             if (!g.ok()) return err(g.error());
                             // The throw happens while the guard is still held. The second call
                             // below shows the lock stays poisoned after it.
                             if (g.value()->phase.empty()) throw std::runtime_error("failed while holding");
                             return to_json(g.value().value());
                           }},
                          {"push_progress",
                           [](CommandCall& call) -> CommandResult {
                             // push_progress is a separate lock, read without the guard used
                             // above, and it is unaffected by the other lock's failure.
                             auto p = call.state().push_progress.read();
                             if (!p.ok()) return err(p.error());
                             return to_json(p.value());
                           }},
                      }));
  Answers first;
  serve(d, "pull_progress", "{}", first);
  // The first call reports the exception itself; the poisoning is only seen by the next call that
  // takes the lock.
  EXPECT_EQ(first.payload, "command pull_progress failed: failed while holding");
  Answers second;
  serve(d, "pull_progress", "{}", second);
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.payload, "poisoned lock: another task failed inside");
  Answers other;
  serve(d, "push_progress", "{}", other);
  EXPECT_TRUE(other.ok) << other.payload;
}

TEST(DispatcherAsync, TheHandlerReturnsBeforeTheTaskAnswers) {
  AppFixture f;
  std::promise<void> release;
  // The future is shared so both tasks can wait on the same release.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  auto blocking = [&](CommandCall&) -> CommandResult {
    ++started;
    released.wait();
    return json::Value(nullptr);
  };
  Dispatcher d(f.app, with_bodies({{"run_pull_sync", blocking}, {"run_push_sync", blocking}}));
  Answers a, b;
  auto ra = request("run_pull_sync", "{}", a);
  auto rb = request("run_pull_sync", "{}", b);
  ASSERT_TRUE(d.handle(ra));
  // Both handle calls return while their bodies are still blocked, which is only possible if the
  // bodies run elsewhere.
  ASSERT_TRUE(d.handle(rb));  // a second call is dispatched too: the cycle start decides, not us
  // Both tasks run at once on the runtime while neither has answered.
  for (int i = 0; i < 500 && started < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(started.load(), 2);
  // Neither has answered yet, so both tasks are running at the same time and neither reply waits
  // on the other.
  EXPECT_EQ(a.count + b.count, 0);
  release.set_value();
  ASSERT_TRUE(a.wait());
  ASSERT_TRUE(b.wait());
  // After the release, the body's null return is answered as the JSON text "null".
  EXPECT_EQ(a.payload, "null");
}

TEST(DispatcherAsync, ArgumentsOfAnAsyncCommandAreRejectedByItsTask) {
  AppFixture f;
  std::thread::id body_thread;
  Dispatcher d(f.app, with_bodies({{"login_real", [&](CommandCall& call) -> CommandResult {
                                      // Records which thread ran the body, so the test can show it
                                      // was not the caller's.
                                      body_thread = std::this_thread::get_id();
                                      return json::Value(call.text("email"));
                                    }}}));
  Answers a;
  auto r = request("login_real", R"({"email":"a@b.c"})", a);
  ASSERT_TRUE(d.handle(r));  // handled at once, rejected later
  ASSERT_TRUE(a.wait());
  // The missing password is found inside the task, after handle has already returned true.
  EXPECT_EQ(a.payload,
            "invalid args `password` for command `login_real`: command login_real missing required key password");
  Answers b;
  serve(d, "login_real", R"({"email":"a@b.c","password":"secret"})", b);
  EXPECT_EQ(b.payload, R"("a@b.c")");
  // The body ran off the test thread, on the runtime that takes async rows.
  EXPECT_NE(body_thread, std::this_thread::get_id());
}

TEST(DispatcherDeferred, AnswersWhenThePlatformCallsBack) {
  AppFixture f;
  // The "main" window must exist for clear_browsing_data to be asked about it.
  ASSERT_TRUE(f.shell.windows().create({"main", shell::WindowUrl::local("index.html"), "Norvane Desktop"}).ok());
  // A body whose platform call answers later, as clearing browsing data does.
  Dispatcher d(f.app, with_bodies({{"clear_notifications", [](CommandCall& call) -> CommandResult {
                                      // The Responder is captured by copy into the platform
                                      // callback, so it outlives the body's return and answers
                                      // later.
                                      Responder r = call.defer();
                                      call.app().shell().windows().clear_browsing_data(
                                          "main", [r](shell::ShellStatus s) {
                                            if (!s.ok())
                                              r.reject("Réinitialisation impossible: " + s.error());
                                            else
                                              r.resolve(json::Value(nullptr));
                                          });
                                      // This return is ignored because the body deferred; the
                                      // answer comes from the callback.
                                      return json::Value(nullptr);
                                    }}}));
  Answers a;
  auto r = request("clear_notifications", "{}", a);
  ASSERT_TRUE(d.handle(r));
  EXPECT_EQ(a.count, 0);  // the platform has not answered yet
  // drain runs the queued platform callbacks; one runs, and the answer arrives during it.
  EXPECT_EQ(f.shell.drain(), 1u);
  ASSERT_EQ(a.count, 1);
  EXPECT_EQ(a.payload, "null");

  // Makes the platform report "busy" for clear_browsing_data, so the callback takes its reject
  // branch.
  f.shell.fail("windows.clear_browsing_data", "busy", 1);
  Answers b;
  auto rb = request("clear_notifications", "{}", b);
  ASSERT_TRUE(d.handle(rb));
  f.shell.drain();
  ASSERT_EQ(b.count, 1);
  // The rejection text is the body's French prefix followed by the platform's error text.
  EXPECT_EQ(b.payload, "Réinitialisation impossible: busy");
}

}  // namespace
}  // namespace norvane::commands
