// What a click allows a window to download, the name a download is saved under, and how the
// engine's file reaches the download folder without touching anything there (the engine itself,
// in the real program: navigation_guard_test.py's download checks).
#include <fcntl.h>
#include <linux/posix_acl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "click_entitlements.hpp"
#include "download_staging.hpp"
#include "downloads.hpp"
#include "norvane/core/utf8.hpp"
#include "norvane/testing/fresh_dir.hpp"

namespace gtk = norvane::shell::gtk;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The folder `name` in `dir` with `mode`, holding `entries`: "name/" a folder, else a file whose
// content is its name.
fs::path folder_of(const fs::path& dir, const std::string& name, mode_t mode, const std::vector<std::string>& entries) {
  const fs::path folder = dir / name;
  fs::create_directory(folder);
  for (const std::string& entry : entries) {
    if (entry.back() == '/')
      fs::create_directory(folder / entry.substr(0, entry.size() - 1));
    else
      write(folder / entry, entry);
  }
  EXPECT_EQ(::chmod(folder.c_str(), mode), 0) << folder;
  return folder;
}

// Set to a download folder: the next folder the download code makes is followed at once by a
// sweep of that download folder, as another running copy's would be between the making of a
// download's private folder and its lock (a moment no timing can pick).
std::optional<fs::path> sweep_after_next_folder;

// Set: run right after the next folder the download code makes, with the folder it was made in
// and its name, as someone who may rename in the download folder could (a moment no timing can
// pick).
std::function<void(int dir_fd, const char* name)> after_next_folder;

// A descriptor of a download's new folder that someone else holds locked, or -1.
int held_lock = -1;

}  // namespace

// The download code makes its folders with mkdirat: this one, linked into the test, runs the sweep
// and the action asked for right after the folder is made.
extern "C" int mkdirat(int dir_fd, const char* path, mode_t mode) noexcept {
  const int made = static_cast<int>(::syscall(SYS_mkdirat, dir_fd, path, mode));
  if (made == 0 && sweep_after_next_folder) {
    const int saved = errno;
    const fs::path folder = *std::exchange(sweep_after_next_folder, std::nullopt);
    gtk::remove_abandoned_downloads(folder);
    errno = saved;
  }
  if (made == 0 && after_next_folder) {
    const int saved = errno;
    std::exchange(after_next_folder, nullptr)(dir_fd, path);
    errno = saved;
  }
  return made;
}

// ---- names

TEST(DownloadName, AnOrdinaryVisibleNameOfAtMost255Bytes) {
  const std::string e = "\xC3\xA9";  // é, two bytes
  const std::pair<std::string, std::string> cases[] = {
      {"Rapport annuel.pdf", "Rapport annuel.pdf"},
      {"../../.bashrc", "bashrc"},
      {".profile", "profile"},
      {". .config", "config"},
      {"...", "téléchargement"},
      {"dossier/sous/note.txt", "note.txt"},
      {"a\nb\tc\x7f.txt", "a_b_c_.txt"},
      {"  espacé  ", "espacé"},
      {"", "téléchargement"},
      {"..", "téléchargement"},
      {"x/", "téléchargement"},
      // Too long: the stem is cut at a character's end, the extension stays.
      {repeat(e, 300) + ".pdf", repeat(e, 125) + ".pdf"},
      {"a" + repeat(e, 300) + ".tar.gz", "a" + repeat(e, 123) + ".tar.gz"},
      {repeat("x", 255), repeat("x", 255)},
      // An "extension" that would leave no room is no extension: the name is cut from its end.
      {"a." + repeat("x", 300), "a." + repeat("x", 253)},
  };
  for (const auto& [suggested, name] : cases) {
    EXPECT_EQ(gtk::download_file_name(suggested), name) << suggested;
    EXPECT_LE(name.size(), gtk::kMostNameBytes);
  }
}

TEST(DownloadName, TheNumberGoesBeforeTheExtensionAndStillFits) {
  const std::string e = "\xC3\xA9";
  const std::pair<std::string, std::string> cases[] = {
      {"Rapport annuel.pdf", "Rapport annuel (2).pdf"},
      {"photos.tar.gz", "photos (2).tar.gz"},
      {"notes", "notes (2)"},
      {"v1.2.zip", "v1.2 (2).zip"},
      // 255 bytes: " (2)" takes the room of the stem's last whole characters.
      {repeat(e, 125) + "a.pdf", repeat(e, 123) + " (2).pdf"},
      {repeat("x", 255), repeat("x", 251) + " (2)"},
  };
  for (const auto& [name, numbered] : cases) {
    const std::string got = gtk::numbered_file_name(name, 2);
    EXPECT_EQ(got, numbered) << name;
    EXPECT_LE(got.size(), gtk::kMostNameBytes);
    EXPECT_TRUE(norvane::core::is_valid_utf8(got));
  }
}

