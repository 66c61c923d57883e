// get_config, set_sync_root and sync_status through the dispatcher.
#include <cerrno>
#include <vector>

#include "norvane/core/client_config.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/core/index.hpp"
#include "session_support.hpp"

namespace norvane::commands {
namespace {

using session_testing::read_file;
using session_testing::SessionFixture;
using session_testing::write_file;

// A parse failure is recorded as a test failure that shows the payload. An empty json::Value is
// then returned so the caller's lookups still run.
json::Value answer(const std::string& payload) {
  auto doc = json::parse(payload);
  EXPECT_TRUE(doc.ok()) << payload;
  return doc.ok() ? doc.value().root() : json::Value();
}

// The path is serialised by dump() rather than pasted into text, so spaces, quotes or a NUL byte
// stay part of the value.
std::string args_path(const std::string& path) { return json::Value{{"path", path}}.dump(); }

// A fresh fixture must list exactly these eight keys in this order, with sync_root null and the
// two timing defaults. Once the config lock is poisoned, the same command must answer the
// poisoned-lock text instead.
TEST(GetConfig, EightKeysInOrderWithNullRoot) {
  SessionFixture f;
  auto out = f.call("get_config");
  ASSERT_TRUE(out.ok) << out.payload;
  json::Value v = answer(out.payload);
  std::vector<std::string> keys;
  // Keys are collected in iteration order, so the comparison below checks their order as well as
  // the set.
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"api_base_url", "web_base_url", "sync_root", "machine_id", "device_name",
                                            "selected_space_ids", "poll_interval_secs", "debounce_ms"}));
  EXPECT_TRUE(v["sync_root"].is_null());
  EXPECT_EQ(v["poll_interval_secs"], 30);
  EXPECT_EQ(v["debounce_ms"], 2000);

  f.state().config.poison();
  EXPECT_EQ(f.call("get_config").payload, "poisoned lock: another task failed inside");
}

TEST(SetSyncRoot, Cases) {
  // Outside the fixture's folder, which each new fixture of this test starts afresh.
  const std::filesystem::path base =
      std::filesystem::temp_directory_path() / ("nv-session-roots-" + std::to_string(::getpid()));
  // Clearing first removes anything left by an earlier run with the same process id. Without it,
  // create_directory_symlink below would find the link already there.
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base / "Drive");
  std::filesystem::create_directories(base / "with space ");
  write_file(base / "file.txt", "x");
  // The case list accepts this link as a root and stores the link path as sent, not its target.
  std::filesystem::create_directory_symlink(base / "Drive", base / "link-to-drive");

  struct Case {
    std::string path;
    std::string failure;  // empty: accepted
  };
  // Existing absolute folders are accepted and stored exactly as sent, trailing slash or space
  // included. A regular file, a missing path, or a path with an added trailing space fails the
  // existence check. Relative, empty, or space-prefixed paths fail the absolute-path check.
  const Case cases[] = {
      {(base / "Drive").string(), ""},
      {(base / "with space ").string(), ""},  // taken exactly as sent
      {(base / "link-to-drive").string(), ""},
      {(base / "Drive/").string(), ""},
      {(base / "file.txt").string(), "Le dossier n'existe pas : " + (base / "file.txt").string()},
      {(base / "missing").string(), "Le dossier n'existe pas : " + (base / "missing").string()},
      {(base / "Drive").string() + " ", "Le dossier n'existe pas : " + (base / "Drive").string() + " "},
      {"Drive", "Le dossier doit être indiqué par un chemin absolu : Drive"},
      {"./Drive", "Le dossier doit être indiqué par un chemin absolu : ./Drive"},
      {" /tmp", "Le dossier doit être indiqué par un chemin absolu :  /tmp"},
      {"", "Le dossier doit être indiqué par un chemin absolu : "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Each case gets a new fixture, so a root accepted in one case cannot leak into the next.
    SessionFixture f;
    auto out = f.call("set_sync_root", args_path(c.path));
    const json::Value config = answer(f.call("get_config").payload);
    // The failure branch relies on read_file returning nullopt when config.json was never written.
    const auto file = read_file(f.data() / "config.json");
    if (c.failure.empty()) {
      EXPECT_TRUE(out.ok) << out.payload;
      EXPECT_EQ(out.payload, "null");
      EXPECT_EQ(config["sync_root"], c.path);
      ASSERT_TRUE(file.has_value());
      auto saved = core::parse_client_config(*file);
      ASSERT_TRUE(saved.ok());
      EXPECT_EQ(saved.value().sync_root, std::filesystem::path(c.path));
    } else {
      EXPECT_FALSE(out.ok);
      EXPECT_EQ(out.payload, c.failure);
      EXPECT_TRUE(config["sync_root"].is_null());
      // A refused root must not create config.json at all, not merely leave sync_root null in it.
      EXPECT_FALSE(file.has_value());
    }
  }
  // The scratch tree lives outside every fixture folder, so nothing else removes it.
  std::filesystem::remove_all(base);
}

