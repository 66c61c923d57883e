// The desktop notifier against a fake org.freedesktop.Notifications service on the private
// session bus that run_notify_dbus_tests.sh starts: what reaches the server, markup escaping,
// the time-out, calls from several threads, and the notification centre with no server at all.
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "freedesktop_notifier.hpp"
#include "norvane/app/app.hpp"
#include "norvane/app/notifications.hpp"
#include "norvane/app/pull_cycle.hpp"
#include "norvane/app/push_cycle.hpp"
#include "norvane/commands/command_table.hpp"
#include "norvane/commands/dispatcher.hpp"
#include "norvane/core/client_config.hpp"
#include "norvane/core/json.hpp"
#include "norvane/shell/headless/headless_shell.hpp"

extern char** environ;

namespace norvane::shell::gtk {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Sent as both the icon and the desktop-entry hint of every notification, as the expected JSON in
// SendsTitleBodyAndIdentity shows.
constexpr const char* kAppId = "com.brennmoral.norvane-drive";

// Asks the bus daemon whether some connection owns the name. A bus that cannot be reached and a
// failed or timed-out call (2000 ms) also give false, so callers cannot tell "free" from
// "unreachable".
bool name_has_owner(const char* name) {
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!bus) {
    g_clear_error(&e);
    return false;
  }
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &e);
  // The reply no longer needs the connection, so our reference is dropped before the reply is
  // checked, and on both paths.
  g_object_unref(bus);
  if (!r) {
    g_clear_error(&e);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned;
}

// Checks the predicate before the first sleep, so a true predicate returns at once. After that it
// polls every 20 ms; with the default 10 s that is roughly 500 polls. Once the deadline has passed
// it returns false without checking again.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The fake server as a child process, owning the name from construction to destruction.
class FakeServer {
 public:
  // caps goes to the server as one --caps argument, comma-separated where a test needs several;
  // hang adds --hang, which the time-out test uses for a server that holds the name but does not
  // answer.
  struct Options {
    std::string caps = "body";
    bool hang = false;
  };
  // argv is built from NV_PYTHON (falling back to "python3") and NV_FAKE_NOTIFICATIONS. The log
  // path is where notifies() later reads. A spawn error leaves pid_ at -1 and ready_ false.
  explicit FakeServer(const stdfs::path& log, Options o) : log_(log) {
    const char* python = std::getenv("NV_PYTHON");
    const char* script = std::getenv("NV_FAKE_NOTIFICATIONS");
    std::vector<std::string> args = {
        python ? python : "python3", script ? script : "", "--log", log.string(), "--caps", o.caps};
    if (o.hang) args.push_back("--hang");
    std::vector<char*> argv;
    // The char pointers point into the strings held by args, so args must stay alive until
    // posix_spawn returns; both are locals of this constructor.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Passing environ lets the child inherit DBUS_SESSION_BUS_ADDRESS, so it joins the same
    // private bus that SetUp checks for.
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // The wait ends either when the name gets an owner or when the child has exited. In the second
    // case the child is reaped with WNOHANG and pid_ is set to -1. The trailing pid_ > 0 turns
    // that exit into "not ready"; a 10 s timeout also gives false.
    ready_ = pid_ > 0 && wait_until([this] {
               int status = 0;
               if (waitpid(pid_, &status, WNOHANG) == pid_) {
                 pid_ = -1;
                 return true;  // died: not ready
               }
               return name_has_owner("org.freedesktop.Notifications");
             }) &&
             pid_ > 0;
  }
  // The child is sent SIGTERM and reaped with a blocking waitpid. This is skipped when the child
  // was never spawned or was already reaped during start-up.
  ~FakeServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    // The next case may need the name free.
    wait_until([] { return !name_has_owner("org.freedesktop.Notifications"); });
  }
  bool ready() const { return ready_; }

  // Every Notify the server received, in order.
  std::vector<json::Value> notifies() const {
    std::vector<json::Value> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      auto doc = json::parse(line);
      EXPECT_TRUE(doc.ok()) << line;
      if (doc.ok()) out.push_back(doc.value().root());
    }
    return out;
  }

 private:
  stdfs::path log_;
  // -1 means there is no child to signal or reap.
  pid_t pid_ = -1;
  bool ready_ = false;
};

