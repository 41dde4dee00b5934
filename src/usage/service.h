// The HTTP face of the usage service: the backend, the web page's templates
// and file tree, and the endpoint table.
//
// Built once at start and read-only afterwards; every handler works on the
// same object and needs no locking of its own.
//
// Exports compress on an executor the caller hands in (start-up: a
// one-thread pool beside the workers); the service starts no thread.
// Lifetime: the caller keeps that executor running every job posted to it
// until the last export has ended, and joins it before the I/O threads'
// contexts go away (a job that finishes after its request ended still
// signals that request's I/O context).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/access_tokens.h"
#include "http/file_server.h"
#include "http/handler.h"
#include "http/serve_mux.h"
#include "records/summary.h"
#include "usage/lila.h"
#include "usage/template_file_server.h"
#include "util/embedded_fs.h"
#include "util/result.h"
#include "util/text_template.h"

namespace nalu::usage {

// The status for a handler's failure `e`: 503, with Retry-After set on `w`,
// when no database connection was free in time (storage::NoConnectionFree);
// `otherwise` for every other error.
int StatusFor(http::ResponseWriter& w, const Error& e, int otherwise);

class Service {
 public:
  // `files` holds the page templates under html/ and the assets under
  // static/; it must outlive the service. Exports compress on `compressor`.
  Service(std::shared_ptr<Lila> lila, TemplateFileServer tfs, const EmbeddedFS& files,
          boost::asio::any_io_executor compressor);

  // Registers the endpoints on `mux`, each behind its method filter (all but
  // "/", which answers any method). The handlers refer to this service,
  // which must outlive the mux's handler.
  void RegisterHTTPEndpoints(http::ServeMux& mux) const;

  Lila* lila() const { return lila_.get(); }

  // Most reports worth storing that one POST /usage/features may carry;
  // more are refused with 413 before anything is stored. 0: no limit. Set
  // before serving.
  static constexpr size_t kDefaultMaxReports = 100000;
  void set_max_reports(size_t n) { max_reports_ = n; }
  // The web page's file tree (templates and assets).
  const EmbeddedFS& files() const { return *sfs_; }

  // The handler of /ui/, called with the path below "/ui/": the page for
  // the empty path, else the file of the same path below static/.
  boost::asio::awaitable<void> ui(http::ResponseWriter& w, http::Request& req) const;
  // Renders the page from the day summary (500 when the backend or the
  // template fails).
  boost::asio::awaitable<void> uiMainPage(http::ResponseWriter& w, http::Request& req) const;

  // The summary endpoints (GET, no query parameters): the backend's Summary
  // as JSON, or 500 with the endpoint's failure message. The day, week and
  // month forms are UsageSummaryInterval with a fixed interval.
  boost::asio::awaitable<void> UsageSummaryInterval(http::ResponseWriter& w, http::Request& req,
                                                    records::Interval interval) const;
  boost::asio::awaitable<void> UsageSummaryDay(http::ResponseWriter& w, http::Request& req) const;
  boost::asio::awaitable<void> UsageSummaryWeek(http::ResponseWriter& w, http::Request& req) const;
  boost::asio::awaitable<void> UsageSummaryMonth(http::ResponseWriter& w, http::Request& req) const;
  boost::asio::awaitable<void> UsageSummaryToday(http::ResponseWriter& w, http::Request& req) const;
  boost::asio::awaitable<void> UsageSummary(http::ResponseWriter& w, http::Request& req) const;

  // POST /usage/features: decodes a JSON list of reports, keeps the relevant ones and stores them
  // in one statement (under a context of its own, so a client that hangs
  // up does not abort the store); 200 only once they are committed. The
  // body is decoded in steps that let the worker's other connections run;
  // more than max_reports relevant reports get 413, a database that has no
  // connection free in time 503 with Retry-After.
  boost::asio::awaitable<void> usageFeaturesPOST(http::ResponseWriter& w, http::Request& req) const;
  // GET /usage/features: the feature-usage CSV for `start`..`end` and
  // `clusterId`.
  boost::asio::awaitable<void> usageFeaturesGET(http::ResponseWriter& w, http::Request& req) const;
  // /report: the grant report as JSON.
  boost::asio::awaitable<void> UsageReport(http::ResponseWriter& w, http::Request& req) const;
  // /usage/sessions: the active-session curve as JSON, or CSV when Accept
  // holds "text/csv".
  boost::asio::awaitable<void> UsageSessions(http::ResponseWriter& w, http::Request& req) const;
  // /usage/export: a ZIP archive of the two CSV files, streamed while the
  // rows are read.
  boost::asio::awaitable<void> UsageExport(http::ResponseWriter& w, http::Request& req) const;

 private:
  std::shared_ptr<Lila> lila_;
  size_t max_reports_ = kDefaultMaxReports;
  TemplateFileServer tfs_;
  const EmbeddedFS* sfs_;
  http::FileServer static_files_;  // static/ of sfs_
  // Where exports compress their archives, beside the I/O threads.
  boost::asio::any_io_executor compressor_;
};

// Builds the service from the backend and the web page's file tree, parsing
// the templates "html/*.html". Fails with "failed to create usage template
// file server: " and the template error. Exports compress on `compressor`.
Result<std::shared_ptr<Service>> NewService(std::shared_ptr<Lila> lila,
                                            boost::asio::any_io_executor compressor,
                                            const EmbeddedFS& files);
// The same over the file tree built into the program (web::Files()).
Result<std::shared_ptr<Service>> NewService(std::shared_ptr<Lila> lila,
                                            boost::asio::any_io_executor compressor);

// The right a request needs when access control is on (see
// http::RequireRights): none for the probes (/healthz, /readyz) and
// /version; record for POST /usage/features; read for everything else of
// the table (the page and its files, the listings, summaries, export and
// grant report) and for paths outside it, which then answer 404 to readers
// only. Decided on the cleaned path and the method.
std::optional<http::Right> RightFor(const http::Request& req);

// The handler of "/": 302 to "ui/" for exactly "/", 404 for anything else.
boost::asio::awaitable<void> redirectUI(http::ResponseWriter& w, http::Request& req);

// The data the page template is rendered with.
struct uiData {
  std::string Version;       // the build's version text
  records::Summary Summary;  // the day summary
};

// `data` as a template value: {{ .Version }}, {{ .Summary.Start }} (an
// instant in its display form, with {{ .Summary.Start.UnixMilli }}),
// {{ .Summary.Used }}, {{ range .Summary.Instances }}{{ .Date.UnixMilli }}
// {{ .Count }}{{ end }} and so on.
tmpl::Value UIDataValue(const uiData& data);

}  // namespace nalu::usage
