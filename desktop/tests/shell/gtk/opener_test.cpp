// The opener on a machine where no application takes web addresses: its failure is a French
// sentence with the system's own detail after it, never the system's English text alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "desktop_services.hpp"
#include "norvane/testing/fresh_dir.hpp"

namespace gtk = norvane::shell::gtk;

namespace {

TEST(Opener, NoApplicationForTheAddressIsSaidInFrench) {
  // GIO reads the desktop's application lists once per process: the look happens in a process of
  // its own, whose lists are empty folders.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string empty = norvane::testing::fresh_dir("opener").string();
        for (const char* var : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"})
          ::setenv(var, empty.c_str(), 1);
        ::setenv("GIO_USE_VFS", "local", 1);
        auto opened = gtk::GioOpener().open_url("https://example.test/page");
        std::filesystem::remove_all(empty);
        std::fprintf(stderr, "[%s]\n", opened.ok() ? "opened" : opened.error().c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "\\[Aucune application n'a pu ouvrir l'adresse : Operation not supported\\]");
}

}  // namespace