TEST(DownloadName, ANameTheFileSystemFindsTooLongIsShortenedNeverDropped) {
  // Some encrypted home folders take names of about 143 bytes: the file goes under a shorter
  // name, cut at a character's end with its extension kept, then numbered as usual.
  const std::string e = "\xC3\xA9";
  struct Case {
    std::string name;
    std::size_t most;  // longest name the fake file system takes
    std::vector<std::string> taken;
    std::string placed;
  };
  const Case cases[] = {
      {"Rapport annuel.pdf", 143, {}, "Rapport annuel.pdf"},
      {repeat("x", 200) + ".pdf", 143, {}, repeat("x", 139) + ".pdf"},
      {repeat(e, 100) + ".tar.gz", 143, {}, repeat(e, 68) + ".tar.gz"},
      {repeat(e, 100) + ".pdf", 142, {repeat(e, 69) + ".pdf"}, repeat(e, 67) + " (1).pdf"},
      {repeat("x", 200), 143, {repeat("x", 143), repeat("x", 139) + " (1)"}, repeat("x", 139) + " (2)"},
      {repeat("x", 200) + ".pdf", 40, {}, repeat("x", 36) + ".pdf"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> folder = c.taken;
    auto placed = gtk::place_under_free_name(c.name, [&](const std::string& candidate) {
      if (candidate.size() > c.most) return ENAMETOOLONG;
      if (std::find(folder.begin(), folder.end(), candidate) != folder.end()) return EEXIST;
      folder.push_back(candidate);
      return 0;
    });
    ASSERT_TRUE(placed.ok()) << c.name << ": errno " << placed.error();
    EXPECT_EQ(placed.value(), c.placed) << c.name;
    EXPECT_TRUE(norvane::core::is_valid_utf8(placed.value()));
  }
  // Another failure stops at once, and so does a file system that takes no sane name.
  int tries = 0;
  auto refused = gtk::place_under_free_name("notes.txt", [&](const std::string&) { return ++tries, EACCES; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), EACCES);
  EXPECT_EQ(tries, 1);
  auto tiny = gtk::place_under_free_name(
      repeat("x", 200) + ".pdf", [](const std::string& candidate) { return candidate.size() > 8 ? ENAMETOOLONG : 0; });
  ASSERT_FALSE(tiny.ok());
  EXPECT_EQ(tiny.error(), ENAMETOOLONG);
}

// ---- the private folder and the move out of it

TEST(StagedDownload, TheEnginesFileGoesToAFreeNameAndNothingElseIsTouched) {
  fs::path dir = norvane::testing::fresh_dir("downloads");
  fs::path victim = dir.parent_path() / (dir.filename().string() + "-victim.txt");
  write(victim, "un autre fichier");
  write(dir / "report.pdf", "le rapport de l'utilisateur");
  fs::create_symlink(victim, dir / "report (1).pdf");
  // The names the engine would use beside "report.pdf" hold the user's data.
  write(dir / "report.pdf.wkdownload", "brouillon");
  write(dir / "report.pdf.wkdownload~", "copie");

  auto staged = gtk::StagedDownload::begin(dir);
  ASSERT_TRUE(staged.ok()) << staged.error().text;
  const fs::path destination = staged->destination();
  const fs::path folder = destination.parent_path();
  EXPECT_EQ(folder.parent_path(), dir);
  EXPECT_EQ(folder.filename().string().front(), '.');
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_FALSE(fs::exists(destination));

  // What the engine does: its file, and its leftovers beside it.
  write(destination, "le téléchargement");
  write(destination.string() + ".wkdownload~", "reste");
  auto placed = staged->finish("report.pdf");
  ASSERT_TRUE(placed.ok()) << placed.error();
  EXPECT_EQ(placed.value(), dir / "report (2).pdf");
  EXPECT_EQ(read(dir / "report (2).pdf"), "le téléchargement");
  EXPECT_EQ(read(dir / "report.pdf"), "le rapport de l'utilisateur");
  EXPECT_EQ(read(dir / "report.pdf.wkdownload"), "brouillon");
  EXPECT_EQ(read(dir / "report.pdf.wkdownload~"), "copie");
  EXPECT_TRUE(fs::is_symlink(dir / "report (1).pdf"));
  EXPECT_EQ(read(victim), "un autre fichier");
  EXPECT_EQ(listing(dir), (std::vector<std::string>{"report (1).pdf", "report (2).pdf", "report.pdf",
                                                    "report.pdf.wkdownload", "report.pdf.wkdownload~"}));
  fs::remove(victim);
  fs::remove_all(dir);
}

TEST(StagedDownload, AFailedOrCancelledDownloadLeavesNothing) {
  fs::path dir = norvane::testing::fresh_dir("downloads");
  write(dir / "Facture 2026.pdf.wkdownload", "à l'utilisateur");
  {
    auto staged = gtk::StagedDownload::begin(dir);
    ASSERT_TRUE(staged.ok()) << staged.error().text;
    write(staged->destination().string() + ".wkdownload", "partiel");
    // Dropped without a finish, as after the engine's "failed".
  }
  // Gone at once, not at the next download's clean-up.
  EXPECT_EQ(listing(dir), std::vector<std::string>{"Facture 2026.pdf.wkdownload"});
  {
    auto staged = gtk::StagedDownload::begin(dir);
    ASSERT_TRUE(staged.ok()) << staged.error().text;
    // A "finished" whose file is missing moves nothing.
    auto placed = staged->finish("Facture 2026.pdf");
    ASSERT_FALSE(placed.ok());
    EXPECT_NE(placed.error().find("no file"), std::string::npos) << placed.error();
  }
  EXPECT_EQ(listing(dir), std::vector<std::string>{"Facture 2026.pdf.wkdownload"});
  EXPECT_EQ(read(dir / "Facture 2026.pdf.wkdownload"), "à l'utilisateur");
  fs::remove_all(dir);
}

TEST(StagedDownload, APrivateFolderLeftByAnEndedProgramGoesAndNothingElse) {
  fs::path dir = norvane::testing::fresh_dir("downloads");
  fs::path victim = dir.parent_path() / (dir.filename().string() + "-victim");
  fs::create_directory(victim);
  write(victim / "garde.txt", "à l'utilisateur");
  const std::string prefix = ".norvane-download-";
  const std::string file = "4d2c1b0a-9e8f-4a7b-8c6d-5e4f3a2b1c0d";
  // A program ended during a download: its private folder (0700) with what the engine writes
  // there (the partial file, its backup, GIO's temporary file), and a link of the file's name,
  // which goes as itself without being followed.
  const fs::path left = folder_of(dir, prefix + "0b7e3c1a-5f2d-4c8e-9a41-2d6f0e8b9c17", 0700,
                                  {file + ".wkdownload", file + ".wkdownload~", ".goutputstream-Q7zR2k"});
  fs::create_symlink(victim / "garde.txt", left / file);
  // Look-alikes: a link of that name to a folder of the user, a regular file of that name, a
  // folder of that name of another user, folders of other names.
  const fs::path link = dir / (prefix + "1c8f4d2b-6a3e-4d9f-8b52-3e7a1f9cad28");
  fs::create_directory_symlink(victim, link);
  const fs::path other_file = dir / (prefix + "2d9a5e3c-7b4f-4eaa-9c63-4f8b2aadbe39");
  write(other_file, "un fichier");
  const fs::path others = dir / (prefix + "3eab6f4d-8c5a-4fbb-8d74-5a9c3bbecf4a");
  fs::create_directory(others);
  write(others / "leur.txt", "à un autre");
  ASSERT_EQ(::chown((others / "leur.txt").c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chown(others.c_str(), 4242, 4242), 0);
  const fs::path other_name = dir / ".norvane-download-ancien";
  fs::create_directory(other_name);
  write(other_name / "garde.txt", "à l'utilisateur");
  write(dir / "Rapport.pdf", "le rapport");
  // The user's own folders, renamed to a private folder's name by someone who may rename in the
  // download folder: not what a download makes, so left whole.
  struct Kept {
    std::string id;
    mode_t mode;
    std::vector<std::string> entries;  // "name/": a folder
  };
  const Kept kept[] = {
      {"5b1e2a3c-4d5e-4f60-8a7b-9c0d1e2f3a4b", 0755, {"IMG_0001.jpg", "IMG_0002.jpg"}},
      {"6c2f3b4d-5e6f-4a71-9b8c-0d1e2f3a4b5c", 0755, {file, file + ".wkdownload"}},  // not a download's mode
      {"7d3a4c5e-6f70-4b82-8c9d-1e2f3a4b5c6d", 0700, {"Contrat.pdf"}},               // no download's name
      {"8e4b5d6f-7081-4c93-9dae-2f3a4b5c6d7e", 0700, {file + ".wkdownload", file + "/"}},
      // The names of two downloads: one download writes on one random name.
      {"9f5c6e70-8192-4da4-aebf-3a4b5c6d7e8f", 0700, {file, "5e3d2c1b-0a9f-4b8c-9d7e-6f5a4b3c2d1e.wkdownload"}},
  };
  for (const Kept& k : kept) folder_of(dir, prefix + k.id, k.mode, k.entries);
  auto still_whole = [&](const char* when) {
    for (const Kept& k : kept) {
      const fs::path folder = dir / (prefix + k.id);
      struct stat st {};
      if (::lstat(folder.c_str(), &st) != 0) {
        ADD_FAILURE() << when << ": " << k.id << " is gone";
        continue;
      }
      EXPECT_EQ(st.st_mode & 07777, k.mode) << when << ": " << k.id;
      std::vector<std::string> names;
      for (const std::string& entry : k.entries) {
        const bool sub = entry.back() == '/';
        names.push_back(sub ? entry.substr(0, entry.size() - 1) : entry);
        if (sub)
          EXPECT_TRUE(fs::is_directory(folder / names.back())) << when << ": " << k.id;
        else
          EXPECT_EQ(read(folder / entry), entry) << when << ": " << k.id;
      }
      std::sort(names.begin(), names.end());
      EXPECT_EQ(listing(folder), names) << when << ": " << k.id;
    }
  };

  // A download under way (of this program, or of another running) keeps its folder.
  auto live = gtk::StagedDownload::begin(dir);
  ASSERT_TRUE(live.ok()) << live.error().text;
  write(live->destination().string() + ".wkdownload", "en cours");
  // Another running copy sweeps while this download is being set up: right after the making of
  // its folder, before its lock.
  sweep_after_next_folder = dir;
  auto next = gtk::StagedDownload::begin(dir);
  ASSERT_TRUE(next.ok()) << next.error().text;
  EXPECT_FALSE(sweep_after_next_folder.has_value()) << "no folder was made";
  write(next->destination(), "le suivant");
  auto placed = next->finish("Suivant.pdf");
  ASSERT_TRUE(placed.ok()) << placed.error();
  EXPECT_EQ(read(dir / "Suivant.pdf"), "le suivant");

  EXPECT_FALSE(fs::exists(fs::symlink_status(left)));
  EXPECT_EQ(read(victim / "garde.txt"), "à l'utilisateur");
  EXPECT_EQ(listing(victim), std::vector<std::string>{"garde.txt"});
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read(other_file), "un fichier");
  EXPECT_EQ(read(others / "leur.txt"), "à un autre");
  EXPECT_EQ(read(other_name / "garde.txt"), "à l'utilisateur");
  EXPECT_EQ(read(dir / "Rapport.pdf"), "le rapport");
  EXPECT_EQ(read(live->destination().string() + ".wkdownload"), "en cours");
  still_whole("after a download");
  // At the next start, before any download, the same.
  live->discard();
  const fs::path again =
      folder_of(dir, prefix + "4fbc7a5e-9d6b-4acc-8e85-6bad4ccfd05b", 0700, {"5a0b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d"});
  gtk::remove_abandoned_downloads(dir);
  EXPECT_FALSE(fs::exists(fs::symlink_status(again)));
  still_whole("at the next start");
  std::vector<std::string> expected{".norvane-download-1c8f4d2b-6a3e-4d9f-8b52-3e7a1f9cad28",
                                    ".norvane-download-2d9a5e3c-7b4f-4eaa-9c63-4f8b2aadbe39",
                                    ".norvane-download-3eab6f4d-8c5a-4fbb-8d74-5a9c3bbecf4a",
                                    ".norvane-download-ancien",
                                    "Rapport.pdf",
                                    "Suivant.pdf"};
  for (const Kept& k : kept) expected.push_back(prefix + k.id);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listing(dir), expected);
  fs::remove(link);
  fs::remove_all(victim);
  fs::remove_all(dir);
}

