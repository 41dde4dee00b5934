/*
 * Checks the embedded file tree of the web page against what the page needs. One test compares the
 * set of paths with a full list, others check the content of scripts, fonts and icon
 * configuration, and one follows the references in the page, stylesheets and configuration files.
 * File content comes through Read, and Resolve turns a relative reference into a tree path before
 * it is looked up.
 */
#include "web/web_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace nalu::web {
namespace {

using ::testing::HasSubstr;

std::string Read(std::string_view path) {
  auto data = Files().ReadFile(path);
  // ASSERT cannot be used in a function that returns a value, so a missing file is recorded as a
  // failure and read as empty text, and the calling test goes on.
  EXPECT_TRUE(data.ok()) << path;
  return data.ok() ? std::string(*data) : std::string();
}

// The directory part of a tree path ("static/assets/css"; "" at the top).
std::string Dir(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Resolves a relative reference from a directory of the tree.
std::string Resolve(std::string dir, std::string ref) {
  // From "static/assets/css", "../font/a.css" first moves the directory up to "static/assets" and
  // then gives "static/assets/font/a.css". Only a leading "./" or leading run of "../" is handled.
  if (ref.starts_with("./")) ref.erase(0, 2);
  while (ref.starts_with("../")) {
    dir = Dir(dir);
    ref.erase(0, 3);
  }
  // At the top the directory is empty, and joining with a slash would give a path such as "/a.css"
  // that does not match the tree's form.
  return dir.empty() ? ref : dir + "/" + ref;
}

TEST(WebFilesTest, TreeHoldsEveryFileOfThePage) {
  std::set<std::string> want = {
      "html/usage.html",
      "static/assets/css/nalu.css",
      "static/assets/font/montserrat.css",
      "static/assets/favicon/apple-touch-icon.png",
      "static/assets/favicon/favicon-16x16.png",
      "static/assets/favicon/favicon-32x32.png",
      "static/assets/favicon/favicon.ico",
      "static/assets/favicon/android-chrome-192x192.png",
      "static/assets/favicon/android-chrome-256x256.png",
      "static/assets/favicon/mstile-150x150.png",
      "static/assets/favicon/safari-pinned-tab.svg",
      "static/assets/favicon/site.webmanifest",
      "static/assets/favicon/browserconfig.xml",
      "static/assets/img/Nalubox-logo.svg",
      "static/assets/img/corvane-logo.svg",
      "static/assets/img/corvane-form.svg",
      "static/assets/img/corvane-form-01.svg",
      "static/js/chart.min.js",
  };
  // Nine weights, two styles and two formats make 36 names, such as montserrat-latin-400.woff2 and
  // montserrat-latin-400italic.woff.
  for (int weight = 100; weight <= 900; weight += 100) {
    for (std::string style : {"", "italic"}) {
      for (std::string ext : {".woff2", ".woff"}) {
        want.insert("static/assets/font/montserrat-latin-" + std::to_string(weight) + style + ext);
      }
    }
  }
  // Guards the list itself: a name entered twice would vanish in the set and leave fewer than 54.
  ASSERT_EQ(want.size(), 18u + 36u);
  std::set<std::string> have;
  for (const auto& f : Files().Files()) {
    have.insert(std::string(f.path));
    EXPECT_FALSE(f.data.empty()) << f.path;
  }
  // Comparing whole sets fails on an extra file as well as a missing one, so adding an asset means
  // extending the list above.
  EXPECT_EQ(have, want);
}

TEST(WebFilesTest, ChartScriptIsThePackagedFileByteForByte) {
  // The macro gives the path of the packaged script. Binary mode keeps the bytes unchanged for the
  // comparison.
  std::ifstream in(NALU_WEB_CHART_JS, std::ios::binary);
  ASSERT_TRUE(in) << NALU_WEB_CHART_JS;
  std::stringstream packaged;
  packaged << in.rdbuf();
  const std::string embedded = Read("static/js/chart.min.js");
  EXPECT_EQ(embedded, packaged.str());
  // The version is looked for in the first 40 bytes only, so moving to another Chart.js version
  // means changing this text.
  EXPECT_THAT(embedded.substr(0, 40), HasSubstr("Chart.js v3.7.1"));
}

TEST(WebFilesTest, FontFilesAreWoffAndWoff2) {
  for (const auto& f : Files().Files()) {
    std::string_view path = f.path;
    if (path.ends_with(".woff2")) {
      // Each format opens with its own four-byte signature, so a file stored under the wrong
      // suffix fails here.
      EXPECT_EQ(f.data.substr(0, 4), "wOF2") << path;
    } else if (path.ends_with(".woff")) {
      EXPECT_EQ(f.data.substr(0, 4), "wOFF") << path;
    }
  }
}

// Every url() of the stylesheets and every local reference of the page
// names a file of the tree.
TEST(WebFilesTest, ReferencesResolveInsideTheTree) {
  // The first capture group of the pattern is the reference. The page lies in html/, but its
  // references are resolved from static, so its base differs from its own directory.
  struct Case {
    const char* file;
    const char* base;  // the directory references are relative to
    const char* pattern;
    // Without a lower bound, a pattern that matched nothing would let the test pass without
    // checking a reference.
    size_t min_refs;
  } cases[] = {
      {"static/assets/font/montserrat.css", "static/assets/font", R"(url\('([^']+)'\))", 36},
      {"static/assets/css/nalu.css", "static/assets/css", R"(url\('([^']+)'\))", 2},
      {"html/usage.html", "static", R"((?:href|src)="([^"#]+)\")", 10},
      {"static/assets/favicon/site.webmanifest", "static/assets/favicon", R"("src": "([^"]+)\")",
       2},
      {"static/assets/favicon/browserconfig.xml", "static/assets/favicon", R"(src="([^"]+)\")", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Text and regex are named variables because the iterators refer to them throughout the loop.
    const std::string text = Read(c.file);
    const std::regex re(c.pattern);
    size_t refs = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it) {
      std::string path = Resolve(c.base, (*it)[1].str());
      if (path == "usage/export") continue;  // the export endpoint, outside the tree
      // Counted after the skip, so the endpoint does not help to reach min_refs.
      ++refs;
      EXPECT_TRUE(Files().ReadFile(path).ok()) << (*it)[1].str() << " -> " << path;
    }
    EXPECT_GE(refs, c.min_refs);
  }
}

TEST(WebFilesTest, ManifestAndTileConfiguration) {
  const std::string manifest = Read("static/assets/favicon/site.webmanifest");
  // The manifest is searched as plain text, not parsed, so even the space after a colon has to
  // match.
  for (const char* want :
       {R"("name": "Nalubox")", R"("short_name": "Nalubox")", R"("theme_color": "#091227")",
        R"("background_color": "#091227")", R"("display": "standalone")", R"("sizes": "192x192")",
        R"("sizes": "256x256")"}) {
    EXPECT_THAT(manifest, HasSubstr(want));
  }
  const std::string tile = Read("static/assets/favicon/browserconfig.xml");
  EXPECT_THAT(tile, HasSubstr(R"(<square150x150logo src="mstile-150x150.png"/>)"));
  EXPECT_THAT(tile, HasSubstr("<TileColor>#091227</TileColor>"));
}

}  // namespace
}  // namespace nalu::web
