// Where a download from a program window is saved: never over a file that exists, under the
// name a browser would pick (the real program: navigation_guard_test.py's download checks).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "downloads.hpp"
#include "navigation.hpp"
#include "norvane/testing/fresh_dir.hpp"
#include "web_window.hpp"

namespace gtk = norvane::shell::gtk;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(DownloadName, TheLastComponentWithoutControlCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"Rapport annuel.pdf", "Rapport annuel.pdf"},
      {"../../.bashrc", ".bashrc"},
      {"dossier/sous/note.txt", "note.txt"},
      {"a\nb\tc\x7f.txt", "a_b_c_.txt"},
      {"  espacé  ", "espacé"},
      {"", "téléchargement"},
      {"..", "téléchargement"},
      {"x/", "téléchargement"},
      {".", "téléchargement"},
  };
  for (const auto& [suggested, name] : cases) EXPECT_EQ(gtk::download_file_name(suggested), name) << suggested;
}

TEST(DownloadName, TheNumberGoesBeforeTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"Rapport annuel.pdf", "Rapport annuel (2).pdf"},
      {"photos.tar.gz", "photos (2).tar.gz"},
      {"notes", "notes (2)"},
      {".profile", ".profile (2)"},
      {"v1.2.zip", "v1.2 (2).zip"},
      {".tar.gz", ".tar (2).gz"},
  };
  for (const auto& [name, numbered] : cases) EXPECT_EQ(gtk::numbered_file_name(name, 2), numbered) << name;
}

TEST(DownloadFile, AnExistingFileIsNeverTouched) {
  fs::path dir = norvane::testing::fresh_dir("downloads");
  write(dir / "Rapport annuel.pdf", "le rapport de l'utilisateur");
  // A link under the next name, even one that leads nowhere, is taken as well: never followed.
  fs::create_symlink(dir / "ailleurs.pdf", dir / "Rapport annuel (1).pdf");

  auto first = gtk::create_download_file(dir, "Rapport annuel.pdf");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value(), dir / "Rapport annuel (2).pdf");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(first.value())));
  EXPECT_EQ(fs::file_size(first.value()), 0u);

  auto second = gtk::create_download_file(dir, "Rapport annuel.pdf");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value(), dir / "Rapport annuel (3).pdf");

  EXPECT_EQ(read(dir / "Rapport annuel.pdf"), "le rapport de l'utilisateur");
  EXPECT_FALSE(fs::exists(dir / "ailleurs.pdf"));
  EXPECT_TRUE(fs::is_symlink(dir / "Rapport annuel (1).pdf"));

  auto fresh = gtk::create_download_file(dir, "neuf.txt");
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(fresh.value(), dir / "neuf.txt");
  fs::remove_all(dir);
}

TEST(DownloadFile, AFolderThatCannotTakeItSaysSo) {
  fs::path dir = norvane::testing::fresh_dir("downloads");
  auto made = gtk::create_download_file(dir / "absent", "x.txt");
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error().find("cannot create"), std::string::npos) << made.error();
  fs::remove_all(dir);
}

TEST(DownloadStart, OnlyAnAddressTheUsersClickAskedFor) {
  gtk::WebWindow w;
  const std::string f = "http://127.0.0.1:9/f";
  // A navigation no gesture started, and a redirect that follows none, entitle nothing.
  gtk::note_user_request(w, f, false, false);
  gtk::note_user_request(w, "http://127.0.0.1:9/blob", false, true);
  EXPECT_FALSE(gtk::take_user_request(w, f));
  EXPECT_FALSE(gtk::take_user_request(w, "http://127.0.0.1:9/blob"));
  // A click entitles its address once, and the redirect that follows it.
  gtk::note_user_request(w, f, true, false);
  gtk::note_user_request(w, "http://127.0.0.1:9/blob", false, true);
  EXPECT_FALSE(gtk::take_user_request(w, f + "?other"));
  EXPECT_TRUE(gtk::take_user_request(w, f));
  EXPECT_FALSE(gtk::take_user_request(w, f));
  EXPECT_TRUE(gtk::take_user_request(w, "http://127.0.0.1:9/blob"));
}
