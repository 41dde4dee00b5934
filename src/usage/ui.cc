// The web page under /ui/: the page rendered from the day summary, and its
// files from static/.
#include "http/error_reply.h"
#include "usage/service.h"
#include "util/build_info.h"
#include "util/logging.h"

namespace nalu::usage {

namespace {

// An instant prints in its display form ("2023-03-20 00:00:00 +0000 UTC");
// the chart script reads its milliseconds since 1970.
tmpl::Value TimeValue(const Time& t) {
  return tmpl::Value::StructWithText("Time", {{"UnixMilli", t.UnixMilli()}, {"Unix", t.ToUnix()}},
                                     t.String());
}

}  // namespace

tmpl::Value UIDataValue(const uiData& data) {
  tmpl::Value::List instances;
  instances.reserve(data.Summary.Instances.size());
  for (const auto& i : data.Summary.Instances) {
    instances.push_back(
        tmpl::Value::Struct("SummaryInstance", {{"Date", TimeValue(i.Date)}, {"Count", i.Count}}));
  }
  const records::Summary& s = data.Summary;
  return tmpl::Value::Struct(
      "uiData",
      {{"Version", data.Version},
       {"Summary", tmpl::Value::Struct(
                       "Summary", {{"Start", TimeValue(s.Start)},
                                   {"End", TimeValue(s.End)},
                                   {"Entitled", s.Entitled},
                                   {"Used", s.Used},
                                   {"NumCurrentUsers", s.NumCurrentUsers},
                                   {"Instances", tmpl::Value::FromList(std::move(instances))}})}});
}

boost::asio::awaitable<void> Service::ui(http::ResponseWriter& w, http::Request& req) const {
  if (req.path.empty()) {
    co_await uiMainPage(w, req);
    co_return;
  }
  co_await static_files_.Serve(w, req, req.path);
}

boost::asio::awaitable<void> Service::uiMainPage(http::ResponseWriter& w,
                                                 http::Request& req) const {
  static const log::Logger logger = log::Logger::WithFields(false, "handle-ui-html", "");
  // Start-up builds the service before the backend exists while the
  // storage is not wired in; the page then answers with an error.
  Result<records::Summary> summary = Error("no usage backend");
  if (lila_) summary = co_await lila_->GetUsageSummaryInterval(req.ctx, "day");
  if (!summary.ok()) {
    co_await http::ReplyLogErrorf(logger, w, StatusFor(w, summary.error(), 500),
                                  "failed to get usage summary information: %v", summary.error());
    co_return;
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  auto page =
      tfs_.Execute("usage.html", UIDataValue({GetBuildInfo().version, std::move(*summary)}));
  if (!page.ok()) {
    co_await http::ReplyLogErrorf(logger, w, 500, "failed to template html: %v", page.error());
    co_return;
  }
  // A client that went away cannot be answered any more.
  (void)co_await w.Write(*page);
}

}  // namespace nalu::usage
