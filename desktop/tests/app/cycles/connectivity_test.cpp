// Connectivity: which cycle endings take the program offline or back online, the stamp of the
// last successful cycle, and the announcements (log entry, event to the windows, notification),
// each made once per change.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvane/app/connectivity.hpp"
#include "norvane/core/clock.hpp"
#include "support/app_fixture.hpp"

namespace norvane::cycles_test {
namespace {

using app::testing::AppFixture;
using sync::CycleFailure;

// The time the fixed clock reports; a successful report must stamp exactly this value.
constexpr int64_t kNow = 1760000000;
// Expected texts, compared whole by expect_announced.
constexpr const char* kOfflineLog = "API Drive injoignable — passage en mode hors ligne";
constexpr const char* kOnlineLog = "API Drive de nouveau joignable — reprise";
constexpr const char* kOfflineTitle = "Norvane Drive hors ligne";
constexpr const char* kOfflineBody =
    "Le serveur Drive est injoignable. Vos fichiers locaux restent disponibles ; la synchronisation reprendra au "
    "retour du réseau.";
constexpr const char* kOnlineTitle = "Norvane Drive de nouveau en ligne";
constexpr const char* kOnlineBody = "La synchronisation a repris.";

// Fixes the clock for its scope; the destructor passes nullptr to remove the override.
struct FixedClock {
  FixedClock() {
    core::set_clock_for_tests([] { return kNow; });
  }
  ~FixedClock() { core::set_clock_for_tests(nullptr); }
};

// An error for a server that answered with a status: the failure text is the client's own sentence
// for that status and URL.
drive::ApiError refused(int status) {
  drive::ApiError e;
  e.kind = drive::ApiErrorKind::Refused;
  e.status = status;
  e.failure.text = drive::status_failure_text(status, "http://127.0.0.1:9/api/drive/spaces");
  // `failure.kind` keeps its default (NotSent): it means nothing for a refusal.
  return e;
}

// Builds a failure that got no usable answer; the API kind and the HTTP failure kind are set
// separately.
drive::ApiError failed(drive::ApiErrorKind api_kind, drive::HttpFailureKind kind, std::string text) {
  drive::ApiError e;
  e.kind = api_kind;
  e.failure.kind = kind;
  e.failure.text = std::move(text);
  return e;
}

// Prefixes the shown text the way a failed spaces listing reads.
CycleFailure spaces_failure(const drive::ApiError& e, const std::string& shown) {
  return CycleFailure::from_api("Chargement des espaces impossible : " + shown, e);
}

// What one report announced.
struct Announced {
  std::vector<app::SyncLogEntry> logs;
  std::vector<json::Value> events;  // payloads of "norvane://offline"
  std::vector<app::NotificationRecord> notifications;
};

// Gathers everything recorded so far, not only the last report: all log entries, the payloads of
// offline events among the shell's emit_all calls, and all notifications. A test that expects a
// later change alone must clear these first.
Announced announced(AppFixture& f) {
  Announced a;
  const auto logs = f.state().sync_logs.read().value();
  a.logs.assign(logs.begin(), logs.end());
  for (const auto& c : f.shell.calls_of("events.emit_all"))
    if (c.args["event"] == "norvane://offline") a.events.push_back(c.args["payload"]);
  const auto notifications = f.state().notifications.read().value();
  a.notifications.assign(notifications.begin(), notifications.end());
  return a;
}

// Requires exactly one entry of each kind: a Warn log when going offline or Info when returning,
// an event whose payload is the new offline value, and a notification from the "drive" module.
void expect_announced(const Announced& a, bool offline, const std::string& scope) {
  ASSERT_EQ(a.logs.size(), 1u);
  EXPECT_EQ(a.logs[0].level, offline ? app::SyncLogLevel::Warn : app::SyncLogLevel::Info);
  EXPECT_EQ(a.logs[0].scope, scope);
  EXPECT_EQ(a.logs[0].message, offline ? kOfflineLog : kOnlineLog);
  ASSERT_EQ(a.events.size(), 1u);
  EXPECT_EQ(a.events[0], json::Value(offline));
  ASSERT_EQ(a.notifications.size(), 1u);
  EXPECT_EQ(a.notifications[0].module, "drive");
  EXPECT_EQ(a.notifications[0].title, offline ? kOfflineTitle : kOnlineTitle);
  EXPECT_EQ(a.notifications[0].body, offline ? kOfflineBody : kOnlineBody);
}

struct ReportCase {
  const char* name;
  bool offline_before;
  // Empty for a successful cycle.
  std::optional<CycleFailure> failure;
  bool offline_after;
};

// 502, 503 and 504 answers, and transport failures that were not sent, got no answer or timed out,
// take the program offline; 500, 4xx, builder, decode and sink-aborted failures do not, whatever
// the message says. A success clears the flag.
TEST(Connectivity, DecidesFromWhatFailedNotFromTheWords) {
  using K = drive::HttpFailureKind;
  using A = drive::ApiErrorKind;
  // A client sentence for a refused connection; the "not sent" case uses it with a failure kind,
  // the client-text case as bare text.
  const std::string send_text =
      "error sending request for url (http://127.0.0.1:9/api/drive/spaces): Connection refused";
  const ReportCase cases[] = {
      {"success while online", false, std::nullopt, false},
      {"success while offline", true, std::nullopt, false},
      {"502", false, spaces_failure(refused(502), "HTTP 502 Bad Gateway"), true},
      {"503", false, spaces_failure(refused(503), "HTTP 503 Service Unavailable"), true},
      {"504", false, spaces_failure(refused(504), "HTTP 504 Gateway Timeout"), true},
      {"500", false, spaces_failure(refused(500), "HTTP 500 Internal Server Error"), false},
      {"404", false, spaces_failure(refused(404), "HTTP 404 Not Found"), false},
      {"401", false, spaces_failure(refused(401), "HTTP 401 Unauthorized"), false},
      {"not sent", false,
       spaces_failure(failed(A::Transport, K::NotSent, send_text), "requête impossible : " + send_text), true},
      {"no answer", false,
       CycleFailure::from_api("[Équipe] arbre impossible : requête impossible", failed(A::Transport, K::NoAnswer, "x")),
       true},
      {"timed out", false,
       CycleFailure::from_http("Téléchargement impossible", drive::HttpFailure{K::TimedOut, "t", "", 0}), true},
      {"builder", false,
       spaces_failure(failed(A::Builder, K::Builder, "builder error"), "requête impossible : builder error"), false},
      {"undecodable body", false,
       spaces_failure(failed(A::Decode, K::Decode, "error decoding response body"),
                      "réponse invalide : error decoding response body"),
       false},
      {"aborted by the sink", false,
       CycleFailure::from_http("écriture impossible", drive::HttpFailure{K::Aborted, "a", "", 0}), false},
      // The program's own sentence for a missing token holds "connect" once lower-cased.
      {"no token", false, CycleFailure::plain("Session expirée : reconnectez-vous"), false},
      {"a space named Réseau", false,
       CycleFailure::from_api("[Réseau] Chargement de l'arborescence impossible : HTTP 500 Internal Server Error",
                              refused(500)),
       false},
      {"a sync root under dns", false, CycleFailure::plain("Le dossier local n'existe pas : /srv/dns/Norvane Drive"),
       false},
      {"connect in the server's host name, refused 404", false,
       CycleFailure::from_api("HTTP status client error (404 Not Found) for url (https://connect.example/api)",
                              refused(404)),
       false},
      // Only the HTTP client's own text is searched for the network words, in any case.
      {"client text: error sending request", false,
       [&] {
         // Built in a lambda because plain() takes only the message and client_text is set
         // afterwards.
         CycleFailure c = CycleFailure::plain("Envoi impossible : x");
         c.client_text = send_text;
         return c;
       }(),
       true},
      {"client text in capitals", false,
       [] {
         // Upper-case text with letters beyond ASCII is still matched as a network failure.
         CycleFailure c = CycleFailure::plain("x");
         c.client_text = "ÉCHEC RÉSEAU";
         return c;
       }(),
       true},
      {"client text without a keyword", false,
       [] {
         // Client text is searched, but one without a network word keeps the program online.
         CycleFailure c = CycleFailure::plain("x");
         c.client_text = "error decoding response body";
         return c;
       }(),
       false},
      {"non-network failure keeps offline", true, CycleFailure::plain("Aucun espace synchronisable parmi la sélection"),
       true},
      {"network failure while offline", true, spaces_failure(refused(503), "HTTP 503 Service Unavailable"), true},
  };
  // Each case gets a new fixture and clock; last_sync_at starts at 5 so a stamp can be told apart.
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture f;
    FixedClock clock;
    *f.state().offline.lock().value() = c.offline_before;
    *f.state().last_sync_at.lock().value() = 5;

    // Every case reports under the "pull" scope, which expect_announced checks.
    app::report_connectivity(f.app, "pull", c.failure);

    EXPECT_EQ(f.state().offline.read().value(), c.offline_after);
    // Only a success stamps the time.
    EXPECT_EQ(f.state().last_sync_at.read().value(),
              c.failure ? std::optional<uint64_t>(5) : std::optional<uint64_t>(kNow));
    const Announced a = announced(f);
    // Announcements happen only when the flag flips; a report that leaves it unchanged, success
    // while online included, records nothing.
    if (c.offline_before != c.offline_after) {
      expect_announced(a, c.offline_after, "pull");
    } else {
      EXPECT_TRUE(a.logs.empty());
      EXPECT_TRUE(a.events.empty());
      EXPECT_TRUE(a.notifications.empty());
    }
  }
}

// Two network failures in a row announce the change once; the return is announced under the
// scope of the cycle that brought it.
TEST(Connectivity, EachChangeIsAnnouncedOnceUnderItsCyclesScope) {
  AppFixture f;
  FixedClock clock;
  const CycleFailure down = spaces_failure(refused(503), "HTTP 503 Service Unavailable");
  // The second failure finds the program offline already, so nothing more is announced and the
  // scope stays "pull".
  app::report_connectivity(f.app, "pull", down);
  app::report_connectivity(f.app, "push", down);
  expect_announced(announced(f), true, "pull");

  // Clears the shell's calls, the logs and the notifications so announced() sees only the return.
  f.shell.clear_calls();
  (void)f.state().sync_logs.with([](auto& l) { l.clear(); });
  (void)f.state().notifications.with([](auto& l) { l.clear(); });
  app::report_connectivity(f.app, "push", std::nullopt);
  app::report_connectivity(f.app, "pull", std::nullopt);
  // The first success, under "push", announces the return; the second, under "pull", adds nothing.
  expect_announced(announced(f), false, "push");
  EXPECT_EQ(f.state().last_sync_at.read().value(), kNow);
}

// The desktop notification follows the user's switch for Drive; the log entry and the event do not.
TEST(Connectivity, TheDriveSwitchSilencesOnlyTheDesktopNotification) {
  AppFixture f;
  (void)f.state().preferences.with([](app::AppPreferences& p) { p.notifications.drive = false; });
  app::report_connectivity(f.app, "pull", spaces_failure(refused(504), "HTTP 504 Gateway Timeout"));
  const Announced a = announced(f);
  expect_announced(a, true, "pull");
  // The notification record is kept, but it is not delivered natively and no notifier call is
  // made.
  EXPECT_FALSE(a.notifications[0].delivered_natively);
  EXPECT_TRUE(f.shell.calls_of("notifier.notify").empty());
}

TEST(Connectivity, PoisonedLocks) {
  {
    SCOPED_TRACE("offline lock: the whole report is skipped");
    AppFixture f;
    // With the offline lock poisoned, neither the success nor the failure changes anything: no
    // stamp, no log, no event.
    f.state().offline.poison();
    app::report_connectivity(f.app, "pull", std::nullopt);
    app::report_connectivity(f.app, "pull", spaces_failure(refused(503), "HTTP 503 Service Unavailable"));
    EXPECT_EQ(f.state().last_sync_at.read().value(), std::nullopt);
    const Announced a = announced(f);
    EXPECT_TRUE(a.logs.empty());
    EXPECT_TRUE(a.events.empty());
  }
  {
    SCOPED_TRACE("last_sync_at lock: only the stamp is skipped");
    AppFixture f;
    *f.state().offline.lock().value() = true;
    // A poisoned stamp lock skips only the stamp; the return still clears offline and is
    // announced.
    f.state().last_sync_at.poison();
    app::report_connectivity(f.app, "push", std::nullopt);
    EXPECT_FALSE(f.state().offline.read().value());
    expect_announced(announced(f), false, "push");
  }
}

// Lowers accented Latin, Greek and Cyrillic capitals, capital sharp s included; symbols, CJK and
// emoji are unchanged, and bytes that are not UTF-8 pass through while the ASCII letters around
// them are lowered.
TEST(Connectivity, LowerCasesLettersBeyondAscii) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"RÉSEAU Injoignable", "réseau injoignable"},
      {"ÀÉÎÕÜ Ÿ Œ Ł ẞ", "àéîõü ÿ œ ł ß"},
      {"ΩΜΈΓΑ ПРИВЕТ Ё", "ωμέγα привет ё"},
      {"×÷ 日本 😀", "×÷ 日本 😀"},
      {std::string("A\xC3(\xFF") + "B", std::string("a\xC3(\xFF") + "b"},  // bytes that are not UTF-8 stay
  };
  for (const auto& c : cases) EXPECT_EQ(sync::lower_utf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace norvane::cycles_test