// Each path below is absolute, yet it would put the synced files at the filesystem root, in the
// data folder, below it, or behind a link into it. Each must be refused with the "ne peut pas
// servir" text and leave sync_root null.
TEST(SetSyncRoot, FoldersThatCannotHoldTheSyncedFilesAreRefused) {
  SessionFixture f;
  std::filesystem::create_directories(f.data() / "webview");
  std::filesystem::create_directories(f.dir / "Drive");
  // This link's target is the data folder, so refusing it shows the check follows where a path
  // leads, not only its text.
  std::filesystem::create_directory_symlink(f.data(), f.dir / "link-to-data");
  // std::string(1, '\0') puts a NUL byte inside the string. The expected refusal shows the path is
  // not taken as the Drive folder that precedes the NUL.
  const std::string nul = (f.dir / "Drive").string() + std::string(1, '\0') + "/../x";
  for (const std::string& path :
       {std::string("/"), std::string("//"), std::string("/tmp/.."), f.data().string(), f.data().string() + "/",
        (f.data() / "webview").string(), (f.dir / "link-to-data").string(), nul}) {
    SCOPED_TRACE(path);
    auto out = f.call("set_sync_root", args_path(path));
    EXPECT_FALSE(out.ok);
    // The message repeats the path exactly as sent, so "//" and "/tmp/.." appear unnormalised.
    EXPECT_EQ(out.payload, "Ce dossier ne peut pas servir de dossier local : " + path);
    EXPECT_TRUE(answer(f.call("get_config").payload)["sync_root"].is_null());
  }
  // The folder that holds the data folder is not inside it.
  EXPECT_TRUE(f.call("set_sync_root", args_path(f.dir.string())).ok);
}

// The save opens config.json.tmp, and an EACCES there makes the command fail. get_config still
// returns the new root afterwards, so memory is updated before the save is attempted.
TEST(SetSyncRoot, FailedSaveKeepsTheNewRootInMemory) {
  SessionFixture f;
  const auto root = f.dir / "root";
  std::filesystem::create_directories(root);
  const auto tmp = f.data() / "config.json.tmp";
  // The callback returns the errno to inject for an operation and path, or 0 for none. Only the
  // open of the temporary file is made to fail.
  core::fs::ScopedFsFaults faults([&](core::fs::FsOp op, const std::filesystem::path& p) {
    return op == core::fs::FsOp::Open && p == tmp ? EACCES : 0;
  });
  auto out = f.call("set_sync_root", args_path(root.string()));
  EXPECT_FALSE(out.ok);
  // rfind(prefix, 0) == 0 checks that the payload starts with the prefix; the system error text
  // that follows is left unchecked.
  EXPECT_EQ(out.payload.rfind("erreur E/S: ", 0), 0u) << out.payload;
  EXPECT_EQ(answer(f.call("get_config").payload)["sync_root"], root.string());
}

TEST(SetSyncRoot, PoisonedConfigLock) {
  SessionFixture f;
  f.state().config.poison();
  auto out = f.call("set_sync_root", args_path(f.dir.string()));
  EXPECT_EQ(out.payload, "poisoned lock: another task failed inside");
  // A poisoned lock stops the command before any save, so config.json must not appear.
  EXPECT_FALSE(std::filesystem::exists(f.data() / "config.json"));
}

// Fills the index database and sets the pause and offline flags directly, so sync_status can be
// checked without any sync running.
struct StatusFixture : SessionFixture {
  void add_rows(core::SyncState state, int n) {
    // Opens, migrating first, the same index file that sync_status reads from the data folder.
    auto conn = core::open_and_migrate((data() / core::kIndexFileName).string());
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    for (int i = 0; i < n; ++i) {
      core::LocalFile row;
      // Paths are the state's text plus a counter, e.g. n = 2 gives endings "-0" and "-1". Each
      // upsert thus adds a distinct row.
      row.local_path = std::string("sp/") + core::to_text(state) + "-" + std::to_string(i);
      row.space_id = "sp";
      row.sync_state = state;
      ASSERT_TRUE(core::upsert_local_file(conn.value(), row).ok());
    }
  }
  void set_flags(bool paused, bool offline) {
    // Both flags are written through their locks, as the command reads them.
    ASSERT_TRUE(state().sync_paused.with([&](bool& v) { v = paused; }).ok());
    ASSERT_TRUE(state().offline.with([&](bool& v) { v = offline; }).ok());
  }
};

