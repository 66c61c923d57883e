// The embedded page as the program serves it: what the built index.html refers to must be in the
// table with a type a browser accepts under nosniff, and the page must carry no inline script
// (the content security policy refuses them).
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>

#include "page_assets.hpp"

namespace {

using norvane::page::find_page_asset;
using norvane::page::page_assets;
using norvane::page::PageAsset;

// Copies exactly `size` bytes, so the text does not depend on the data having a terminating NUL.
std::string text_of(const PageAsset& asset) { return {reinterpret_cast<const char*>(asset.data), asset.size}; }

// "./assets/a.js" becomes "/assets/a.js" by dropping only the dot; any other reference is returned
// unchanged and must already be the table's absolute path to be found.
std::string path_of_reference(const std::string& ref) {
  if (ref.rfind("./", 0) == 0) return ref.substr(1);
  return ref;
}

TEST(PageAssets, IndexIsServedAsUtf8Html) {
  const PageAsset* index = find_page_asset("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_STREQ(index->mime, "text/html; charset=utf-8");
  EXPECT_NE(text_of(*index).find("<div id=\"root\"></div>"), std::string::npos);
}

TEST(PageAssets, EveryReferenceOfTheIndexIsEmbeddedWithItsType) {
  const std::string html = text_of(*find_page_asset("/index.html"));
  // Group 1 holds the attributes and group 2 the body; the lazy body stops at the first closing
  // tag, so each script element is one match.
  const std::regex script(R"(<script\b([^>]*)>([\s\S]*?)</script>)");
  int scripts = 0;
  for (std::sregex_iterator it(html.begin(), html.end(), script), end; it != end; ++it, ++scripts) {
    const std::string attributes = (*it)[1];
    EXPECT_EQ((*it)[2].length(), 0u) << "inline script in index.html: " << it->str();
    std::smatch src;
    // A script tag without a src attribute fails here, as does a src the table does not hold.
    ASSERT_TRUE(std::regex_search(attributes, src, std::regex(R"re(\bsrc="([^"]+)")re"))) << it->str();
    const PageAsset* asset = find_page_asset(path_of_reference(src[1]));
    ASSERT_NE(asset, nullptr) << src[1];
    EXPECT_STREQ(asset->mime, "text/javascript");
  }
  EXPECT_EQ(scripts, 1);

  // Matches only tags where rel comes before href; a link written the other way round counts as no
  // stylesheet and fails the count below.
  const std::regex stylesheet(R"re(<link\b[^>]*rel="stylesheet"[^>]*href="([^"]+)")re");
  int stylesheets = 0;
  for (std::sregex_iterator it(html.begin(), html.end(), stylesheet), end; it != end; ++it, ++stylesheets) {
    const PageAsset* asset = find_page_asset(path_of_reference((*it)[1]));
    ASSERT_NE(asset, nullptr) << (*it)[1];
    EXPECT_STREQ(asset->mime, "text/css");
  }
  EXPECT_EQ(stylesheets, 1);
  // Any attribute starting with "on" after white space (onclick=, ONLOAD =) fails the page.
  EXPECT_FALSE(std::regex_search(html, std::regex(R"(<[^>]*\son[a-z]+\s*=)", std::regex::icase)))
      << "inline event handler attribute in index.html";
}

TEST(PageAssets, TableHoldsOnlyTypedFilesUnderAbsolutePaths) {
  ASSERT_FALSE(page_assets().empty());
  // The empty view sorts before every path, and the strict comparison below makes a duplicate path
  // fail as well as a wrong order.
  std::string_view previous;
  for (const PageAsset& asset : page_assets()) {
    const std::string_view path = asset.path;
    EXPECT_EQ(path.front(), '/') << path;
    EXPECT_LT(previous, path) << "table not in path order";
    EXPECT_STRNE(asset.mime, "application/octet-stream") << path;
    EXPECT_EQ(find_page_asset(path), &asset);
    previous = path;
  }
}

TEST(PageAssets, UnknownPathsAreNotFound) {
  // The lookup is exact: no query stripping, no "/" to index, no relative or "../" normalisation.
  for (const char* path :
       {"/", "", "index.html", "/index.html?pwaPath=/", "/assets/", "/../index.html", "/missing.js"}) {
    EXPECT_EQ(find_page_asset(path), nullptr) << path;
  }
}

}  // namespace
