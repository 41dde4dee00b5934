// The web page's parsed templates, each named after its file's base name
// ("usage.html").
//
// Built once, when the Service is built, and read-only afterwards: any
// number of requests may render at the same time.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "util/embedded_fs.h"
#include "util/result.h"
#include "util/text_template.h"

namespace nalu::usage {

class TemplateFileServer {
 public:
  TemplateFileServer() = default;

  // Renders the template `name` with `data`. An unknown name fails with
  // "template: no template "<name>"", a failing execution with the
  // engine's error.
  Result<std::string> Execute(std::string_view name, const tmpl::Value& data) const;

 private:
  friend Result<TemplateFileServer> NewTemplateFileServer(const EmbeddedFS& files,
                                                          std::string_view pattern);
  std::map<std::string, tmpl::Template, std::less<>> templates_;
};

// Parses every file of `files` whose path matches `pattern` ("html/*.html":
// '*' stands for any run of characters other than '/', '?' for one such
// character) as a text template. Fails with "failed to parse filesystem
// files: " and the cause: a template's parse error, or "template: pattern
// matches no files: `<pattern>`".
Result<TemplateFileServer> NewTemplateFileServer(const EmbeddedFS& files, std::string_view pattern);

// Whether a slash-separated `path` matches `pattern` as described above.
bool MatchPath(std::string_view pattern, std::string_view path);

}  // namespace nalu::usage
