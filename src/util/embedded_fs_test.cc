/*
 * Checks the tree through its public calls, mostly on one small sample with nested directories, a
 * top-level file and an empty file. Successful lookups are compared by content, failed ones by
 * their full message. Trees that cannot be built end the process, so those cases run as death
 * tests.
 */
#include "util/embedded_fs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nalu {
namespace {

using ::testing::ElementsAre;

// The numbered names make byte order differ from numeric order: '0' sorts before '_', so
// "10_c.sql" precedes "1_a.sql". The "static" directory holds both a file and a subdirectory, so
// its listing has to merge the two kinds.
EmbeddedFS SampleTree() {
  return EmbeddedFS({
      {"files/2_b.sql", "bb"},
      {"files/10_c.sql", "cccc"},
      {"files/1_a.sql", "a"},
      {"static/css/site.css", "body{}"},
      {"static/empty.txt", ""},
      {"index.html", "<html>"},
  });
}

// Both spellings of the root must give the same listing. The "static" row also shows that files
// two levels down appear only through their directory.
TEST(EmbeddedFSTest, ReadDirListsDirectChildrenSortedByName) {
  EmbeddedFS fs = SampleTree();
  struct Case {
    std::string dir;
    std::vector<DirEntry> want;
  } cases[] = {
      {"files", {{"10_c.sql", false, 4}, {"1_a.sql", false, 1}, {"2_b.sql", false, 2}}},
      {".", {{"files", true, 0}, {"index.html", false, 6}, {"static", true, 0}}},
      {"", {{"files", true, 0}, {"index.html", false, 6}, {"static", true, 0}}},
      {"static", {{"css", true, 0}, {"empty.txt", false, 0}}},
      {"static/css", {{"site.css", false, 6}}},
  };
  for (const Case& c : cases) {
    auto got = fs.ReadDir(c.dir);
    ASSERT_TRUE(got.ok()) << c.dir << ": " << got.error().message();
    // Entry equality covers name, kind and size, and vector equality covers the order as well.
    EXPECT_EQ(*got, c.want) << c.dir;
  }
}

TEST(EmbeddedFSTest, ReadFileReturnsExactBytes) {
  EmbeddedFS fs = SampleTree();
  EXPECT_EQ(*fs.ReadFile("files/10_c.sql"), "cccc");
  EXPECT_EQ(*fs.ReadFile("static/css/site.css"), "body{}");
  auto empty = fs.ReadFile("static/empty.txt");
  // An empty file must be a success with no bytes, distinct from a missing file.
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");

  // Bytes are taken as given, NULs included.
  static constexpr char kBinary[] = {'a', '\0', 'b'};
  // The length is passed explicitly because the array has a NUL in the middle and no terminator at
  // its end.
  EmbeddedFS bin({{"x.bin", std::string_view(kBinary, 3)}});
  EXPECT_EQ(bin.ReadFile("x.bin")->size(), 3u);
}

// An empty expected message means that the call must succeed. Each path goes through both calls,
// so "files" fails as a file but lists as a directory, and "files/1_a.sql" does the reverse. "fil"
// guards against taking a partial name for a directory.
TEST(EmbeddedFSTest, MissingAndInvalidPathsFail) {
  EmbeddedFS fs = SampleTree();
  struct Case {
    std::string path;
    std::string read_file;
    std::string read_dir;
  } cases[] = {
      {"files/3_x.sql", "open files/3_x.sql: file does not exist",
       "open files/3_x.sql: file does not exist"},
      {"nothing", "open nothing: file does not exist", "open nothing: file does not exist"},
      {"files", "read files: is a directory", ""},
      {"files/1_a.sql", "", "open files/1_a.sql: file does not exist"},
      {"/files/1_a.sql", "open /files/1_a.sql: file does not exist",
       "open /files/1_a.sql: file does not exist"},
      {"files/../index.html", "open files/../index.html: file does not exist",
       "open files/../index.html: file does not exist"},
      {"files/", "open files/: file does not exist", "open files/: file does not exist"},
      {"fil", "open fil: file does not exist", "open fil: file does not exist"},
  };
  for (const Case& c : cases) {
    auto file = fs.ReadFile(c.path);
    if (c.read_file.empty()) {
      EXPECT_TRUE(file.ok()) << c.path;
    } else {
      ASSERT_FALSE(file.ok()) << c.path;
      EXPECT_EQ(file.error().message(), c.read_file);
    }
    auto dir = fs.ReadDir(c.path);
    if (c.read_dir.empty()) {
      EXPECT_TRUE(dir.ok()) << c.path;
    } else {
      ASSERT_FALSE(dir.ok()) << c.path;
      EXPECT_EQ(dir.error().message(), c.read_dir);
    }
  }
}

TEST(EmbeddedFSTest, StatTellsFilesFromDirectories) {
  EmbeddedFS fs = SampleTree();
  EXPECT_EQ(*fs.Stat("static/css"), (DirEntry{"css", true, 0}));
  EXPECT_EQ(*fs.Stat("index.html"), (DirEntry{"index.html", false, 6}));
  EXPECT_EQ(fs.Stat(".")->is_dir, true);
  // An existing parent directory is not enough; the file itself must be in the tree.
  EXPECT_FALSE(fs.Stat("static/css/other.css").ok());
}

TEST(EmbeddedFSTest, FilesAreSortedByPath) {
  EmbeddedFS fs = SampleTree();
  std::vector<std::string> paths;
  // Full paths are compared as bytes, so "index.html" falls between the "files" and "static"
  // groups.
  for (const EmbeddedFile& f : fs.Files()) paths.emplace_back(f.path);
  EXPECT_THAT(paths, ElementsAre("files/10_c.sql", "files/1_a.sql", "files/2_b.sql", "index.html",
                                 "static/css/site.css", "static/empty.txt"));
}

// Each statement runs in a child process, and the pattern has to match part of what it writes to
// standard error. In the last case each path is valid alone; "a" conflicts because "a/b" makes it
// a directory.
TEST(EmbeddedFSDeathTest, DuplicateOrInvalidPathsAbort) {
  EXPECT_DEATH(EmbeddedFS({{"a.txt", "1"}, {"a.txt", "2"}}), "duplicate");
  EXPECT_DEATH(EmbeddedFS(std::vector<EmbeddedFile>{{"../a.txt", "1"}}), "invalid");
  EXPECT_DEATH(EmbeddedFS({{"a", "1"}, {"a/b", "2"}}), "both file and directory");
}

}  // namespace
}  // namespace nalu
