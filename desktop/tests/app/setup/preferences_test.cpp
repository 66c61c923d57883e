// The preferences file (lenient per key, strict per value, clamped; pretty, private, atomic) and
// the preference and pause commands.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "norvane/testing/files.hpp"

#include "norvane/app/preferences.hpp"
#include "norvane/core/fs.hpp"
#include "support/app_fixture.hpp"

namespace norvane::app {
namespace {

namespace cfs = core::fs;

// Truncates and writes the given bytes; the file is complete once the stream closes at the end.
void put(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Starts from the defaults and applies change, so each expectation names only what differs from
// them.
AppPreferences with(std::function<void(AppPreferences&)> change) {
  AppPreferences p;
  change(p);
  return p;
}

TEST(LoadPreferences, MissingFileGivesTheDefaultsAndWritesNothing) {
  auto dir = testing::fresh_dir("prefs");
  // With no preferences.json the result equals a default-built AppPreferences.
  const AppPreferences p = load_preferences(dir);
  EXPECT_EQ(p, AppPreferences{});
  EXPECT_TRUE(p.notifications.vorta && p.notifications.mail && p.notifications.todo && p.notifications.drive);
  EXPECT_FALSE(p.do_not_disturb.enabled);
  EXPECT_EQ(p.do_not_disturb.start_minutes, 1320);
  EXPECT_EQ(p.do_not_disturb.end_minutes, 480);
  EXPECT_FALSE(p.launch_at_login);
  EXPECT_FALSE(p.sync_paused);
  EXPECT_EQ(p.poll_interval_secs, 60u);
  // Loading never creates the file.
  EXPECT_FALSE(std::filesystem::exists(dir / "preferences.json"));
  std::filesystem::remove_all(dir);
}

TEST(LoadPreferences, FileContentsReadLenientlyPerKeyAndStrictlyPerValue) {
  const AppPreferences defaults;
  struct Case {
    const char* name;
    std::string text;
    AppPreferences expected;
  };
  // One bad value anywhere (a repeated key, wrong type, null, negative, fractional or out-of-range
  // integer) discards the whole file for the defaults, even a valid key beside it; keys that are
  // not known are skipped.
  const Case cases[] = {
      {"only the mail switch", R"({"notifications":{"mail":false}})",
       with([](AppPreferences& p) { p.notifications.mail = false; })},
      {"unknown keys skipped", R"({"theme":[1,{"x":null}],"launch_at_login":true})",
       with([](AppPreferences& p) { p.launch_at_login = true; })},
      {"white space around", "  \n{\"sync_paused\":true}\n\t ", with([](AppPreferences& p) { p.sync_paused = true; })},
      {"pause given twice", R"({"launch_at_login":true,"sync_paused":true,"sync_paused":false})", defaults},
      {"nested key twice", R"({"launch_at_login":true,"notifications":{"mail":false,"mail":false}})", defaults},
      {"interval as text", R"({"launch_at_login":true,"poll_interval_secs":"60"})", defaults},
      {"negative interval", R"({"launch_at_login":true,"poll_interval_secs":-5})", defaults},
      {"fractional interval", R"({"launch_at_login":true,"poll_interval_secs":1.5})", defaults},
      {"interval past 64 bits", R"({"launch_at_login":true,"poll_interval_secs":18446744073709551616})", defaults},
      {"minute past 16 bits", R"({"launch_at_login":true,"do_not_disturb":{"start_minutes":70000}})", defaults},
      {"boolean as number", R"({"sync_paused":1})", defaults},
      {"null field", R"({"launch_at_login":null})", defaults},
      {"null nested record", R"({"launch_at_login":true,"notifications":null})", defaults},
      {"interval 2 clamps up", R"({"poll_interval_secs":2})",
       with([](AppPreferences& p) { p.poll_interval_secs = 5; })},
      {"interval 100000 clamps down", R"({"poll_interval_secs":100000})",
       with([](AppPreferences& p) { p.poll_interval_secs = 3600; })},
      {"minutes clamp", R"({"do_not_disturb":{"start_minutes":1500,"end_minutes":65535}})", with([](AppPreferences& p) {
         // 1500 clamps down to 1439, and 65535, which fits in 16 bits, clamps too; 70000 does not
         // fit and discards the file instead.
         p.do_not_disturb.start_minutes = 1439;
         p.do_not_disturb.end_minutes = 1439;
       })},
      {"array of two records", R"([{"vorta":false},[true,true]])", with([](AppPreferences& p) {
         // The array form is read by position in field order; a shorter array leaves the rest at
         // their defaults, so [true,true] sets only enabled and schedule_enabled.
         p.notifications.vorta = false;
         p.do_not_disturb.enabled = true;
         p.do_not_disturb.schedule_enabled = true;
       })},
      {"full array", R"([[false,true,false,true],[false,true,60,120],true,true,30])", with([](AppPreferences& p) {
         // Positions: four notification switches, then enabled, schedule_enabled, start and end
         // minutes, then launch_at_login, sync_paused and the interval.
         p.notifications.vorta = false;
         p.notifications.todo = false;
         p.do_not_disturb.schedule_enabled = true;
         p.do_not_disturb.start_minutes = 60;
         p.do_not_disturb.end_minutes = 120;
         p.launch_at_login = true;
         p.sync_paused = true;
         p.poll_interval_secs = 30;
       })},
      {"array too long", R"([{},{},true,true,30,1])", defaults},
      {"nested array too long", R"([[true,true,true,true,true]])", defaults},
      {"byte-order mark", "\xEF\xBB\xBF{\"launch_at_login\":true}", defaults},
      {"empty file", "", defaults},
      {"null", "null", defaults},
      {"a number", "42", defaults},
      {"trailing text", R"({"launch_at_login":true} {})", defaults},
      {"invalid UTF-8", "{\"launch_at_login\":true,\"x\":\"\xC3\x28\"}", defaults},
  };
  auto dir = testing::fresh_dir("prefs");
  for (const Case& c : cases) {
    put(dir / "preferences.json", c.text);
    EXPECT_EQ(load_preferences(dir), c.expected) << c.name;
    EXPECT_EQ(norvane::testing::read_file(dir / "preferences.json"), c.text)
        << c.name << ": the file is never rewritten on load";
  }
  // Something that is not a regular file.
  std::filesystem::remove(dir / "preferences.json");
  // A folder named preferences.json is not a regular file, and loading it gives the defaults.
  std::filesystem::create_directory(dir / "preferences.json");
  EXPECT_EQ(load_preferences(dir), defaults);
  std::filesystem::remove_all(dir);
}

TEST(SavePreferences, WritesPrettyPrivateFileThroughATemporaryAndReadsBack) {
  auto dir = testing::fresh_dir("prefs");
  // Neither nested nor data exists yet; save creates them.
  const auto data = dir / "nested" / "data";  // created with its parents
  AppPreferences p;
  p.notifications.todo = false;
  p.do_not_disturb.schedule_enabled = true;
  p.sync_paused = true;
  p.poll_interval_secs = 120;
  ASSERT_TRUE(save_preferences(p, data).ok());
  // Two-space indent, fields in declaration order, no trailing newline.
  EXPECT_EQ(norvane::testing::read_file(data / "preferences.json"),
            "{\n"
            "  \"notifications\": {\n"
            "    \"vorta\": true,\n"
            "    \"mail\": true,\n"
            "    \"todo\": false,\n"
            "    \"drive\": true\n"
            "  },\n"
            "  \"do_not_disturb\": {\n"
            "    \"enabled\": false,\n"
            "    \"schedule_enabled\": true,\n"
            "    \"start_minutes\": 1320,\n"
            "    \"end_minutes\": 480\n"
            "  },\n"
            "  \"launch_at_login\": false,\n"
            "  \"sync_paused\": true,\n"
            "  \"poll_interval_secs\": 120\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat((data / "preferences.json").c_str(), &st), 0);
  // The file is readable and writable by the owner only, and the folder created for it is 0700.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The temporary file is gone after a successful rename.
  EXPECT_FALSE(std::filesystem::exists(data / "preferences.json.tmp"));
  EXPECT_EQ(load_preferences(data), p);

  // A failed rename leaves the earlier file as it was.
  const std::string before = norvane::testing::read_file(data / "preferences.json");
  {
    // Every rename fails with EIO, so the new content cannot replace the file.
    cfs::ScopedFsFaults faults(
        [](cfs::FsOp op, const std::filesystem::path&) { return op == cfs::FsOp::Rename ? EIO : 0; });
    auto r = save_preferences(AppPreferences{}, data);
    ASSERT_FALSE(r.ok());
    // save_error_text turns the error into the system message with its number.
    EXPECT_EQ(save_error_text(r.error()), "Input/output error (os error 5)");
  }
  // The earlier file survives the failed save unchanged.
  EXPECT_EQ(norvane::testing::read_file(data / "preferences.json"), before);
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------- commands

struct PrefsCommands : ::testing::Test {
  // Full app state on the headless shell, with commands called through f.call.
  testing::AppFixture f;
  std::filesystem::path file() { return f.state().data_dir / "preferences.json"; }
  AppPreferences stored() { return load_preferences(f.state().data_dir); }
  // Parses a successful answer as JSON; on failure it returns a default Value so the comparisons
  // after it fail without crashing.
  json::Value answer(const shell::headless::InvokeOutcome& out) {
    EXPECT_TRUE(out.ok) << out.payload;
    auto doc = json::parse(out.payload);
    EXPECT_TRUE(doc.ok()) << out.payload;
    return doc.ok() ? doc.value().take_root() : json::Value();
  }
  // Counts emit_all calls, to check that no command broadcasts an event.
  size_t events() { return f.shell.calls_of("events.emit_all").size(); }
};

TEST_F(PrefsCommands, GetPreferencesAnswersTheObjectInFieldOrder) {
  auto out = f.call("get_preferences");
  ASSERT_TRUE(out.ok) << out.payload;
  // The answer is compact and in the same field order as the saved file.
  EXPECT_EQ(out.payload,
            R"({"notifications":{"vorta":true,"mail":true,"todo":true,"drive":true},)"
            R"("do_not_disturb":{"enabled":false,"schedule_enabled":false,"start_minutes":1320,"end_minutes":480},)"
            R"("launch_at_login":false,"sync_paused":false,"poll_interval_secs":60})");
}

TEST_F(PrefsCommands, SetPreferencesClampsStoresAndSaves) {
  auto out = f.call(
      "set_preferences",
      R"({"preferences":{"poll_interval_secs":0,"launch_at_login":true,"do_not_disturb":{"end_minutes":2000}}})");
  // 0 clamps up to 5 and end_minutes 2000 down to 1439; the answer already shows the clamped
  // values.
  json::Value v = answer(out);
  EXPECT_EQ(v["poll_interval_secs"], 5);
  EXPECT_EQ(v["do_not_disturb"]["end_minutes"], 1439);
  EXPECT_EQ(v["launch_at_login"], true);
  const AppPreferences expected = with([](AppPreferences& p) {
    p.poll_interval_secs = 5;
    p.do_not_disturb.end_minutes = 1439;
    p.launch_at_login = true;
  });
  // The same clamped value lands in memory and in the file.
  EXPECT_EQ(f.state().preferences.read().value(), expected);
  EXPECT_EQ(stored(), expected);
  EXPECT_EQ(events(), 0u);
  EXPECT_TRUE(f.shell.calls_of("autostart.enable").empty()) << "the entry follows at the next start";
}

TEST_F(PrefsCommands, AMalformedArgumentChangesNothing) {
  // Each argument is rejected whole, before anything is stored: a minute too large for 16 bits, a
  // null record, a text for a boolean, and no preferences key.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"preferences":{"do_not_disturb":{"start_minutes":70000}}})",
       "invalid args `preferences` for command `set_preferences`: invalid value: integer `70000`, expected u16"},
      {R"({"preferences":null})",
       "invalid args `preferences` for command `set_preferences`: invalid type: null, expected struct AppPreferences"},
      {R"({"preferences":{"sync_paused":"yes"}})",
       "invalid args `preferences` for command `set_preferences`: invalid type: string \"yes\", expected a boolean"},
      {R"({})",
       "invalid args `preferences` for command `set_preferences`: command set_preferences missing required key "
       "preferences"},
  };
  for (const auto& [args, text] : cases) {
    auto out = f.call("set_preferences", args);
    EXPECT_FALSE(out.ok) << args;
    // Only the start of each message is fixed, so the prefix is checked.
    EXPECT_EQ(out.payload.rfind(text, 0), 0u) << out.payload;
  }
  EXPECT_EQ(f.state().preferences.read().value(), AppPreferences{});
  // Nothing was saved, so the file was never created.
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(PrefsCommands, SetPreferencesNeverChangesThePause) {
  // Not paused: a page that sends the pause on leaves both the flag and the stored pause off.
  json::Value v = answer(f.call("set_preferences", R"({"preferences":{"sync_paused":true,"launch_at_login":true}})"));
  // The answer carries the current pause, not the one sent.
  EXPECT_EQ(v["sync_paused"], false);
  EXPECT_EQ(answer(f.call("get_preferences"))["sync_paused"], false);
  EXPECT_EQ(f.call("get_sync_paused").payload, R"({"paused":false})");
  EXPECT_FALSE(stored().sync_paused);
  EXPECT_TRUE(stored().launch_at_login);

  // Paused from the tray meanwhile: the panel's stale "not paused" does not resume at the next start.
  ASSERT_TRUE(apply_sync_paused(f.state(), true).ok());
  // The page still holds the state from before the tray paused; its false is ignored while the
  // interval is applied.
  v = answer(f.call("set_preferences", R"({"preferences":{"sync_paused":false,"poll_interval_secs":90}})"));
  EXPECT_EQ(v["sync_paused"], true);
  EXPECT_EQ(v["poll_interval_secs"], 90);
  EXPECT_EQ(f.call("get_sync_paused").payload, R"({"paused":true})");
  EXPECT_TRUE(stored().sync_paused);
  EXPECT_EQ(stored().poll_interval_secs, 90u);
}

TEST_F(PrefsCommands, AFailedSaveIsReportedAndMemoryKeepsTheChange) {
  // Every open of a path directly in the data folder fails with EACCES, so neither the file nor
  // its temporary can be written.
  cfs::ScopedFsFaults faults([this](cfs::FsOp op, const std::filesystem::path& p) {
    return op == cfs::FsOp::Open && p.parent_path() == f.state().data_dir ? EACCES : 0;
  });
  auto out = f.call("set_preferences", R"({"preferences":{"launch_at_login":true}})");
  EXPECT_FALSE(out.ok);
  // The set commands report the error with a fixed French prefix and the system message.
  EXPECT_EQ(out.payload, "Impossible d'enregistrer les préférences : Permission denied (os error 13)");
  // The change stays in memory though the save failed.
  EXPECT_TRUE(answer(f.call("get_preferences"))["launch_at_login"]);

  out = f.call("set_do_not_disturb", R"({"enabled":true})");
  EXPECT_EQ(out.payload, "Impossible d'enregistrer les préférences : Permission denied (os error 13)");
  EXPECT_TRUE(f.state().preferences.read().value().do_not_disturb.enabled);

  out = f.call("set_sync_paused", R"({"paused":true})");
  // The pause has its own prefix.
  EXPECT_EQ(out.payload, "Impossible de persister la pause : Permission denied (os error 13)");
  EXPECT_TRUE(f.state().sync_paused.read().value());
  // Both the pause flag and the pause inside the preferences are set before the failed save.
  EXPECT_TRUE(f.state().preferences.read().value().sync_paused);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(PrefsCommands, DoNotDisturbAndPauseAnswerAndPersistWithoutEvents) {
  // set_do_not_disturb answers the whole preferences object.
  json::Value v = answer(f.call("set_do_not_disturb", R"({"enabled":true})"));
  EXPECT_EQ(v["do_not_disturb"]["enabled"], true);
  EXPECT_EQ(v["poll_interval_secs"], 60);
  EXPECT_TRUE(stored().do_not_disturb.enabled);

  // set_sync_paused answers only the flag.
  EXPECT_EQ(f.call("set_sync_paused", R"({"paused":true})").payload, R"({"paused":true})");
  EXPECT_TRUE(f.state().sync_paused.read().value());
  EXPECT_TRUE(stored().sync_paused);
  EXPECT_TRUE(stored().do_not_disturb.enabled) << "the pause saves the whole preferences";
  EXPECT_EQ(f.call("get_sync_paused").payload, R"({"paused":true})");
  EXPECT_EQ(f.call("set_sync_paused", R"({"paused":false})").payload, R"({"paused":false})");
  EXPECT_FALSE(stored().sync_paused);
  // Neither command broadcasts an event.
  EXPECT_EQ(events(), 0u);

  auto out = f.call("set_sync_paused", R"({"paused":"no"})");
  EXPECT_FALSE(out.ok);
  // A text for the boolean is rejected with the argument-error prefix.
  EXPECT_EQ(out.payload.rfind("invalid args `paused` for command `set_sync_paused`: ", 0), 0u) << out.payload;
}

TEST_F(PrefsCommands, PoisonedLocksFailWithTheFixedText) {
  // With the pause lock poisoned, every command that reads or writes the pause fails with the
  // fixed text, set_preferences too, since it keeps the current pause.
  f.state().sync_paused.poison();
  EXPECT_EQ(f.call("get_sync_paused").payload, core::kPoisonedLockText);
  EXPECT_EQ(f.call("set_sync_paused", R"({"paused":true})").payload, core::kPoisonedLockText);
  EXPECT_EQ(f.call("set_preferences", R"({"preferences":{}})").payload, core::kPoisonedLockText);
  // The preferences' pause flag stayed false.
  EXPECT_FALSE(f.state().preferences.read().value().sync_paused) << "nothing changed";
  EXPECT_FALSE(std::filesystem::exists(file()));

  // Poisoning the preferences lock as well fails the commands that only read or change
  // preferences.
  f.state().preferences.poison();
  EXPECT_EQ(f.call("get_preferences").payload, core::kPoisonedLockText);
  EXPECT_EQ(f.call("set_do_not_disturb", R"({"enabled":true})").payload, core::kPoisonedLockText);
}

TEST_F(PrefsCommands, APoisonedPreferencesLockStillLeavesThePauseFlagSet) {
  // Only the preferences lock is poisoned: set_sync_paused still sets the flag, then fails on the
  // preferences.
  f.state().preferences.poison();
  EXPECT_EQ(f.call("set_sync_paused", R"({"paused":true})").payload, core::kPoisonedLockText);
  EXPECT_TRUE(f.state().sync_paused.read().value());
  // The save never happens, so no file appears.
  EXPECT_FALSE(std::filesystem::exists(file()));
}

}  // namespace
}  // namespace norvane::app