class FreedesktopNotifierTest : public ::testing::Test {
 protected:
  // Each test gets its own directory, named after the test and the process id, so logs never mix.
  // Leftovers from an earlier run are removed first.
  void SetUp() override {
    ASSERT_NE(std::getenv("NV_FAKE_NOTIFICATIONS"), nullptr) << "run through testing/notify/run_notify_dbus_tests.sh";
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = stdfs::temp_directory_path() / ("nv-notify-" + std::string(info->name()) + "-" + std::to_string(getpid()));
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    // A server already on the bus would receive the notifications instead of the fake one, and the
    // log checks would then see nothing.
    ASSERT_FALSE(name_has_owner("org.freedesktop.Notifications")) << "a notification server is already running";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    stdfs::remove_all(dir_, ec);
  }
  // Uses EXPECT because an ASSERT cannot appear in a function that returns a value. Each test
  // therefore asserts ready() itself before it goes on.
  std::unique_ptr<FakeServer> start(FakeServer::Options o = {}) {
    auto s = std::make_unique<FakeServer>(dir_ / "notify.jsonl", o);
    EXPECT_TRUE(s->ready()) << "the fake notification server did not start";
    return s;
  }
  static FreedesktopNotifier notifier(std::chrono::milliseconds timeout = 3000ms) {
    // The display name comes first, then the app id in both remaining text slots, then the D-Bus
    // call time-out.
    return FreedesktopNotifier({"Norvane Drive", kAppId, kAppId, timeout});
  }
  stdfs::path dir_;
};

TEST_F(FreedesktopNotifierTest, SendsTitleBodyAndIdentity) {
  auto server = start();
  ASSERT_TRUE(server->ready());
  auto n = notifier();
  // The default caps are "body" only, without body-markup, so the expectation below keeps "<" and
  // "&" as they were. replaces_id is 0, actions is empty and expire_timeout is -1.
  ASSERT_TRUE(n.notify("Synchronisation terminée", "3 fichiers reçus < 5 & « ok »").ok());
  auto got = server->notifies();
  ASSERT_EQ(got.size(), 1u);
  const json::Value expected = json::Value::parse(R"({
      "app_name": "Norvane Drive", "replaces_id": 0, "app_icon": "com.brennmoral.norvane-drive",
      "summary": "Synchronisation terminée", "body": "3 fichiers reçus < 5 & « ok »", "actions": [],
      "hints": {"desktop-entry": "com.brennmoral.norvane-drive"}, "expire_timeout": -1})");
  EXPECT_EQ(got[0], expected);
}

TEST_F(FreedesktopNotifierTest, BodyIsEscapedForAServerThatReadsMarkup) {
  // Adding body-markup makes the body be escaped: "<", ">" and "&" become entities while the
  // double quotes stay as they are.
  auto server = start({"body,body-markup,actions", false});
  ASSERT_TRUE(server->ready());
  auto n = notifier();
  ASSERT_TRUE(n.notify("<b>titre</b>", "<a href=\"file:///etc/passwd\">clic</a> & <i>x</i>").ok());
  auto got = server->notifies();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["summary"], "<b>titre</b>");  // the summary is never read as markup
  EXPECT_EQ(got[0]["body"], "&lt;a href=\"file:///etc/passwd\"&gt;clic&lt;/a&gt; &amp; &lt;i&gt;x&lt;/i&gt;");
}

TEST_F(FreedesktopNotifierTest, TextsThatAreNotDBusStringsAreMadeValid) {
  auto server = start();
  ASSERT_TRUE(server->ready());
  auto n = notifier();
  // The summary holds an embedded NUL and the byte 0xff; the body ends in a cut-off two-byte
  // sequence. The expected values show the NUL dropped and each invalid part replaced by the same
  // three-byte sequence.
  ASSERT_TRUE(n.notify(std::string("a\0b\xff", 4), "c\xc3").ok());
  auto got = server->notifies();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["summary"], "ab\xef\xbf\xbd");
  EXPECT_EQ(got[0]["body"], "c\xef\xbf\xbd");
}

// 8 threads each send 5 notifications through one shared notifier, so 40 must reach the log.
// Failures are counted atomically because every thread writes to the counter.
TEST_F(FreedesktopNotifierTest, CallsFromSeveralThreadsAllArrive) {
  auto server = start();
  ASSERT_TRUE(server->ready());
  auto n = notifier();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i)
        if (!n.notify("t" + std::to_string(t), std::to_string(i)).ok()) ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server->notifies().size(), 40u);
}

TEST_F(FreedesktopNotifierTest, NoServerFailsAtOnce) {
  // No server is started here, so the call must fail with an error that names the missing service.
  auto n = notifier();
  auto r = n.notify("t", "b");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("org.freedesktop.Notifications"), std::string::npos) << r.error();
}

TEST_F(FreedesktopNotifierTest, ServerThatDoesNotAnswerTimesOut) {
  auto server = start({"body", true});
  ASSERT_TRUE(server->ready());
  // With the server hanging, the 300 ms time-out has to end the call, and the error text must
  // mention "Timeout".
  auto n = notifier(300ms);
  auto r = n.notify("t", "b");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("Timeout"), std::string::npos) << r.error();
}