// Paused beats offline, offline beats pending, and any waiting upload or download gives "syncing"
// even with errors present. Conflicts alone give "error". Idle and Ignored rows are counted
// nowhere, and every count is reported whatever the state.
TEST(SyncStatus, StateTable) {
  using S = core::SyncState;
  struct Case {
    const char* name;
    bool paused, offline;
    std::vector<std::pair<S, int>> rows;
    std::string state;
    int64_t up, down, conflicts, errors;
  };
  // In "every pending state", uploads are PendingUpload 1 + Uploading 2 = 3 and downloads are
  // PendingDownload 3 + Downloading 4 = 7.
  const Case cases[] = {
      {"empty index", false, false, {}, "idle", 0, 0, 0, 0},
      {"idle and ignored rows count nowhere", false, false, {{S::Idle, 3}, {S::Ignored, 2}}, "idle", 0, 0, 0, 0},
      {"paused beats offline", true, true, {{S::PendingUpload, 1}}, "paused", 1, 0, 0, 0},
      {"offline beats pending", false, true, {{S::PendingDownload, 2}, {S::Error, 1}}, "offline", 0, 2, 0, 1},
      {"pending beats errors", false, false, {{S::PendingUpload, 1}, {S::Error, 5}}, "syncing", 1, 0, 0, 5},
      {"every pending state",
       false,
       false,
       {{S::PendingUpload, 1}, {S::Uploading, 2}, {S::PendingDownload, 3}, {S::Downloading, 4}},
       "syncing",
       3,
       7,
       0,
       0},
      {"conflicts alone", false, false, {{S::Conflict, 3}}, "error", 0, 0, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusFixture f;
    for (auto [state, n] : c.rows) f.add_rows(state, n);
    f.set_flags(c.paused, c.offline);
    auto out = f.call("sync_status");
    ASSERT_TRUE(out.ok) << out.payload;
    // The payload is compared as exact text, so key order and a null last_sync_at on a fresh state
    // are part of what is checked.
    EXPECT_EQ(out.payload, "{\"state\":\"" + c.state + "\",\"pending_uploads\":" + std::to_string(c.up) +
                               ",\"pending_downloads\":" + std::to_string(c.down) +
                               ",\"conflicts\":" + std::to_string(c.conflicts) +
                               ",\"errors\":" + std::to_string(c.errors) + ",\"last_sync_at\":null}");
  }
}

// A value placed in last_sync_at comes back unchanged. On a fixture whose index was never touched,
// sync_status leaves the index file behind.
TEST(SyncStatus, LastSuccessAndNewIndex) {
  StatusFixture f;
  ASSERT_TRUE(f.state().last_sync_at.with([](std::optional<uint64_t>& v) { v = 1700000000; }).ok());
  auto out = f.call("sync_status");
  EXPECT_EQ(answer(out.payload)["last_sync_at"], 1700000000u);
  // the index is created when missing
  EXPECT_TRUE(std::filesystem::exists(f.data() / core::kIndexFileName));
}

TEST(SyncStatus, FailuresAreReportedNeverCountedAsZero) {
  {
    // a count that fails must not read as "idle" while uploads wait
    StatusFixture f;
    f.add_rows(core::SyncState::PendingUpload, 1);
    {
      // This connection goes out of scope before sync_status opens the same file.
      auto conn = core::open_and_migrate((f.data() / core::kIndexFileName).string());
      ASSERT_TRUE(conn.ok());
      ASSERT_TRUE(conn.value().exec("DROP TABLE local_files").ok());
    }
    auto out = f.call("sync_status");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.payload.rfind("erreur SQLite: ", 0), 0u) << out.payload;
    // The SQLite error text must name the missing table.
    EXPECT_NE(out.payload.find("local_files"), std::string::npos) << out.payload;
  }
  {
    StatusFixture f;
    // A folder at the index path makes opening the database fail.
    std::filesystem::create_directory(f.data() / core::kIndexFileName);
    auto out = f.call("sync_status");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.payload.rfind("erreur SQLite: ", 0), 0u) << out.payload;
  }
  {
    StatusFixture f;
    // sync_status reads the offline flag, so poisoning that lock alone must surface as the
    // poisoned-lock text.
    f.state().offline.poison();
    EXPECT_EQ(f.call("sync_status").payload, "poisoned lock: another task failed inside");
  }
}

}  // namespace
}  // namespace norvane::commands
