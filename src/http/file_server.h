// A static file server over an embedded file tree (util/embedded_fs.h).
//
// Files are answered whole (200) or as one byte range (206, or 416 when no
// range of the request overlaps the file; a request for several ranges
// gets the whole file). Each file carries a strong ETag made from a hash
// of its bytes, so a client that revalidates with If-None-Match gets 304
// without the body; If-Range is honoured with that ETag. The tree has no
// modification times, so no Last-Modified is sent. Directories are never
// listed: they are answered with a 301 to their last name plus "/",
// relative to the request, and a request path ending in "/index.html"
// with a 301 to "./" (the query kept in both). Unknown paths get 404
// "404 page not found" in the error form, without a log line.
//
// Built once (hashing every file below the root) and read-only afterwards;
// safe for any number of concurrent requests. The tree must outlive it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <string>
#include <string_view>

#include "http/handler.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "util/embedded_fs.h"

namespace nalu::http {

class FileServer {
 public:
  // Serves the files of `fs` below the directory `root` ("static"; "." or
  // "" for the whole tree).
  FileServer(const EmbeddedFS& fs, std::string_view root);

  // Answers `req` with the entry `name` below the root ("" is the root
  // itself); `req.path` is the path the client asked for, relative
  // redirects are made from it.
  boost::asio::awaitable<void> Serve(ResponseWriter& w, const Request& req,
                                     std::string_view name) const;

  // The quoted ETag of the file `name` below the root ("" when there is no
  // such file).
  std::string ETag(std::string_view name) const;

 private:
  // The tree path of `name` below the root, or "" when `name` cannot name
  // an entry of the tree.
  std::string TreePath(std::string_view name) const;

  const EmbeddedFS* fs_;
  std::string root_;                                       // "." for the whole tree
  std::map<std::string, std::string, std::less<>> etags_;  // tree path -> quoted ETag
};

// The Content-Type of a file by its extension: .css, .js, .html, .svg,
// .png, .xml, .woff2, .woff and .ico have their own; any other file is
// sent as "text/plain; charset=utf-8".
std::string_view ContentTypeByExtension(std::string_view name);

}  // namespace nalu::http
