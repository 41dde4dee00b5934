/*
 * Serves a directory tree from two sorted maps, one from file path to bytes and one from directory
 * to the names of its subdirectories. The constructor fills both and aborts on a bad tree, so
 * lookups can rely on consistent maps. Listing a directory combines its subdirectory names with a
 * range scan of the file paths. Lookups that find nothing return an error instead of aborting.
 */
#include "util/embedded_fs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace nalu {
namespace {

// A path without a slash has the root "." as its parent, which is what ends the ancestor walk in
// the constructor.
std::string_view Parent(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash);
}

std::string_view Base(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view Normalize(std::string_view dir) { return dir.empty() ? "." : dir; }

Error NotExist(std::string_view path) {
  return Error("open " + std::string(path) + ": file does not exist", ErrorKind::kInvalidInput);
}

}  // namespace

bool EmbeddedFS::ValidPath(std::string_view path) {
  if (path == ".") return true;
  if (path.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view elem =
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    // Empty elements cover leading, trailing and doubled slashes: after "files/" the next element
    // starts at the end of the text and is empty.
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

EmbeddedFS::EmbeddedFS(std::vector<EmbeddedFile> files) {
  // The root is entered first so that a tree without files, or with files only at the top, can
  // still be listed.
  dirs_["."];
  for (const EmbeddedFile& f : files) {
    if (f.path == "." || !ValidPath(f.path) ||
        !files_.emplace(std::string(f.path), f.data).second) {
      std::fprintf(stderr, "embedded file tree: invalid or duplicate path %.*s\n",
                   static_cast<int>(f.path.size()), f.path.data());
      std::abort();
    }
    // Register every ancestor directory with its parent.
    for (std::string_view dir = Parent(f.path); dir != "."; dir = Parent(dir)) {
      // The entry is created even if the directory has no subdirectories, because lookups test for
      // the key. For "static/css/site.css" the walk adds "css" under "static", then "static" under
      // the root.
      dirs_[std::string(dir)];
      dirs_[std::string(Parent(dir))].emplace(Base(dir));
    }
  }
  // This waits until every file is registered, since the conflicting file may come before or after
  // the path that makes it a directory.
  for (const auto& [dir, _] : dirs_) {
    if (files_.count(dir)) {
      std::fprintf(stderr, "embedded file tree: %s is both file and directory\n", dir.c_str());
      std::abort();
    }
  }
}

Result<std::vector<DirEntry>> EmbeddedFS::ReadDir(std::string_view dir) const {
  dir = Normalize(dir);
  auto d = dirs_.find(dir);
  if (!ValidPath(dir) || d == dirs_.end()) return NotExist(dir);
  std::vector<DirEntry> entries;
  for (const std::string& sub : d->second) entries.push_back({sub, true, 0});
  // Files directly in `dir` form one contiguous range of the sorted map.
  std::string prefix = dir == "." ? "" : std::string(dir) + "/";
  for (auto it = files_.lower_bound(prefix); it != files_.end(); ++it) {
    std::string_view path = it->first;
    if (path.substr(0, prefix.size()) != prefix) break;
    std::string_view rest = path.substr(prefix.size());
    // Deeper files share the prefix too: under "static", "css/site.css" still has a slash and is
    // skipped, its directory having been listed above.
    if (rest.find('/') == std::string_view::npos) {
      entries.push_back({std::string(rest), false, it->second.size()});
    }
  }
  // Subdirectories were added ahead of the files, so the two groups need one common order.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<std::string_view> EmbeddedFS::ReadFile(std::string_view path) const {
  auto f = files_.find(path);
  if (f != files_.end()) return f->second;
  // The file lookup has already failed here. An empty path counts as the root and so gives the
  // directory error.
  if (ValidPath(Normalize(path)) && dirs_.count(Normalize(path))) {
    return Error("read " + std::string(path) + ": is a directory", ErrorKind::kInvalidInput);
  }
  return NotExist(path);
}

Result<DirEntry> EmbeddedFS::Stat(std::string_view path) const {
  auto f = files_.find(path);
  if (f != files_.end()) return DirEntry{std::string(Base(path)), false, f->second.size()};
  std::string_view dir = Normalize(path);
  if (ValidPath(dir) && dirs_.count(dir)) return DirEntry{std::string(Base(dir)), true, 0};
  return NotExist(path);
}

std::vector<EmbeddedFile> EmbeddedFS::Files() const {
  std::vector<EmbeddedFile> out;
  out.reserve(files_.size());
  // The path views refer to the map's keys and the data views to the embedded bytes; neither is
  // copied.
  for (const auto& [path, data] : files_) out.push_back({path, data});
  return out;
}

}  // namespace nalu
