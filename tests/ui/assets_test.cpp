/*
 * Tests the table of front-end files compiled into the program: its order, its lookup by path, and
 * whether it holds what the page needs. The page test starts from /index.html, pulls the paths out
 * of its markup and looks each one up again. The two tests that need real content skip themselves
 * when the table is empty, while the other two still run.
 */
#include "ui/assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

namespace {

using vorn::ui::all_assets;
using vorn::ui::Asset;
using vorn::ui::find_asset;

TEST(UiAssets, AreSortedAndUnique) {
  const auto assets = all_assets();
  // Looks for a neighbouring pair that is not strictly ascending. Using >= also catches equal
  // paths, so one pass proves both order and uniqueness.
  EXPECT_TRUE(std::adjacent_find(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) {
                return a.path >= b.path;
              }) == assets.end());
  for (const Asset& a : assets) {
    EXPECT_TRUE(a.path.starts_with("/")) << a.path;
    EXPECT_FALSE(a.mime.empty()) << a.path;
    // Compares addresses: the lookup must return the table's own entry, not an equal one.
    EXPECT_EQ(find_asset(a.path), &a) << a.path;
  }
}

TEST(UiAssets, FindsOnlyExactPaths) {
  // Near misses of a real path: lookup must not add a slash, resolve dot segments, ignore case or
  // supply an index page.
  for (std::string_view path : {"", "/", "index.html", "/index.html/", "/./index.html", "/../index.html",
                                "/INDEX.HTML", "/nope.js"}) {
    EXPECT_EQ(find_asset(path), nullptr) << path;
  }
}

TEST(UiAssets, CarryThePageAndEverythingItLoads) {
  if (all_assets().empty()) GTEST_SKIP() << "built without the front end (VORN_BUILD_UI=OFF)";
  const Asset* index = find_asset("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
  // A named copy, because the regex iterators below point into this string and it must outlive
  // them.
  const std::string html(index->bytes);
  EXPECT_NE(html.find("<div id=\"app\"></div>"), std::string::npos);
  EXPECT_NE(html.find("<title>Vorn</title>"), std::string::npos);

  // Every script, stylesheet and icon the page names is in the table, with its type.
  const std::regex ref(R"re((?:src|href)="(/[^"]+)")re");
  int scripts = 0;
  int styles = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator(); ++it) {
    // Group 1 is the path without its quotes: src="/a.js" gives /a.js. Only references starting
    // with a slash match.
    const std::string path = (*it)[1];
    const Asset* asset = find_asset(path);
    ASSERT_NE(asset, nullptr) << path;
    EXPECT_FALSE(asset->bytes.empty()) << path;
    if (path.ends_with(".js")) {
      ++scripts;
      EXPECT_EQ(asset->mime, "text/javascript; charset=utf-8");
    } else if (path.ends_with(".css")) {
      ++styles;
      EXPECT_EQ(asset->mime, "text/css; charset=utf-8");
    }
  }
  // Exact counts also keep the loop from passing without having matched anything.
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(styles, 1);
  ASSERT_NE(find_asset("/favicon.svg"), nullptr);
  EXPECT_EQ(find_asset("/favicon.svg")->mime, "image/svg+xml");
}

TEST(UiAssets, KeepBytesExactly) {
  if (all_assets().empty()) GTEST_SKIP() << "built without the front end (VORN_BUILD_UI=OFF)";
  const Asset* icon = find_asset("/favicon.svg");
  ASSERT_NE(icon, nullptr);
  EXPECT_TRUE(icon->bytes.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\""));
  // The final newline is part of the check, so trimming the file would fail here.
  EXPECT_TRUE(icon->bytes.ends_with("</svg>\n"));
  // The script keeps its non-ASCII text (the ellipsis of "Connecting…") as UTF-8.
  for (const Asset& a : all_assets()) {
    if (a.path.ends_with(".js")) {
      // The three escaped bytes are U+2026 in UTF-8. Every .js entry in the table has to contain
      // the text.
      EXPECT_NE(a.bytes.find("Connecting\xE2\x80\xA6"), std::string_view::npos);
    }
  }
}

}  // namespace
