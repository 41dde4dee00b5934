/*
 * Selects embedded files by a path pattern, parses them as templates and renders them by base
 * name. NewTemplateFileServer fills the map through MatchPath, stopping at the first parse error,
 * and Execute only reads it.
 */
#include "usage/template_file_server.h"

#include "util/format.h"

namespace nalu::usage {

bool MatchPath(std::string_view pattern, std::string_view path) {
  // Backtracking over the last '*' seen; a '*' never crosses a '/'.
  size_t p = 0, s = 0;
  size_t star = std::string_view::npos, star_s = 0;
  while (s < path.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_s = s;
    } else if (p < pattern.size() &&
               (pattern[p] == path[s] || (pattern[p] == '?' && path[s] != '/'))) {
      ++p;
      ++s;
    } else if (star != std::string_view::npos && path[star_s] != '/') {
      p = star + 1;
      s = ++star_s;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Result<std::string> TemplateFileServer::Execute(std::string_view name,
                                                const tmpl::Value& data) const {
  auto it = templates_.find(name);
  if (it == templates_.end()) return Error(Format("template: no template \"%s\"", name));
  return it->second.Execute(data);
}

Result<TemplateFileServer> NewTemplateFileServer(const EmbeddedFS& files,
                                                 std::string_view pattern) {
  constexpr std::string_view kContext = "failed to parse filesystem files";
  TemplateFileServer tfs;
  for (const EmbeddedFile& f : files.Files()) {
    if (!MatchPath(pattern, f.path)) continue;
    // For a path without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path is
    // the name.
    std::string_view base = f.path.substr(f.path.rfind('/') + 1);
    auto t = tmpl::Template::Parse(std::string(base), f.data);
    if (!t.ok()) return t.error().Wrap(kContext);
    // When two matching files share a base name, the later one in Files() order replaces the
    // earlier.
    tfs.templates_.insert_or_assign(std::string(base), std::move(*t));
  }
  if (tfs.templates_.empty()) {
    return Error(Format("template: pattern matches no files: `%s`", pattern)).Wrap(kContext);
  }
  return tfs;
}

}  // namespace nalu::usage