TEST(StagedDownload, AUsersFolderSwappedForTheNewOneIsLeftAsItIs) {
  // Someone who may rename in the download folder exchanges the folder a download just made with
  // one of the user's that holds files: what is at the new name is not the folder made, and nothing
  // is done with it.
  fs::path dir = norvane::testing::fresh_dir("downloads");
  struct Case {
    std::string what;
    mode_t mode;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"private, two files", 0700, {"Contrat.pdf", "Relevé.pdf"}},
      {"two files", 0755, {"IMG_0001.jpg", "IMG_0002.jpg"}},
  };
  const auto swap = [](int dir_fd, const char* name) {
    ASSERT_EQ(::renameat2(dir_fd, name, dir_fd, "Dossier", RENAME_EXCHANGE), 0) << errno;
  };
  for (const Case& c : cases) {
    const fs::path users = folder_of(dir, "Dossier", c.mode, c.entries);
    after_next_folder = swap;
    {
      auto staged = gtk::StagedDownload::begin(dir);
      EXPECT_FALSE(after_next_folder) << c.what << ": no folder was made";
      EXPECT_FALSE(staged.ok()) << c.what << ": taken (and ended here)";
      if (!staged.ok()) {
        EXPECT_NE(staged.error().text.find("not the one just made"), std::string::npos) << staged.error().text;
      }
    }
    // The user's folder stays where it was put, as it was: its mode, its files; the folder made is
    // where it was put.
    const std::vector<std::string> in_dir = listing(dir);
    ASSERT_FALSE(in_dir.empty()) << c.what;
    EXPECT_EQ(in_dir.back(), "Dossier") << c.what;
    const auto moved_name = std::find_if(in_dir.begin(), in_dir.end(), [](const std::string& name) {
      return name.starts_with(".norvane-new-download-");
    });
    if (in_dir.size() != 2 || moved_name == in_dir.end()) {
      ADD_FAILURE() << c.what << ": the user's folder is gone, or moved to a download's name";
      for (const std::string& name : in_dir) fs::remove_all(dir / name);
      continue;
    }
    const fs::path moved = dir / *moved_name;
    struct stat st {};
    ASSERT_EQ(::lstat(moved.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.what;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.what;
    EXPECT_EQ(listing(moved), c.entries) << c.what;
    for (const std::string& entry : c.entries) EXPECT_EQ(read(moved / entry), entry) << c.what;
    EXPECT_TRUE(listing(users).empty()) << c.what;
    fs::remove_all(moved);
    fs::remove_all(users);
  }
  // An empty folder of the user's, of any mode, is what the folder made looks like wherever the
  // file system shows fixed modes: it is taken, and it held nothing. The download is saved, and an
  // empty folder still stands at the user's name.
  folder_of(dir, "Dossier", 0755, {});
  after_next_folder = swap;
  {
    auto staged = gtk::StagedDownload::begin(dir);
    ASSERT_TRUE(staged.ok()) << staged.error().text;
    write(staged->destination(), "le téléchargement");
    auto placed = staged->finish("Relevé.pdf");
    ASSERT_TRUE(placed.ok()) << placed.error();
  }
  EXPECT_EQ(listing(dir), (std::vector<std::string>{"Dossier", "Relevé.pdf"}));
  EXPECT_TRUE(fs::is_directory(dir / "Dossier"));
  EXPECT_TRUE(listing(dir / "Dossier").empty());
  fs::remove_all(dir / "Dossier");
  fs::remove(dir / "Relevé.pdf");
  // With no one in the way, the next download goes as ever.
  auto staged = gtk::StagedDownload::begin(dir);
  ASSERT_TRUE(staged.ok()) << staged.error().text;
  write(staged->destination(), "le téléchargement");
  auto placed = staged->finish("Contrat.pdf");
  ASSERT_TRUE(placed.ok()) << placed.error();
  EXPECT_EQ(listing(dir), std::vector<std::string>{"Contrat.pdf"});
  fs::remove_all(dir);
}

TEST(StagedDownload, TheFolderJustMadeIsTakenWhateverModeItsFileSystemShows) {
  // FAT, exFAT, NTFS and SMB mounts show every folder with the mount's fixed mode, whatever mkdirat
  // asked; a grpid mount gives a new folder its parent's group but no set-group-ID bit. Where the
  // file system keeps modes, the private folder is still the user's alone.
  fs::path dir = norvane::testing::fresh_dir("downloads");
  struct Case {
    std::string what;
    mode_t folder_mode;  // the download folder's
    mode_t shown;        // the mode the new folder shows
  };
  const Case cases[] = {
      {"a FAT or exFAT stick, an NTFS or SMB mount (0755)", 0755, 0755},
      {"a mount showing 0777 on its folders", 0755, 0777},
      {"a mount showing 0500", 0755, 0500},
      {"a grpid mount: no set-group-ID bit passed on", 02755, 0700},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(dir.c_str(), c.folder_mode), 0);
    after_next_folder = [&c](int dir_fd, const char* name) {
      ASSERT_EQ(::fchmodat(dir_fd, name, c.shown, 0), 0) << errno;
    };
    auto staged = gtk::StagedDownload::begin(dir);
    EXPECT_FALSE(after_next_folder) << c.what << ": no folder was made";
    ASSERT_TRUE(staged.ok()) << c.what << ": " << staged.error().text;
    struct stat st {};
    ASSERT_EQ(::lstat(staged->destination().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << c.what;
    write(staged->destination(), "le téléchargement");
    auto placed = staged->finish("rapport.pdf");
    ASSERT_TRUE(placed.ok()) << c.what << ": " << placed.error();
    EXPECT_EQ(listing(dir), std::vector<std::string>{"rapport.pdf"}) << c.what;
    EXPECT_EQ(read(dir / "rapport.pdf"), "le téléchargement") << c.what;
    fs::remove(dir / "rapport.pdf");
  }
  fs::remove_all(dir);
}

TEST(StagedDownload, ARefusedDownloadLeavesNoFolderOfItsOwn) {
  // Whatever refuses a download, the empty folder its set-up made goes with the refusal; what
  // stands at that name and is not that empty folder stays as it is.
  fs::path dir = norvane::testing::fresh_dir("downloads");
  const fs::path downloads = dir / "Téléchargements";
  struct Case {
    std::string what;
    mode_t folder_mode;
    std::function<void(int dir_fd, const char* name)> meanwhile;  // right after the folder is made
    std::string refusal;
    bool left;  // what stands at the new name is not the folder made, and stays
  };
  const Case cases[] = {
      {"other users may rename in the download folder", 0777, nullptr, "other users may rename", false},
      {"the new folder is locked by someone else", 0755,
       [](int dir_fd, const char* name) {
         held_lock = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         ASSERT_GE(held_lock, 0) << errno;
         ASSERT_EQ(::flock(held_lock, LOCK_EX | LOCK_NB), 0) << errno;
       },
       "in use", false},
      {"a file holding data put at its name", 0755,
       [](int dir_fd, const char* name) {
         ASSERT_EQ(::unlinkat(dir_fd, name, AT_REMOVEDIR), 0) << errno;
         const int fd = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
         ASSERT_GE(fd, 0) << errno;
         ASSERT_EQ(::write(fd, "à l'utilisateur", 16), 16);
         ::close(fd);
       },
       "cannot open", true},
      {"a file put into it", 0755,
       [](int dir_fd, const char* name) {
         const std::string inside = std::string(name) + "/Contrat.pdf";
         const int fd = ::openat(dir_fd, inside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
         ASSERT_GE(fd, 0) << errno;
         ::close(fd);
       },
       "not the one just made", true},
      {"given to another user", 0755,
       [](int dir_fd, const char* name) { ASSERT_EQ(::fchownat(dir_fd, name, 4242, 4242, 0), 0) << errno; },
       "not the one just made", true},
  };
  for (const Case& c : cases) {
    fs::create_directory(downloads);
    ASSERT_EQ(::chmod(downloads.c_str(), c.folder_mode), 0);
    after_next_folder = c.meanwhile;
    {
      auto staged = gtk::StagedDownload::begin(downloads);
      after_next_folder = nullptr;
      ASSERT_FALSE(staged.ok()) << c.what << ": taken";
      EXPECT_NE(staged.error().text.find(c.refusal), std::string::npos) << c.what << ": " << staged.error().text;
    }
    if (held_lock >= 0) ::close(std::exchange(held_lock, -1));
    const std::vector<std::string> left = listing(downloads);
    if (c.left) {
      ASSERT_EQ(left.size(), 1u) << c.what;
      EXPECT_TRUE(left[0].starts_with(".norvane-new-download-")) << c.what << ": " << left[0];
      const fs::path kept = downloads / left[0];
      if (fs::is_regular_file(kept)) {
        EXPECT_EQ(read(kept), "à l'utilisateur") << c.what;
      } else {
        EXPECT_LE(listing(kept).size(), 1u) << c.what;
      }
    } else {
      EXPECT_EQ(left, std::vector<std::string>{}) << c.what;
    }
    fs::remove_all(downloads);
  }
  fs::remove_all(dir);
}

TEST(StagedDownload, TheFolderJustMadeIsKnownWhateverTheUmaskOrTheGroupBitItInherits) {
  // A folder made in a folder with the set-group-ID bit has it too; the umask takes from 0700.
  fs::path dir = norvane::testing::fresh_dir("downloads");
  struct Case {
    mode_t folder_mode;
    mode_t umask_bits;
  };
  for (const Case c : {Case{02755, 022}, Case{0755, 0277}, Case{02750, 0377}, Case{0700, 0}}) {
    ASSERT_EQ(::chmod(dir.c_str(), c.folder_mode), 0);
    const mode_t before = ::umask(c.umask_bits);
    auto staged = gtk::StagedDownload::begin(dir);
    ::umask(before);
    ASSERT_TRUE(staged.ok()) << std::oct << c.folder_mode << " " << c.umask_bits << ": " << staged.error().text;
    struct stat st {};
    ASSERT_EQ(::lstat(staged->destination().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    write(staged->destination(), "le téléchargement");
    auto placed = staged->finish("Relevé.pdf");
    ASSERT_TRUE(placed.ok()) << placed.error();
    EXPECT_EQ(listing(dir), std::vector<std::string>{"Relevé.pdf"});
    fs::remove(placed.value());
  }
  fs::remove_all(dir);
}

// An access ACL of `entries`, as the kernel gives its attribute: version 2, then each entry's tag,
// permissions and id, little-endian.
std::string acl_value(const std::vector<gtk::AclEntry>& entries) {
  std::string value;
  auto put = [&](std::uint32_t n, int bytes) {
    for (int i = 0; i < bytes; ++i) value.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  };
  put(2, 4);
  for (const gtk::AclEntry& e : entries) put(e.tag, 2), put(e.perm, 2), put(e.id, 4);
  return value;
}

TEST(StagedDownload, OnlyAFolderOfTheUserThatNoOneElseMayRenameIn) {
  const uid_t me = 1000;
  const gid_t mine = 1000;  // the user's own group
  const gid_t shared = 100;
  const std::uint16_t rwx = ACL_READ | ACL_WRITE | ACL_EXECUTE, r_x = ACL_READ | ACL_EXECUTE;
  // Who else the user's own group has: no one, someone, or that cannot be read.
  enum class Members { kOnlyUser, kOthers, kUnreadable };
  const std::string others = "other users may rename what is in it";
  struct Case {
    std::string what;
    mode_t mode;
    uid_t owner;
    gid_t group;
    std::optional<std::vector<gtk::AclEntry>> acl;  // no entries: none; nothing: it cannot be read
    Members members;
    std::string refusal;  // what the refusal says; empty: taken
  };
  using E = gtk::AclEntry;
  const std::vector<E> no_acl;
  const Case cases[] = {
      {"0755", S_IFDIR | 0755, me, mine, no_acl, Members::kOthers, ""},
      {"0700", S_IFDIR | 0700, me, mine, no_acl, Members::kOthers, ""},
      {"the user's private group", S_IFDIR | 0775, me, mine, no_acl, Members::kOnlyUser, ""},
      {"the user's group with another member", S_IFDIR | 0775, me, mine, no_acl, Members::kOthers, others},
      {"the user's group, its members unread", S_IFDIR | 0775, me, mine, no_acl, Members::kUnreadable, "cannot"},
      {"a group that is not the user's", S_IFDIR | 0775, me, shared, no_acl, Members::kOnlyUser, others},
      {"anyone", S_IFDIR | 0777, me, mine, no_acl, Members::kOnlyUser, others},
      // Sticky: no one renames what is not theirs.
      {"anyone, sticky", S_IFDIR | 01777, me, mine, no_acl, Members::kUnreadable, ""},
      {"a shared group, sticky", S_IFDIR | 01775, me, mine, no_acl, Members::kOthers, ""},
      {"another user's", S_IFDIR | 0755, 1001, mine, no_acl, Members::kOnlyUser, "another user"},
      {"not a folder", S_IFREG | 0644, me, mine, no_acl, Members::kOnlyUser, "not a folder"},
      // An access ACL: the group bits show its mask, not what the folder's group may do.
      {"ACL: another user may write", S_IFDIR | 0775, me, mine,
       std::vector<E>{{ACL_USER_OBJ, rwx, 0},
                      {ACL_USER, rwx, 1001},
                      {ACL_GROUP_OBJ, r_x, 0},
                      {ACL_MASK, rwx, 0},
                      {ACL_OTHER, r_x, 0}},
       Members::kOnlyUser, others},
      {"ACL: a group may write", S_IFDIR | 0775, me, mine,
       std::vector<E>{{ACL_USER_OBJ, rwx, 0},
                      {ACL_GROUP_OBJ, r_x, 0},
                      {ACL_GROUP, rwx, shared},
                      {ACL_MASK, rwx, 0},
                      {ACL_OTHER, r_x, 0}},
       Members::kOnlyUser, others},
      {"ACL: the user's group with another member may write", S_IFDIR | 0775, me, mine,
       std::vector<E>{{ACL_USER_OBJ, rwx, 0},
                      {ACL_GROUP_OBJ, r_x, 0},
                      {ACL_GROUP, rwx, mine},
                      {ACL_MASK, rwx, 0},
                      {ACL_OTHER, r_x, 0}},
       Members::kOthers, others},
      {"ACL: the folder's group may write", S_IFDIR | 0775, me, shared,
       std::vector<E>{{ACL_USER_OBJ, rwx, 0}, {ACL_GROUP_OBJ, rwx, 0}, {ACL_MASK, rwx, 0}, {ACL_OTHER, r_x, 0}},
       Members::kOnlyUser, others},
      {"ACL: others may write", S_IFDIR | 0757, me, mine,
       std::vector<E>{{ACL_USER_OBJ, rwx, 0}, {ACL_GROUP_OBJ, r_x, 0}, {ACL_OTHER, rwx, 0}}, Members::kOnlyUser,
       others},
      {"ACL: only the owner's entries and a mask", S_IFDIR | 0775, me, shared,
       std::vector<E>{{ACL_USER_OBJ, rwx, 0},
                      {ACL_USER, rwx, me},
                      {ACL_GROUP_OBJ, r_x, 0},
                      {ACL_MASK, rwx, 0},
                      {ACL_OTHER, r_x, 0}},
       Members::kOthers, ""},
      {"ACL: the mask takes write from every entry", S_IFDIR | 0755, me, shared,
       std::vector<E>{{ACL_USER_OBJ, rwx, 0},
                      {ACL_USER, rwx, 1001},
                      {ACL_GROUP_OBJ, rwx, 0},
                      {ACL_GROUP, rwx, shared},
                      {ACL_MASK, r_x, 0},
                      {ACL_OTHER, r_x, 0}},
       Members::kOthers, ""},
      {"ACL: the user's private group may write", S_IFDIR | 0775, me, shared,
       std::vector<E>{{ACL_USER_OBJ, rwx, 0},
                      {ACL_GROUP_OBJ, r_x, 0},
                      {ACL_GROUP, rwx, mine},
                      {ACL_MASK, rwx, 0},
                      {ACL_OTHER, r_x, 0}},
       Members::kOnlyUser, ""},
      {"ACL: another user may write, sticky", S_IFDIR | 01775, me, mine,
       std::vector<E>{{ACL_USER_OBJ, rwx, 0},
                      {ACL_USER, rwx, 1001},
                      {ACL_GROUP_OBJ, r_x, 0},
                      {ACL_MASK, rwx, 0},
                      {ACL_OTHER, r_x, 0}},
       Members::kOnlyUser, ""},
      {"an ACL that cannot be read", S_IFDIR | 0755, me, mine, std::nullopt, Members::kOnlyUser, "ACL"},
      {"an ACL that cannot be read, sticky", S_IFDIR | 01755, me, mine, std::nullopt, Members::kOnlyUser, ""},
  };
  for (const Case& c : cases) {
    struct stat st {};
    st.st_mode = c.mode;
    st.st_uid = c.owner;
    st.st_gid = c.group;
    const norvane::Result<std::vector<E>, std::string> acl =
        c.acl ? norvane::Result<std::vector<E>, std::string>(*c.acl)
              : norvane::Result<std::vector<E>, std::string>(
                    norvane::err(std::string("its access ACL cannot be read: EIO")));
    auto group_has_others = [&](gid_t group) -> norvane::Result<bool, std::string> {
      if (group != mine) return true;
      if (c.members == Members::kUnreadable) return norvane::err("the members of group 1000 cannot be read: EIO");
      return c.members == Members::kOthers;
    };
    const auto refusal = gtk::download_folder_refusal(st, me, mine, acl, group_has_others);
    if (c.refusal.empty()) {
      EXPECT_FALSE(refusal.has_value()) << c.what << ": " << (refusal ? refusal->text : "");
    } else if (!refusal) {
      ADD_FAILURE() << c.what << ": taken";
    } else {
      EXPECT_NE(refusal->text.find(c.refusal), std::string::npos) << c.what << ": " << refusal->text;
      // What the user is told: only others' rights are "others may write".
      EXPECT_EQ(refusal->why, c.refusal == others ? norvane::shell::DownloadFailure::FolderOthersMayWrite
                                                  : norvane::shell::DownloadFailure::FolderUnusable)
          << c.what;
    }
  }
  fs::path dir = norvane::testing::fresh_dir("downloads");
  auto missing = gtk::StagedDownload::begin(dir / "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text.find("absent"), std::string::npos) << missing.error().text;
  fs::remove_all(dir);
}

TEST(StagedDownload, AnAccessAclIsReadAsTheKernelGivesIt) {
  const std::vector<gtk::AclEntry> entries{{ACL_USER_OBJ, 7, 0xffffffff},  {ACL_USER, 7, 0x12345678},
                                           {ACL_GROUP_OBJ, 5, 0xffffffff}, {ACL_GROUP, 6, 100},
                                           {ACL_MASK, 7, 0xffffffff},      {ACL_OTHER, 4, 0xffffffff}};
  const auto parsed = gtk::parse_access_acl(acl_value(entries));
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ((*parsed)[i].tag, entries[i].tag) << i;
    EXPECT_EQ((*parsed)[i].perm, entries[i].perm) << i;
    EXPECT_EQ((*parsed)[i].id, entries[i].id) << i;
  }
  // Not an access ACL: another version, a cut entry, a tag no ACL has, nothing at all.
  std::string version_1 = acl_value(entries);
  version_1[0] = 1;
  EXPECT_FALSE(gtk::parse_access_acl(version_1).has_value());
  EXPECT_FALSE(gtk::parse_access_acl(acl_value(entries).substr(0, 4 + 8 * 2 + 3)).has_value());
  EXPECT_FALSE(gtk::parse_access_acl(acl_value({{ACL_USER_OBJ, 7, 0}, {0x40, 7, 0}})).has_value());
  EXPECT_FALSE(gtk::parse_access_acl("").has_value());
}

TEST(StagedDownload, AFolderWhoseAclLetsAnotherAccountWriteTakesNoDownload) {
  fs::path dir = norvane::testing::fresh_dir("downloads");
  const fs::path downloads = dir / "Téléchargements";
  fs::create_directory(downloads);
  ASSERT_EQ(::chmod(downloads.c_str(), 0755), 0);
  const std::uint16_t rwx = ACL_READ | ACL_WRITE | ACL_EXECUTE, r_x = ACL_READ | ACL_EXECUTE;
  const std::string shared = acl_value({{ACL_USER_OBJ, rwx, 0},
                                        {ACL_USER, rwx, 4242},
                                        {ACL_GROUP_OBJ, r_x, 0},
                                        {ACL_MASK, rwx, 0},
                                        {ACL_OTHER, r_x, 0}});
  if (::setxattr(downloads.c_str(), "system.posix_acl_access", shared.data(), shared.size(), 0) != 0) {
    const int e = errno;
    fs::remove_all(dir);
    if (e == ENOTSUP) GTEST_SKIP() << "no ACLs on the test's file system";
    FAIL() << "cannot set an ACL: errno " << e;
  }
  struct stat st {};
  ASSERT_EQ(::stat(downloads.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0775u) << "the group bits show the mask";
  auto refused = gtk::StagedDownload::begin(downloads);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text.find("other users may rename what is in it"), std::string::npos)
      << refused.error().text;
  EXPECT_TRUE(listing(downloads).empty());

  // The user's own entry and a mask: the same mode, no one else may write.
  const std::string own = acl_value({{ACL_USER_OBJ, rwx, 0},
                                     {ACL_USER, rwx, static_cast<std::uint32_t>(::geteuid())},
                                     {ACL_GROUP_OBJ, r_x, 0},
                                     {ACL_MASK, rwx, 0},
                                     {ACL_OTHER, r_x, 0}});
  ASSERT_EQ(::setxattr(downloads.c_str(), "system.posix_acl_access", own.data(), own.size(), 0), 0) << errno;
  auto staged = gtk::StagedDownload::begin(downloads);
  ASSERT_TRUE(staged.ok()) << staged.error().text;
  write(staged->destination(), "le téléchargement");
  auto placed = staged->finish("Rapport.pdf");
  ASSERT_TRUE(placed.ok()) << placed.error();
  EXPECT_EQ(listing(downloads), std::vector<std::string>{"Rapport.pdf"});
  fs::remove_all(dir);
}

// ---- what a click allows

namespace {

const std::string kApp = "http://127.0.0.1:9/";
const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;

}  // namespace

TEST(ClickEntitlements, AnotherLoadsRedirectAllowsNothing) {
  // The user clicks an ordinary link; a hidden frame then loads /redir, redirected to an
  // attachment: at once, while the click's own load is under way, and after it got its page.
  gtk::ClickEntitlements clicks;
  clicks.clicked(kApp + "page", t0);
  const auto own = clicks.load_started(kApp + "page", t0);
  EXPECT_NE(own, 0u);
  const auto hidden = clicks.load_started(kApp + "redir", t0 + 1s);
  EXPECT_EQ(hidden, 0u);
  clicks.redirected(hidden, kApp + "redir", kApp + "late.sh", t0 + 1s);
  // Even a redirect reported for the click's own load must start at an address it allowed.
  clicks.redirected(own, kApp + "redir", kApp + "late.sh", t0 + 1s);
  EXPECT_FALSE(clicks.take_response(kApp + "late.sh", t0 + 1s));
  EXPECT_FALSE(clicks.take_download(kApp + "late.sh", t0 + 1s));
  // A second load of the very address clicked is not the click's: its redirects allow nothing.
  const auto again = clicks.load_started(kApp + "page", t0 + 2s);
  EXPECT_EQ(again, 0u);
  clicks.redirected(again, kApp + "page", kApp + "late.sh", t0 + 2s);
  EXPECT_FALSE(clicks.take_response(kApp + "late.sh", t0 + 2s));
  // The click's page is its answer: nothing is left to allow afterwards.
  EXPECT_TRUE(clicks.take_response(kApp + "page", t0 + 3s));
  EXPECT_FALSE(clicks.take_response(kApp + "page", t0 + 4s));
  EXPECT_FALSE(clicks.take_download(kApp + "page", t0 + 4s));
}

TEST(ClickEntitlements, AnInPageAnchorAllowsNothing) {
  // A click on "#conditions" scrolls the document it was made in and loads nothing: the
  // document's reload, a hidden frame of its address or a script's link to it are no click's.
  // The engine tells neither which frame a navigation is for nor what its document is, so no
  // click on an address with a fragment is taken for a load.
  for (const std::string& anchor : {kApp + "page?x=1#conditions", kApp + "page?x=1#"}) {
    gtk::ClickEntitlements clicks;
    clicks.clicked(anchor, t0);
    EXPECT_EQ(clicks.load_started(kApp + "page?x=1", t0 + 1s), 0u) << anchor;
    EXPECT_FALSE(clicks.take_response(kApp + "page?x=1", t0 + 1s)) << anchor;
    EXPECT_FALSE(clicks.take_download(kApp + "page?x=1", t0 + 1s)) << anchor;
    EXPECT_FALSE(clicks.take_download(anchor, t0 + 1s)) << anchor;
  }
}

TEST(ClickEntitlements, TheClicksOwnRedirectedDownloadOnce) {
  gtk::ClickEntitlements clicks;
  clicks.clicked(kApp + "f", t0);
  const auto load = clicks.load_started(kApp + "f", t0);
  ASSERT_NE(load, 0u);
  clicks.redirected(load, kApp + "f", "http://127.0.0.1:8/redir", t0 + 1s);
  clicks.redirected(load, "http://127.0.0.1:8/redir", kApp + "Rapport.pdf", t0 + 2s);
  EXPECT_TRUE(clicks.take_response(kApp + "Rapport.pdf", t0 + 3s));
  clicks.allow_download(kApp + "Rapport.pdf", t0 + 3s);
  EXPECT_TRUE(clicks.take_download(kApp + "Rapport.pdf", t0 + 3s));
  EXPECT_FALSE(clicks.take_download(kApp + "Rapport.pdf", t0 + 3s));
  EXPECT_FALSE(clicks.take_response(kApp + "f", t0 + 3s));
}

TEST(ClickEntitlements, ADownloadLinkIsItsOwnAddressOnly) {
  // The engine downloads a `download` link without a load: the click's own address, once.
  gtk::ClickEntitlements clicks;
  clicks.clicked(kApp + "f?by=user", t0);
  EXPECT_FALSE(clicks.take_download(kApp + "f?by=other", t0));
  EXPECT_TRUE(clicks.take_download(kApp + "f?by=user", t0));
  EXPECT_FALSE(clicks.take_download(kApp + "f?by=user", t0));
  // No download link for an address whose load the click already started.
  clicks.clicked(kApp + "g", t0);
  ASSERT_NE(clicks.load_started(kApp + "g", t0), 0u);
  EXPECT_FALSE(clicks.take_download(kApp + "g", t0));
}

TEST(ClickEntitlements, NothingOutlivesTheShortTimeOrTheLoad) {
  gtk::ClickEntitlements clicks;
  clicks.clicked(kApp + "slow", t0);
  const auto load = clicks.load_started(kApp + "slow", t0);
  // A redirect within the time renews nothing.
  clicks.redirected(load, kApp + "slow", kApp + "slower", t0 + gtk::ClickEntitlements::kLife - 1s);
  EXPECT_FALSE(clicks.take_response(kApp + "slower", t0 + gtk::ClickEntitlements::kLife + 1s));
  // A load that fails ends what its click allowed.
  clicks.clicked(kApp + "down", t0);
  const auto failed = clicks.load_started(kApp + "down", t0);
  clicks.load_ended(failed);
  EXPECT_FALSE(clicks.take_response(kApp + "down", t0 + 1s));
  // A download the response decision allowed waits no longer either.
  clicks.clicked(kApp + "x", t0);
  EXPECT_TRUE(clicks.take_response(kApp + "x", t0));
  clicks.allow_download(kApp + "x", t0);
  EXPECT_FALSE(clicks.take_download(kApp + "x", t0 + gtk::ClickEntitlements::kLife + 1s));
}
