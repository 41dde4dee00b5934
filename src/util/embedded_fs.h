// A read-only tree of files built into the executable.
//
// The build embeds files with `nalu_embed` (cmake/Embed.cmake), which
// generates a function returning one `EmbeddedFS` over static arrays, so
// nothing is read from disk at run time. Paths are slash-separated and
// relative to the tree's root ("files/0_init.up.sql"); directories exist
// implicitly as the prefixes of file paths. An `EmbeddedFS` is immutable
// after construction and safe for concurrent use.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace nalu {

// One file of a tree: its path below the root and its bytes.
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

// An entry of a directory listing.
struct DirEntry {
  std::string name;  // last path element
  bool is_dir = false;
  size_t size = 0;  // bytes of a file; 0 for a directory

  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

class EmbeddedFS {
 public:
  // Builds the tree over `files`, whose bytes must outlive it (static
  // arrays in generated code). Aborts on an invalid or duplicate path.
  explicit EmbeddedFS(std::vector<EmbeddedFile> files);

  // The entries directly inside `dir` ("." or "" is the root), sorted by
  // name. Fails with "open <dir>: file does not exist" for an unknown or
  // non-directory path.
  Result<std::vector<DirEntry>> ReadDir(std::string_view dir) const;

  // The bytes of the file at `path`. Fails with "open <path>: file does
  // not exist" for an unknown path, "read <path>: is a directory" for a
  // directory.
  Result<std::string_view> ReadFile(std::string_view path) const;

  // The entry for `path` (a file or a directory, "." being the root).
  Result<DirEntry> Stat(std::string_view path) const;

  // Every file of the tree, sorted by path; valid as long as the tree.
  std::vector<EmbeddedFile> Files() const;

  // Whether `path` is a valid tree path: "." or slash-separated non-empty
  // elements other than "." and "..", without a leading or trailing slash.
  static bool ValidPath(std::string_view path);

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
  // Directory path ("." for the root) -> names of its subdirectories.
  std::map<std::string, std::set<std::string>, std::less<>> dirs_;
};

}  // namespace nalu
