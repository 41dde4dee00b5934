/*
 * Assembles the service and decides how requests reach it. NewService parses the page templates
 * and hands them with the backend to Service; RegisterHTTPEndpoints then binds each path to its
 * handler. RightFor judges the same paths separately, so a path added to the table needs a look
 * there too: without an entry it falls under read. Handlers call StatusFor to turn a backend error
 * into a status.
 */
#include "usage/service.h"

#include "http/error_reply.h"
#include "http/only_methods.h"
#include "storage/migrate/license_migrator.h"
#include "usage/health.h"
#include "usage/version_handler.h"
#include "web/web_files.h"

namespace nalu::usage {

int StatusFor(http::ResponseWriter& w, const Error& e, int otherwise) {
  // Call this before the response header is written, since Retry-After must be on w by then. Other
  // errors leave w untouched.
  if (!storage::NoConnectionFree(e)) return otherwise;
  w.header().Set("Retry-After", std::to_string(http::kRetryAfterSeconds));
  return 503;
}

Service::Service(std::shared_ptr<Lila> lila, TemplateFileServer tfs, const EmbeddedFS& files,
                 boost::asio::any_io_executor compressor)
    : lila_(std::move(lila)),
      tfs_(std::move(tfs)),
      sfs_(&files),
      static_files_(files, "static"),
      compressor_(std::move(compressor)) {}

Result<std::shared_ptr<Service>> NewService(std::shared_ptr<Lila> lila,
                                            boost::asio::any_io_executor compressor,
                                            const EmbeddedFS& files) {
  // Parsing here makes a bad template, or a pattern without a match, fail the building of the
  // service rather than a later page request.
  auto tfs = NewTemplateFileServer(files, "html/*.html");
  if (!tfs.ok()) return tfs.error().Wrap("failed to create usage template file server");
  return std::make_shared<Service>(std::move(lila), std::move(*tfs), files, std::move(compressor));
}

Result<std::shared_ptr<Service>> NewService(std::shared_ptr<Lila> lila,
                                            boost::asio::any_io_executor compressor) {
  return NewService(std::move(lila), std::move(compressor), web::Files());
}

void Service::RegisterHTTPEndpoints(http::ServeMux& mux) const {
  mux.Handle("/", redirectUI);
  mux.Handle(
      "/ui/",
      http::StripPrefix("/ui/", http::OnlyMethods([this](http::ResponseWriter& w,
                                                         http::Request& req) { return ui(w, req); },
                                                  {"GET"})));
  mux.Handle("/version", http::OnlyMethods(VersionHandler, {"POST"}));
  // The service outlives the mux (the pipeline keeps it), so `this` stays valid.
  auto get = [this](auto method) {
    // The lambda is not a coroutine: it returns the member's awaitable, which holds the service
    // pointer itself, so a suspended handler does not depend on the lambda's captures.
    return http::OnlyMethods([this, method](http::ResponseWriter& w,
                                            http::Request& req) { return (this->*method)(w, req); },
                             {"GET"});
  };
  // Two handlers on one path: the filter passes only GET and POST (any
  // other method gets its 405), so the choice between them is total.
  http::Handler list = [this](http::ResponseWriter& w, http::Request& req) {
    return usageFeaturesGET(w, req);
  };
  http::Handler record = [this](http::ResponseWriter& w, http::Request& req) {
    return usageFeaturesPOST(w, req);
  };
  mux.Handle("/usage/features", http::OnlyMethods(
                                    [list = std::move(list), record = std::move(record)](
                                        http::ResponseWriter& w, http::Request& req) {
                                      return req.method == "GET" ? list(w, req) : record(w, req);
                                    },
                                    {"GET", "POST"}));
  mux.Handle("/usage/sessions", get(&Service::UsageSessions));
  mux.Handle("/usage/export", get(&Service::UsageExport));
  mux.Handle("/report", get(&Service::UsageReport));
  mux.Handle("/usage/summary/day", get(&Service::UsageSummaryDay));
  mux.Handle("/usage/summary/week", get(&Service::UsageSummaryWeek));
  mux.Handle("/usage/summary/month", get(&Service::UsageSummaryMonth));
  mux.Handle("/usage/summary/today", get(&Service::UsageSummaryToday));
  mux.Handle("/usage/summary", get(&Service::UsageSummary));
  // The probes, beside the table.
  mux.Handle("/healthz", http::OnlyMethods(Healthz, {"GET"}));
  // The probe gets a raw pointer; the service's own shared_ptr keeps the backend alive for it.
  mux.Handle("/readyz",
             http::OnlyMethods(Readyz(lila_.get(), migrate::NewestBuiltInVersion(), kReadyTimeout),
                               {"GET"}));
}

std::optional<http::Right> RightFor(const http::Request& req) {
  const std::string& p = req.path;
  if (p == "/healthz" || p == "/readyz" || p == "/version") return std::nullopt;
  // The match is exact on path and method: GET /usage/features, and even a PUT that the method
  // filter will refuse, falls through to read.
  if (p == "/usage/features" && req.method == "POST") return http::Right::kRecord;
  return http::Right::kRead;
}

boost::asio::awaitable<void> redirectUI(http::ResponseWriter& w, http::Request& req) {
  if (req.path == "/") {
    // The target is relative, so a browser resolves it against the URL it asked for: "/" leads to
    // "/ui/", and behind a proxy that serves this under "/lila/" it leads to "/lila/ui/".
    w.header().Set("Location", "ui/");
    w.WriteHeader(302);
    co_return;
  }
  co_await http::ReplyNotFound(w);
}

}  // namespace nalu::usage
