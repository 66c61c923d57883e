/*
 * Tests the client config lifecycle. client_config_default builds defaults from injectable
 * environment and host-name lookups. client_config_json and save_client_config write a fixed byte
 * layout, which is compared with golden files, and parse_client_config and load_client_config read
 * it back. prepare_client_config joins these at start-up: it loads or falls back to defaults,
 * fills in a machine id, sets aside a refused file and writes the result back. ConfigTest pins the
 * clock with set_clock_for_tests, so the timestamped name of a refused copy is predictable, and
 * fs::ScopedFsFaults covers stat, read, open, write, fsync and rename failures.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/utsname.h>
#include "norvane/testing/files.hpp"

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "index_fixture.hpp"
#include "norvane/core/client_config.hpp"
#include "norvane/core/clock.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/core/random.hpp"

namespace norvane::core {
namespace {

namespace stdfs = std::filesystem;
using test_support::TempDir;

// The test data root comes from a build-time macro.
const stdfs::path kDataDir = stdfs::path(NORVANE_SYNC_CORE_TEST_DATA) / "config";
// Every new_machine_id in these tests returns this, so a regenerated id can be compared exactly.
constexpr const char* kFixedId = "11111111-2222-4333-8444-555555555555";
constexpr int64_t kNow = 1'700'000'000;  // 2023-11-14T22:13:20Z

// Bytes are written in binary mode and unchanged, so a byte-order mark or invalid UTF-8 reaches
// the file as given.
void spit(const stdfs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The map is moved into the lambda, so the lookup outlives the argument. An unset name gives
// nullopt, which differs from a name set to an empty string.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

const EnvLookup kEnv = env_of({{"HOSTNAME", "atelier"}});
// Reports no system host name, so defaults built with it do not depend on the machine running the
// tests.
const HostNameLookup kNoHostName = [] { return std::optional<std::string>(); };

class ConfigTest : public ::testing::Test {
 protected:
  // All clock reads return kNow until TearDown clears the override, so later tests see the real
  // clock again.
  void SetUp() override {
    set_clock_for_tests([] { return kNow; });
  }
  void TearDown() override { set_clock_for_tests(nullptr); }

  // Uses the same options as the table tests: HOSTNAME from kEnv and the fixed machine id.
  PreparedConfig prepare() {
    PrepareOptions o;
    o.env = kEnv;
    o.new_machine_id = [] { return std::optional<std::string>(kFixedId); };
    return prepare_client_config(dir_.path(), o);
  }
  stdfs::path file() const { return dir_.path() / "config.json"; }

  TempDir dir_;
};

// The values stress the writer: a quote, a backslash, a tab and non-ASCII text in the path and
// names, and both numeric extremes, UINT64_MAX and 0.
ClientConfig full_config() {
  ClientConfig c = client_config_default(env_of({}), kNoHostName);
  c.sync_root = stdfs::path("/home/anaïs/Norvane \"Drive\"\\\tx");
  c.machine_id = "3f2b8c1e-9a4d-4c6e-8b1f-0a2d3c4e5f60";
  c.device_name = "atelier-é (Windows)";
  c.selected_space_ids = {"space-a", "espace ü"};
  c.poll_interval_secs = UINT64_MAX;
  c.debounce_ms = 0;
  return c;
}

// Both directions are checked: the serialised text and the saved file equal the golden bytes, and
// parsing the golden text gives back an equal value.
TEST_F(ConfigTest, WriterMatchesGoldenLayoutByteForByte) {
  struct Case {
    const char* golden;
    ClientConfig cfg;
  } cases[] = {{"full.golden.json", full_config()},
               {"defaults.golden.json", client_config_default(env_of({}), kNoHostName)}};
  for (const auto& c : cases) {
    std::string golden = norvane::testing::read_file(kDataDir / c.golden);
    ASSERT_FALSE(golden.empty()) << c.golden;
    auto text = client_config_json(c.cfg);
    ASSERT_TRUE(text.ok()) << text.error().text();
    EXPECT_EQ(text.value(), golden) << c.golden;

    ASSERT_TRUE(save_client_config(dir_.path(), c.cfg).ok());
    EXPECT_EQ(norvane::testing::read_file(file()), golden) << c.golden;
    // The golden text reads back to the same value.
    auto back = parse_client_config(golden);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back.value(), c.cfg) << c.golden;
  }
}

TEST_F(ConfigTest, SaveCreatesPrivateFolderAndFileAndLeavesNoTemporary) {
  const mode_t old_umask = ::umask(0);  // the modes must not depend on the caller's umask
  // Two folder levels are missing; save creates them, and the innermost one must end 0700 and the
  // file 0600.
  stdfs::path data = dir_.path() / "roaming" / "com.brennmoral.norvane-drive";
  ASSERT_TRUE(save_client_config(data, full_config()).ok());
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((data / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(stdfs::exists(data / "config.json.tmp"));
  ::umask(old_umask);
}

// Each step in turn fails with EIO; the error kind is Io and the file written first is still byte
// for byte the same.
TEST_F(ConfigTest, SaveFailuresLeaveTheFileUnchanged) {
  ASSERT_TRUE(save_client_config(dir_.path(), client_config_default(kEnv)).ok());
  const std::string before = norvane::testing::read_file(file());
  for (fs::FsOp op : {fs::FsOp::Open, fs::FsOp::Write, fs::FsOp::Fsync, fs::FsOp::Rename}) {
    fs::ScopedFsFaults faults([op](fs::FsOp o, const stdfs::path&) { return o == op ? EIO : 0; });
    auto r = save_client_config(dir_.path(), full_config());
    ASSERT_FALSE(r.ok()) << static_cast<int>(op);
    EXPECT_EQ(r.error().kind, CoreErrorKind::Io);
    EXPECT_EQ(norvane::testing::read_file(file()), before);
  }
}

// A path that is not valid UTF-8 cannot become a JSON string, so this is a Json error raised
// before the disk is touched: neither the file nor its temporary exists.
TEST_F(ConfigTest, SyncRootThatIsNotUnicodeFailsBeforeWriting) {
  ClientConfig c = client_config_default(kEnv);
  c.sync_root = stdfs::path("/home/\xff");
  auto r = save_client_config(dir_.path(), c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, CoreErrorKind::Json);
  EXPECT_FALSE(stdfs::exists(file()));
  EXPECT_FALSE(stdfs::exists(dir_.path() / "config.json.tmp"));
}

// Every line of a valid file, so a case can drop or change one key.
std::string object_text(const std::map<std::string, std::string>& changes) {
  // A value of "<absent>" drops that key. A change keyed "extra:<text>" is appended after the base
  // keys with <text> as the raw key. For example, {{"extra:\"debounce_ms\"", "1"}} adds a second
  // "debounce_ms": 1, which makes a duplicate key.
  const std::vector<std::pair<std::string, std::string>> base = {
      {"api_base_url", R"("https://api.example.test")"},
      {"web_base_url", R"("https://web.example.test/")"},
      {"sync_root", R"("/home/ana/Drive")"},
      {"machine_id", R"("m-1")"},
      {"device_name", R"j("pc (Windows)")j"},
      {"selected_space_ids", R"(["s1", "s2"])"},
      {"poll_interval_secs", "45"},
      {"debounce_ms", "500"},
  };
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : base) {
    auto it = changes.find(k);
    std::string value = it == changes.end() ? v : it->second;
    if (value == "<absent>") continue;
    out += (first ? "\n  \"" : ",\n  \"") + k + "\": " + value;
    first = false;
  }
  for (const auto& [k, v] : changes) {
    // rfind with position 0 is a prefix test, and substr(6) strips the six characters of "extra:".
    if (k.rfind("extra:", 0) == 0) out += ",\n  " + k.substr(6) + ": " + v;
  }
  return out + "\n}";
}

// This is what object_text({}) must load as, field for field.
ClientConfig loaded_base() {
  ClientConfig c;
  c.api_base_url = "https://api.example.test";
  c.web_base_url = "https://web.example.test/";
  c.sync_root = stdfs::path("/home/ana/Drive");
  c.machine_id = "m-1";
  // Named on another system: a stored name is kept as it stands, whatever this host is called.
  c.device_name = "pc (Windows)";
  c.selected_space_ids = {"s1", "s2"};
  c.poll_interval_secs = 45;
  c.debounce_ms = 500;
  return c;
}

// Loaded means loaded_base() plus the case's change; Defaults means kEnv defaults with kFixedId
// filled in.
enum class Outcome { Loaded, Defaults };

// Rules the table pins down: only an empty machine id is regenerated, and a blank one is kept. The
// replaced origin is swapped for the default only when it is bare or followed only by slashes, and
// the comparison is case-sensitive. An array of exactly eight values loads positionally. Duplicate
// keys, wrong types, a leading byte-order mark, trailing values and invalid UTF-8 all fall back to
// defaults.
TEST_F(ConfigTest, StartUpTable) {
  const std::string replaced(deployment::kReplacedWebOrigin);
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    Outcome outcome;
    std::function<void(ClientConfig&)> expect_change = nullptr;  // applied to loaded_base()
  } cases[] = {
      {"no file", std::nullopt, Outcome::Defaults},
      {"complete object", object_text({}), Outcome::Loaded},
      {"web_base_url absent", object_text({{"web_base_url", "<absent>"}}), Outcome::Loaded,
       [](ClientConfig& c) { c.web_base_url = default_web_base_url(); }},
      {"sync_root absent", object_text({{"sync_root", "<absent>"}}), Outcome::Loaded,
       [](ClientConfig& c) { c.sync_root.reset(); }},
      {"sync_root null", object_text({{"sync_root", "null"}}), Outcome::Loaded,
       [](ClientConfig& c) { c.sync_root.reset(); }},
      {"unknown key ignored", object_text({{"extra:\"theme\"", R"({"dark": [1, 2]})"}}), Outcome::Loaded},
      {"empty machine id regenerated", object_text({{"machine_id", R"("")"}}), Outcome::Loaded,
       [](ClientConfig& c) { c.machine_id = kFixedId; }},
      {"blank machine id kept", object_text({{"machine_id", R"(" ")"}}), Outcome::Loaded,
       [](ClientConfig& c) { c.machine_id = " "; }},
      {"replaced origin", object_text({{"web_base_url", "\"" + replaced + "\""}}), Outcome::Loaded,
       [](ClientConfig& c) { c.web_base_url = default_web_base_url(); }},
      {"replaced origin with slashes", object_text({{"web_base_url", "\"" + replaced + "//\""}}), Outcome::Loaded,
       [](ClientConfig& c) { c.web_base_url = default_web_base_url(); }},
      {"replaced origin with a path kept", object_text({{"web_base_url", "\"" + replaced + "/app/\""}}),
       Outcome::Loaded, [replaced](ClientConfig& c) { c.web_base_url = replaced + "/app/"; }},
      {"replaced origin in capitals kept", object_text({{"web_base_url", R"("HTTPS://WORKSPACE.NORVANE.CLOUD")"}}),
       Outcome::Loaded, [](ClientConfig& c) { c.web_base_url = "HTTPS://WORKSPACE.NORVANE.CLOUD"; }},
      {"only slashes kept", object_text({{"web_base_url", R"("///")"}}), Outcome::Loaded,
       [](ClientConfig& c) { c.web_base_url = "///"; }},
      {"array of eight", R"j(["https://api.example.test", "https://web.example.test/", null, "m-1",
        "pc (Windows)", ["s1", "s2"], 45, 500])j",
       Outcome::Loaded, [](ClientConfig& c) { c.sync_root.reset(); }},
      {"array of seven", R"(["a", "b", null, "m", "d", [], 45])", Outcome::Defaults},
      {"debounce_ms absent", object_text({{"debounce_ms", "<absent>"}}), Outcome::Defaults},
      {"api_base_url absent", object_text({{"api_base_url", "<absent>"}}), Outcome::Defaults},
      {"duplicate key", object_text({{"extra:\"debounce_ms\"", "1"}}), Outcome::Defaults},
      {"negative interval", object_text({{"poll_interval_secs", "-1"}}), Outcome::Defaults},
      {"interval 30.0", object_text({{"poll_interval_secs", "30.0"}}), Outcome::Defaults},
      {"interval beyond 64 bits", object_text({{"poll_interval_secs", "18446744073709551616"}}), Outcome::Defaults},
      {"string for a number", object_text({{"debounce_ms", R"("500")"}}), Outcome::Defaults},
      {"space id not a string", object_text({{"selected_space_ids", "[1]"}}), Outcome::Defaults},
      {"second value after the object", object_text({}) + " {}", Outcome::Defaults},
      {"byte-order mark", "\xEF\xBB\xBF" + object_text({}), Outcome::Defaults},
      {"not UTF-8", object_text({{"device_name", "\"pc \xE9\""}}), Outcome::Defaults},
      {"a string", R"("config")", Outcome::Defaults},
      {"empty file", "", Outcome::Defaults},
  };
  // Each case gets a fresh folder, so a refused copy from one case cannot collide with another's.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    stdfs::path f = dir.path() / "config.json";
    if (c.content) spit(f, *c.content);

    PrepareOptions o;
    o.env = kEnv;
    o.new_machine_id = [] { return std::optional<std::string>(kFixedId); };
    PreparedConfig p = prepare_client_config(dir.path(), o);

    ClientConfig expected;
    if (c.outcome == Outcome::Loaded) {
      expected = loaded_base();
      if (c.expect_change) c.expect_change(expected);
    } else {
      expected = client_config_default(kEnv);
      // Defaults have an empty machine id, and prepare fills it from new_machine_id.
      expected.machine_id = kFixedId;
    }
    EXPECT_EQ(p.config, expected);
    // Writing back succeeds in every case, including when the defaults were used.
    EXPECT_FALSE(p.save_error.has_value());
    // The file is always written back, with what is in memory.
    EXPECT_EQ(norvane::testing::read_file(f), client_config_json(p.config).value());

    // The name is the file name, ".invalid-" and the pinned clock in compact UTC form; kNow gives
    // 20231114T221320Z.
    const stdfs::path invalid = dir.path() / "config.json.invalid-20231114T221320Z";
    // Only a file that exists and was refused is set aside; a missing file gives defaults with no
    // load error and no warning.
    if (c.outcome == Outcome::Defaults && c.content) {
      ASSERT_TRUE(p.load_error.has_value());
      EXPECT_EQ(p.invalid_copy, invalid);
      EXPECT_EQ(norvane::testing::read_file(invalid), *c.content) << "the refused file is kept as it was";
      ASSERT_EQ(p.warnings.size(), 1u);
      EXPECT_NE(p.warnings[0].find("config.json.invalid-20231114T221320Z"), std::string::npos) << p.warnings[0];
    } else {
      EXPECT_FALSE(p.load_error.has_value()) << p.load_error->text();
      EXPECT_FALSE(p.invalid_copy.has_value());
      EXPECT_FALSE(stdfs::exists(invalid));
      EXPECT_TRUE(p.warnings.empty());
    }
  }
}

// A hand-edited sync root that names no fixed folder is no sync root: a relative one would be
// taken from wherever the program was started, and the system sees a name only up to a NUL.
TEST_F(ConfigTest, SyncRootThatIsRelativeOrHoldsANulIsUnset) {
  struct Case {
    const char* name;
    std::string content;
    bool kept;
  } cases[] = {
      {"relative", object_text({{"sync_root", R"("Norvane Drive")"}}), false},
      {"dot relative", object_text({{"sync_root", R"("./Drive")"}}), false},
      {"empty", object_text({{"sync_root", R"("")"}}), false},
      {"NUL inside", object_text({{"sync_root", R"("/home/u/Drive\u0000/../etc")"}}), false},
      {"array form, relative", R"(["https://a.test", "https://w.test", "Drive", "m", "d", [], 45, 500])", false},
      {"absolute", object_text({{"sync_root", R"("/srv/Drive")"}}), true},
  };
  // Each case is read both by prepare and by load_client_config. An unusable sync_root is not a
  // load error: the field is cleared, one warning beginning "config.json: sync_root " is given,
  // and the rewritten file holds null.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    spit(dir.path() / "config.json", c.content);
    PrepareOptions o;
    o.env = kEnv;
    o.new_machine_id = [] { return std::optional<std::string>(kFixedId); };
    PreparedConfig p = prepare_client_config(dir.path(), o);
    EXPECT_FALSE(p.load_error.has_value());
    auto loaded = load_client_config(dir.path(), kEnv);
    ASSERT_TRUE(loaded.ok());
    if (c.kept) {
      EXPECT_EQ(p.config.sync_root, stdfs::path("/srv/Drive"));
      EXPECT_TRUE(p.warnings.empty());
      continue;
    }
    EXPECT_FALSE(p.config.sync_root.has_value());
    EXPECT_FALSE(loaded.value().sync_root.has_value());
    ASSERT_EQ(p.warnings.size(), 1u);
    EXPECT_EQ(p.warnings[0].rfind("config.json: sync_root ", 0), 0u) << p.warnings[0];
    EXPECT_NE(norvane::testing::read_file(dir.path() / "config.json").find("\"sync_root\": null"), std::string::npos);
  }
}

TEST_F(ConfigTest, LoadErrorKindsAndTexts) {
  struct Case {
    const char* name;
    std::string content;
    CoreErrorKind kind;
    const char* text;
  } cases[] = {
      {"missing key", object_text({{"debounce_ms", "<absent>"}}), CoreErrorKind::Json,
       "erreur JSON: missing field `debounce_ms` at line 1 column 1"},
      {"wrong type", object_text({{"poll_interval_secs", "30.0"}}), CoreErrorKind::Json,
       "erreur JSON: invalid type: floating point `30.0`, expected u64 at line 8 column 25"},
      {"byte-order mark", "\xEF\xBB\xBF{}", CoreErrorKind::Json, "erreur JSON: expected value at line 1 column 1"},
      {"not UTF-8", "{\"a\xff\": 1}", CoreErrorKind::Io, "erreur E/S: stream did not contain valid UTF-8"},
      {"short array", "[1]", CoreErrorKind::Json,
       "erreur JSON: invalid length 1, expected struct ClientConfig with 8 elements at line 1 column 1"},
  };
  for (const auto& c : cases) {
    spit(file(), c.content);
    auto r = load_client_config(dir_.path(), kEnv);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
}

// A missing file, and a data folder that is a plain file (ENOTDIR), both give defaults. Any other
// stat failure is an Io error that keeps the errno.
TEST_F(ConfigTest, MissingFileGivesDefaultsButOtherMetadataFailuresAreErrors) {
  auto missing = load_client_config(dir_.path(), kEnv);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing.value(), client_config_default(kEnv));

  // A data "folder" that is a file: ENOTDIR also means there is no config.json.
  spit(dir_.path() / "plain", "x");
  EXPECT_TRUE(load_client_config(dir_.path() / "plain", kEnv).ok());

  // Every Stat fails with EACCES while these faults last.
  fs::ScopedFsFaults faults([](fs::FsOp op, const stdfs::path&) { return op == fs::FsOp::Stat ? EACCES : 0; });
  auto denied = load_client_config(dir_.path(), kEnv);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().kind, CoreErrorKind::Io);
  EXPECT_EQ(denied.error().os_errno, EACCES);
}

// A file that cannot be read gives defaults, an Io load error and one warning, but it is not set
// aside or overwritten.
TEST_F(ConfigTest, ReadFailureKeepsTheFileAndRunsOnDefaults) {
  const std::string original = object_text({});
  spit(file(), original);
  {
    fs::ScopedFsFaults faults([](fs::FsOp op, const stdfs::path&) { return op == fs::FsOp::Read ? EIO : 0; });
    PreparedConfig p = prepare();
    ClientConfig expected = client_config_default(kEnv);
    expected.machine_id = kFixedId;
    EXPECT_EQ(p.config, expected);
    ASSERT_TRUE(p.load_error.has_value());
    EXPECT_EQ(p.load_error->kind, CoreErrorKind::Io);
    EXPECT_FALSE(p.invalid_copy.has_value());
    EXPECT_EQ(p.warnings.size(), 1u);
  }
  EXPECT_EQ(norvane::testing::read_file(file()), original);
  // config.json is still the only entry, so no copy and no temporary were left behind.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_.path()), stdfs::directory_iterator()), 1);
}

// A FIFO at the file's name is refused as Io rather than opened and waited on, and prepare neither
// moves it aside nor replaces it.
TEST_F(ConfigTest, FifoInPlaceOfTheFileIsRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  auto r = load_client_config(dir_.path(), kEnv);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, CoreErrorKind::Io);
  PreparedConfig p = prepare();
  EXPECT_FALSE(p.invalid_copy.has_value());
  struct stat st {};
  ASSERT_EQ(::lstat(file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "an unreadable entry is never replaced";
}

// Both prepares run in the same pinned second, so the second refused copy gets "-2" after the
// timestamp instead of overwriting the first.
TEST_F(ConfigTest, RejectedFilesWithinOneSecondAreAllKept) {
  spit(file(), "first");
  (void)prepare();
  spit(file(), "second");
  PreparedConfig p = prepare();
  const std::string base = (dir_.path() / "config.json.invalid-20231114T221320Z").string();
  EXPECT_EQ(norvane::testing::read_file(base), "first");
  EXPECT_EQ(norvane::testing::read_file(base + "-2"), "second");
  EXPECT_EQ(p.invalid_copy, stdfs::path(base + "-2"));
}

// When the refused file cannot be renamed aside, it is left as it was; the config runs on defaults
// with a single warning.
TEST_F(ConfigTest, RejectedFileThatCannotBeKeptIsNotOverwritten) {
  spit(file(), "{oops");
  fs::ScopedFsFaults faults([](fs::FsOp op, const stdfs::path&) { return op == fs::FsOp::Rename ? EROFS : 0; });
  PreparedConfig p = prepare();
  EXPECT_EQ(p.config.api_base_url, deployment::kDefaultApiOrigin);
  EXPECT_EQ(norvane::testing::read_file(file()), "{oops");
  EXPECT_EQ(p.warnings.size(), 1u);
}

// The empty machine id is regenerated in memory. Saving fails because the temporary cannot be
// opened, so the error is returned in save_error, and the file keeps its old content.
TEST_F(ConfigTest, UnwritableDataFolderStillGivesThePreparedConfig) {
  spit(file(), object_text({{"machine_id", R"("")"}}));
  const std::string before = norvane::testing::read_file(file());
  // Only the temporary file fails to open: reading the current file still works.
  fs::ScopedFsFaults faults([](fs::FsOp op, const stdfs::path& p) {
    return op == fs::FsOp::Open && p.filename() == "config.json.tmp" ? EACCES : 0;
  });
  PreparedConfig p = prepare();
  EXPECT_EQ(p.config.machine_id, kFixedId);
  ASSERT_TRUE(p.save_error.has_value());
  EXPECT_EQ(p.save_error->kind, CoreErrorKind::Io);
  EXPECT_EQ(norvane::testing::read_file(file()), before);
}

// The device name is HOSTNAME when it is set and valid UTF-8, even if empty. Otherwise it is the
// system host name when that is non-empty and valid, and otherwise "poste". " (Linux)" is always
// appended, and other systems' variables are ignored.
TEST(ConfigDefaults, DeviceNameFromTheEnvironmentElseTheSystemsHostName) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> system_host;
    const char* device_name;
  } cases[] = {
      {{{"HOSTNAME", "atelier"}}, "vm", "atelier (Linux)"},
      {{{"HOSTNAME", ""}}, "vm", " (Linux)"},  // set, though empty
      {{{"HOSTNAME", "bad\xff"}}, "vm", "vm (Linux)"},
      {{}, "vm", "vm (Linux)"},
      // Another system's variable names nothing here.
      {{{"COMPUTERNAME", "PC-1"}}, "vm", "vm (Linux)"},
      {{}, std::nullopt, "poste (Linux)"},
      {{}, "", "poste (Linux)"},
      {{}, "bad\xc3", "poste (Linux)"},
  };
  for (const auto& c : cases) {
    // Copied so that each lambda captures its own value.
    const auto system_host = c.system_host;
    ClientConfig d = client_config_default(env_of(c.env), [system_host] { return system_host; });
    EXPECT_EQ(d.device_name, c.device_name) << (c.system_host ? *c.system_host : "(no system host name)");
  }

  // The real system: its host name as the kernel reports it.
  struct utsname uts {};
  // Without an injected lookup, the name comes from the kernel's nodename.
  ASSERT_EQ(::uname(&uts), 0);
  EXPECT_EQ(default_device_name(env_of({}), system_host_name()), std::string(uts.nodename) + " (Linux)");

  // Defaults: no sync root, an empty machine id, no selected spaces, a 30 second poll interval and
  // a 2000 ms debounce.
  ClientConfig d = client_config_default(env_of({}), kNoHostName);
  EXPECT_EQ(d.api_base_url, deployment::kDefaultApiOrigin);
  EXPECT_EQ(d.web_base_url, default_web_base_url());
  EXPECT_EQ(default_web_base_url(), deployment::kDefaultWebOrigin);
  EXPECT_FALSE(d.sync_root.has_value());
  EXPECT_EQ(d.machine_id, "");
  EXPECT_TRUE(d.selected_space_ids.empty());
  EXPECT_EQ(d.poll_interval_secs, 30u);
  EXPECT_EQ(d.debounce_ms, 2000u);
}

TEST(ConfigDefaults, DeploymentOriginsAreBareHttpsOrigins) {
  const std::regex origin("https://[a-z0-9.-]+");
  for (std::string_view o :
       {deployment::kDefaultApiOrigin, deployment::kDefaultWebOrigin, deployment::kReplacedWebOrigin}) {
    EXPECT_TRUE(std::regex_match(std::string(o), origin)) << o;
  }
  EXPECT_NE(deployment::kReplacedWebOrigin, deployment::kDefaultWebOrigin);
}

// The pattern requires lowercase hex, version digit 4 and a variant digit from 8 to b; two calls
// must also differ.
TEST(ConfigDefaults, RandomMachineIdsAreCanonicalVersion4Uuids) {
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  auto a = random_uuid_v4();
  auto b = random_uuid_v4();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, uuid)) << *a;
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace norvane::core