// The headless platform with the real notifier in place of its recorder.
class ShellWithNotifier final : public Shell {
 public:
  // Holds references only. In the fixture, base_ and real_ are declared before shell_, so they are
  // built before it and destroyed after it.
  ShellWithNotifier(headless::HeadlessShell& base, Notifier& notifier) : base_(base), notifier_(notifier) {}
  ShellStatus build(const ShellConfig& c) override { return base_.build(c); }
  void set_invoke_handler(InvokeHandler h) override { base_.set_invoke_handler(std::move(h)); }
  EventLoop& loop() override { return base_.loop(); }
  Windows& windows() override { return base_.windows(); }
  Events& events() override { return base_.events(); }
  Opener& opener() override { return base_.opener(); }
  Clipboard& clipboard() override { return base_.clipboard(); }
  Notifier& notifier() override { return notifier_; }
  CredentialStore& credentials() override { return base_.credentials(); }
  Autostart& autostart() override { return base_.autostart(); }
  GlobalShortcuts& shortcuts() override { return base_.shortcuts(); }
  MenuBar& menu_bar() override { return base_.menu_bar(); }
  Tray& tray() override { return base_.tray(); }
  Dialogs& dialogs() override { return base_.dialogs(); }
  Process& process() override { return base_.process(); }

 private:
  headless::HeadlessShell& base_;
  Notifier& notifier_;
};

class NotificationCentreOnTheBus : public FreedesktopNotifierTest {
 protected:
  // The base SetUp runs first because it sets dir_, which the AppState data directory needs. app_
  // itself is constructed earlier, when dir_ is still empty, so its state is supplied here.
  void SetUp() override {
    FreedesktopNotifierTest::SetUp();
    app_.manage(std::make_unique<app::AppState>(dir_ / "data", core::client_config_default(), app::AppPreferences{}));
    // Commands invoked on base_ go through the dispatcher into app_, which reaches the notifier
    // through shell_.
    base_.set_invoke_handler(commands::invoke_handler(commands::Dispatcher(app_, commands::command_table())));
  }
  // A failed invocation fails the test but is still parsed. A payload that is not JSON gives a
  // default Value, so the comparisons that follow fail instead of crashing.
  json::Value call(const std::string& name, const std::string& args) {
    auto out = base_.invoke(name, InvokeArgs::json(args));
    EXPECT_TRUE(out.ok) << name << ": " << out.payload;
    auto doc = json::parse(out.payload);
    return doc.ok() ? doc.value().root() : json::Value();
  }
  headless::HeadlessShell base_;
  // Declared before shell_, which binds to it; the 2000 ms time-out bounds each notify the app
  // makes.
  FreedesktopNotifier real_ = notifier(2000ms);
  ShellWithNotifier shell_{base_, real_};
  app::AppHandle app_{shell_, app::AppContext{}, app::RunOptions{},
                      app::CycleBodies(&app::run_pull_cycle, &app::run_push_cycle)};
};

TEST_F(NotificationCentreOnTheBus, DeliveredThroughTheServer) {
  auto server = start();
  ASSERT_TRUE(server->ready());
  json::Value rec = call("notify", R"({"request":{"module":"drive","title":"Envoi terminé","body":"2 fichiers"}})");
  // delivered_natively reports that the D-Bus call succeeded, and the server log must then hold
  // exactly that one notification.
  EXPECT_EQ(rec["delivered_natively"], true);
  auto got = server->notifies();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["summary"], "Envoi terminé");
  EXPECT_EQ(got[0]["body"], "2 fichiers");
}

TEST_F(NotificationCentreOnTheBus, WithoutServerTheRecordIsStillListedAndAnnounced) {
  // With no server on the bus, delivery fails, yet the record must still be returned with
  // delivered_natively false.
  json::Value rec = call("notify", R"({"request":{"module":"system","title":"Hors ligne","body":"réseau"}})");
  EXPECT_EQ(rec["delivered_natively"], false);
  json::Value list = call("list_notifications", "{}");
  ASSERT_EQ(list["items"].size(), 1u);
  // The listed item must be identical to the record that notify returned.
  EXPECT_EQ(list["items"][0], rec);
  // The headless shell records calls made to it. Exactly one events.emit_all must have carried the
  // same record.
  auto events = base_.calls_of("events.emit_all");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].args["event"], "norvane://notification");
  EXPECT_EQ(events[0].args["payload"], rec);
}

}  // namespace
}  // namespace norvane::shell::gtk
