/*
 * Copies the registered patterns into a table and routes requests against that copy. The callable
 * from handler() shares ownership of the table, so later registrations do not reach it and
 * concurrent requests only read it. For each request the missing-slash redirect is tested first,
 * then an exact match, then the subtrees from longest to shortest; what is left gets 404.
 */
#include "http/serve_mux.h"

#include <algorithm>
#include <vector>

#include "http/error_reply.h"

namespace nalu::http {

namespace {

struct Route {
  std::string pattern;
  Handler handler;
};

struct Table {
  std::map<std::string, Handler, std::less<>> exact;
  std::vector<Route> subtrees;  // longest first

  // The first subtree hit is also the longest, because handler() sorts them so: with "/" and
  // "/ui/" registered, "/ui/a" meets "/ui/" first. The pointer refers into this table and is valid
  // only while the table lives.
  const Handler* Match(std::string_view path) const {
    if (auto it = exact.find(path); it != exact.end()) return &it->second;
    for (const auto& r : subtrees)
      if (path.starts_with(r.pattern)) return &r.handler;
    return nullptr;
  }

  // A path that names a subtree pattern without its trailing slash.
  bool WantsSlash(std::string_view path) const {
    if (exact.contains(path)) return false;
    // Subtree patterns end in a slash, so one that starts with the path and is one byte longer
    // differs by just that slash: "/ui" (3) against "/ui/" (4).
    for (const auto& r : subtrees)
      if (r.pattern.size() == path.size() + 1 && r.pattern.starts_with(path)) return true;
    return false;
  }
};

std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

boost::asio::awaitable<void> RedirectWithSlash(ResponseWriter& w, Request& r) {
  std::string location = r.path + "/";
  if (!r.raw_query.empty()) location += "?" + r.raw_query;
  w.header().Set("Location", location);
  if (r.method == "GET" || r.method == "HEAD") {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(301);
  if (r.method == "GET") {
    (void)co_await w.Write("<a href=\"" + HTMLEscape(location) + "\">Moved Permanently</a>.\n\n");
  }
}

}  // namespace

void ServeMux::Handle(std::string pattern, Handler handler) {
  routes_[std::move(pattern)] = std::move(handler);
}

Handler ServeMux::handler() const {
  auto table = std::make_shared<Table>();
  for (const auto& [pattern, h] : routes_) {
    if (!pattern.empty() && pattern.back() == '/') {
      table->subtrees.push_back({pattern, h});
    } else {
      table->exact.emplace(pattern, h);
    }
  }
  std::stable_sort(
      table->subtrees.begin(), table->subtrees.end(),
      [](const Route& a, const Route& b) { return a.pattern.size() > b.pattern.size(); });
  // Subtree patterns also match their own path exactly; the scan covers it.
  // Hands back the chosen handler's awaitable: no frame of its own.
  return [table = std::shared_ptr<const Table>(std::move(table))](
             ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    // Must come before Match: with "/" registered, Match would hand "/ui" to the root handler and
    // the redirect to "/ui/" would never happen.
    if (table->WantsSlash(r.path)) return RedirectWithSlash(w, r);
    if (const Handler* h = table->Match(r.path)) return (*h)(w, r);
    return ReplyNotFound(w);
  };
}

Handler StripPrefix(std::string prefix, Handler next) {
  return [prefix = std::move(prefix), next = std::move(next)](
             ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    if (!r.path.starts_with(prefix)) return ReplyNotFound(w);
    // Changes the request in place, so `next` and whatever reads the request afterwards see the
    // short path: "/ui/a" without "/ui" is "/a".
    r.path.erase(0, prefix.size());
    return next(w, r);
  };
}

}  // namespace nalu::http
