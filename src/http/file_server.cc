/*
 * Serves files from a tree whose contents are hashed once, in the constructor. Serve turns the
 * name into a tree path, looks it up and ends in one of several replies: redirect, 404, 304, 416,
 * 206 or 200. The ETag map is keyed by the same full paths that TreePath returns and does not
 * change after construction, so requests share it without a lock. If-None-Match is tested before
 * Range, so a client with a current copy gets 304 even if it asks for a range.
 */
#include "http/file_server.h"

#include <openssl/evp.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "http/error_reply.h"
#include "util/ascii.h"
#include "util/hex.h"

namespace nalu::http {

namespace {

struct ContentTypeEntry {
  std::string_view extension;
  std::string_view type;
};

constexpr ContentTypeEntry kContentTypes[] = {
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".xml", "text/xml; charset=utf-8"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".ico", "image/x-icon"},
};

// A quoted strong entity tag from the SHA-256 of the bytes (first 128 bits).
std::string ContentETag(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  // 16 bytes give 32 hex digits, so a tag is 34 characters long with its quotes.
  return "\"" + HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 16)) + "\"";
}

// Whether an If-None-Match value (a list of entity tags, or "*") names
// `etag`; the comparison is weak, so W/"x" matches "x".
bool NoneMatchHits(std::string_view header, std::string_view etag) {
  header = util::Trim(header);
  if (header == "*") return true;
  size_t pos = 0;
  while (pos < header.size()) {
    size_t comma = header.find(',', pos);
    std::string_view tag = util::Trim(
        header.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    // For W/"a", "b" against "b", the first round compares "a" and misses; the second starts after
    // the comma, loses the space to Trim and hits.
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == etag) return true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

// Accepts digits only: a sign, trailing characters as in "12x", or a value beyond 64 bits gives
// nullopt, and ParseRange then ignores the whole header.
std::optional<uint64_t> ParseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// ParseRange stores only ranges with a length of at least 1 that end within the file, so first +
// length - 1 cannot wrap.
struct ByteRange {
  uint64_t first;
  uint64_t length;
};

// kUnsatisfiable means the header was well formed but no range overlaps the file; kIgnore leads to
// the whole file.
enum class RangeParse { kIgnore, kUnsatisfiable, kRanges };

// Parses a Range header against a file of `size` bytes. Syntax errors and
// other units are ignored (the whole file is sent); the ranges that lie
// outside the file are dropped.
RangeParse ParseRange(std::string_view header, uint64_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view kUnit = "bytes=";
  header = util::Trim(header);
  if (!header.starts_with(kUnit)) return RangeParse::kIgnore;
  header.remove_prefix(kUnit.size());
  bool any = false;
  size_t pos = 0;
  // "<=" lets a trailing comma yield one last empty piece, which is skipped; the last piece sets
  // pos past the end to stop the loop. With "bytes=" or "bytes=," `any` stays false and the header
  // is ignored.
  while (pos <= header.size()) {
    size_t comma = header.find(',', pos);
    std::string_view range = util::Trim(
        header.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    pos = comma == std::string_view::npos ? header.size() + 1 : comma + 1;
    if (range.empty()) continue;
    size_t dash = range.find('-');
    if (dash == std::string_view::npos) return RangeParse::kIgnore;
    std::string_view a = util::Trim(range.substr(0, dash));
    std::string_view b = util::Trim(range.substr(dash + 1));
    any = true;
    if (a.empty()) {  // suffix: the last b bytes
      auto n = ParseDigits(b);
      if (!n) return RangeParse::kIgnore;
      if (*n == 0 || size == 0) continue;
      // With 1000 bytes, "-300" gives first 700 and length 300; "-5000" is cut to the whole file.
      uint64_t len = std::min(*n, size);
      out.push_back({size - len, len});
      continue;
    }
    auto first = ParseDigits(a);
    if (!first) return RangeParse::kIgnore;
    // The test for zero keeps size - 1 from wrapping; in an empty file each such range is dropped
    // below.
    uint64_t last = size == 0 ? 0 : size - 1;
    if (!b.empty()) {
      auto l = ParseDigits(b);
      // The order is checked before the end is cut to the file. For "1500-2000" in 1000 bytes the
      // cut end is 999, and checking afterwards would take a range outside the file for a syntax
      // error.
      if (!l || *l < *first) return RangeParse::kIgnore;
      last = std::min(*l, last);
    }
    if (*first >= size) continue;
    out.push_back({*first, last - *first + 1});
  }
  if (!any) return RangeParse::kIgnore;
  return out.empty() ? RangeParse::kUnsatisfiable : RangeParse::kRanges;
}

void SetLocation(ResponseWriter& w, const Request& req, std::string location) {
  if (!req.raw_query.empty()) location += "?" + req.raw_query;
  w.header().Set("Location", location);
}

}  // namespace

std::string_view ContentTypeByExtension(std::string_view name) {
  // Only the last path element counts, so a dot in a directory name gives no extension.
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view ext = base.substr(dot);
    for (const auto& e : kContentTypes) {
      if (util::EqualFold(ext, e.extension)) return e.type;
    }
  }
  return "text/plain; charset=utf-8";
}

FileServer::FileServer(const EmbeddedFS& fs, std::string_view root)
    : fs_(&fs), root_(root.empty() ? "." : std::string(root)) {
  // The slash keeps a root "static" from also taking in "static2/a.css"; the empty prefix for "."
  // matches every file.
  const std::string prefix = root_ == "." ? "" : root_ + "/";
  for (const auto& f : fs.Files()) {
    if (f.path.starts_with(prefix)) etags_.emplace(std::string(f.path), ContentETag(f.data));
  }
}

std::string FileServer::TreePath(std::string_view name) const {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  // A name of slashes only is the root itself. With root "static", "/css/app.css/" becomes
  // "static/css/app.css".
  if (name.empty()) return root_;
  std::string path = root_ == "." ? std::string(name) : root_ + "/" + std::string(name);
  return EmbeddedFS::ValidPath(path) ? path : std::string();
}

std::string FileServer::ETag(std::string_view name) const {
  auto it = etags_.find(TreePath(name));
  return it == etags_.end() ? std::string() : it->second;
}

boost::asio::awaitable<void> FileServer::Serve(ResponseWriter& w, const Request& req,
                                               std::string_view name) const {
  // Relative references keep working below any prefix that was removed.
  if (req.path.ends_with("/index.html")) {
    // This comes before any lookup, so it answers even when no such file exists. From
    // "/ui/index.html" the client lands on "/ui/".
    SetLocation(w, req, "./");
    w.WriteHeader(301);
    co_return;
  }
  const std::string path = TreePath(name);
  // An invalid name never reaches Stat and ends in the same 404 as a missing entry.
  auto entry = path.empty() ? Result<DirEntry>(Error("invalid path")) : fs_->Stat(path);
  if (!entry.ok()) {
    co_await ReplyNotFound(w);
    co_return;
  }
  if (entry->is_dir) {
    std::string_view url = req.path;
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    // For "/ui/css" the base is "css" and the Location "css/", which the client resolves to
    // "/ui/css/".
    size_t slash = url.rfind('/');
    std::string base(slash == std::string_view::npos ? url : url.substr(slash + 1));
    SetLocation(w, req, (base.empty() ? std::string(".") : base) + "/");
    w.WriteHeader(301);
    co_return;
  }
  auto data = fs_->ReadFile(path);
  if (!data.ok()) {
    co_await ReplyNotFound(w);
    co_return;
  }
  // at() throws for an unknown key, so this relies on the constructor having hashed each file
  // below the root under this same path.
  const std::string& etag = etags_.at(path);
  const uint64_t size = data->size();

  Headers& h = w.header();
  h.Set("Accept-Ranges", "bytes");
  // Set before the If-None-Match test so that a 304 carries the tag too.
  h.Set("ETag", etag);
  if (req.headers.Has("If-None-Match") && NoneMatchHits(req.headers.Get("If-None-Match"), etag)) {
    w.WriteHeader(304);
    co_return;
  }
  h.Set("Content-Type", ContentTypeByExtension(path));

  std::vector<ByteRange> ranges;
  // Stays kIgnore without a Range header or when If-Range does not match. That comparison is
  // exact, so a W/ tag fails here though it would match in NoneMatchHits.
  RangeParse parsed = RangeParse::kIgnore;
  // If-Range with another entity tag (or a date, which a tree without
  // modification times never matches) asks for the whole file.
  if (req.headers.Has("Range") &&
      (!req.headers.Has("If-Range") || util::Trim(req.headers.Get("If-Range")) == etag)) {
    parsed = ParseRange(req.headers.Get("Range"), size, ranges);
  }
  if (parsed == RangeParse::kUnsatisfiable) {
    // Must precede ReplyError, which writes the status itself and replaces the Content-Type set
    // above.
    h.Set("Content-Range", "bytes */" + std::to_string(size));
    co_await ReplyError(w, 416, "invalid range: failed to overlap");
    co_return;
  }
  std::string_view body = *data;
  // Ranges outside the file are already gone: "bytes=0-9,5000-" on 1000 bytes leaves one range and
  // gets 206, while two overlapping the file get 200.
  if (parsed == RangeParse::kRanges && ranges.size() == 1) {
    const ByteRange& r = ranges.front();
    // The end is inclusive: first 900 and length 100 of 1000 bytes give "bytes 900-999/1000".
    h.Set("Content-Range", "bytes " + std::to_string(r.first) + "-" +
                               std::to_string(r.first + r.length - 1) + "/" + std::to_string(size));
    body = body.substr(r.first, r.length);
    h.Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(206);
  } else {
    h.Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(200);
  }
  // HEAD stops only here, so it gets the same status and Content-Length as a GET.
  if (req.method == "HEAD") co_return;
  // A client that went away cannot be answered any more.
  (void)co_await w.Write(body);
}

}  // namespace nalu::http
