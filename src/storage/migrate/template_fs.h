// Migration files as text templates.
//
// `TemplateFS` wraps a read-only file tree and renders each file it opens
// with a `DBConfig` (the role names the files refer to); `TemplateFile` is
// one rendered file. Directory listings pass through unchanged. Both are
// immutable values: safe to use from several threads. The wrapped tree
// must outlive the TemplateFS.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/embedded_fs.h"
#include "util/result.h"
#include "util/text_template.h"

namespace nalu::migrate {

// The data handed to every migration file.
struct DBConfig {
  bool Enabled = false;
  std::string AdminConnectionString;
  std::string RuntimeConnectionString;
  std::string AdminUser;
  std::string RuntimeUser;

  // The template value with the five fields.
  tmpl::Value ToValue() const;
};

class TemplateFile {
 public:
  // Renders `contents` (the file `entry` of the underlying tree) with `data`.
  static Result<TemplateFile> New(const DirEntry& entry, std::string_view contents,
                                  const DBConfig& data);

  // The rendered text.
  const std::string& Read() const { return rendered_; }
  // The underlying file's entry: its size is that of the unrendered file.
  const DirEntry& Stat() const { return entry_; }
  Status Close() { return {}; }

 private:
  TemplateFile(DirEntry entry, std::string rendered)
      : entry_(std::move(entry)), rendered_(std::move(rendered)) {}
  DirEntry entry_;
  std::string rendered_;
};

class TemplateFS {
 public:
  TemplateFS(const EmbeddedFS& fs, DBConfig data) : fs_(&fs), data_(std::move(data)) {}

  // The entries of `dir` in the underlying tree, unchanged.
  Result<std::vector<DirEntry>> ReadDir(std::string_view dir) const { return fs_->ReadDir(dir); }
  // Opens and renders `path`; the tree's own errors come back unchanged.
  Result<TemplateFile> Open(std::string_view path) const;

  const DBConfig& data() const { return data_; }

 private:
  const EmbeddedFS* fs_;
  DBConfig data_;
};

}  // namespace nalu::migrate
