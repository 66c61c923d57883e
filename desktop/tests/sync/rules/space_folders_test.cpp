// Which spaces would share a folder: equal folders, one inside the other, compared by segment.
#include <gtest/gtest.h>

#include "norvane/sync/space_folders.hpp"

namespace norvane::sync_test {
namespace {

using Folders = std::vector<std::optional<std::string>>;
using Overlaps = std::vector<std::optional<size_t>>;

TEST(SpaceFolders, OverlapsAreEqualOrNestedFolders) {
  const std::optional<size_t> none;
  struct Case {
    Folders folders;
    Overlaps expected;
  };
  const Case cases[] = {
      {{"a", "b"}, {none, none}},
      {{"a", "a"}, {1, 0}},
      {{"outer", "outer/inner", "other"}, {1, 0, none}},
      {{"docs", "docs2", "doc"}, {none, none, none}},  // a prefix of the text is no folder inside
      {{"a/b/c", "a/b", "a"}, {1, 0, 0}},
      {{std::nullopt, "a", std::nullopt}, {none, none, none}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(sync::overlapping_folders(c.folders), c.expected);
}

TEST(SpaceFolders, FolderIsTheSlugElseTheIdAndNeverClimbs) {
  EXPECT_EQ(sync::canonical_space_folder(" équipe/notes/ ", "id"), "équipe/notes");
  EXPECT_EQ(sync::canonical_space_folder("  ", "sp-1"), "sp-1");
  EXPECT_EQ(sync::canonical_space_folder("", ".."), std::nullopt);
  EXPECT_EQ(sync::canonical_space_folder("../up", ".."), std::nullopt);
}

}  // namespace
}  // namespace norvane::sync_test
