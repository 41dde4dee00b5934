// The recording, listing, report and session handlers against a scripted
// backend: request decoding, what reaches the backend, the exact bytes of
// the CSV forms and every failure reply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "http/serve_mux.h"
#include "http/testing/broken_writer.h"
#include "http/testing/response_recorder.h"
#include "http/testing/run_sync.h"
#include "usage/service.h"
#include "usage/testing/background_threads.h"
#include "usage/testing/fake_lila.h"
#include "util/build_info.h"
#include "util/logging.h"
#include "util/testing/log_capture.h"
#include "zip/testing/zip_reader.h"
#include "zip/writer.h"

namespace nalu::usage {
namespace {

namespace asio = boost::asio;
using nalu::testing::LogCapture;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives the service through its registered routes, with a fake backend in place of the database.
// A test scripts the fake's rows, results or failure point, sends a request through the mux, then
// checks the recorded reply, the log lines and what the fake was asked or given to store. The
// fixture's members are built in declaration order, so the threads and the backend must stay ahead
// of the service that takes them, and the mux comes last. GoogleTest builds a new fixture for each
// test, but the build info and the log capture reach beyond it.
class UsageHandlersTest : public ::testing::Test {
 protected:
  UsageHandlersTest() : service_(*NewService(lila_, threads_.compressor())) {
    service_->RegisterHTTPEndpoints(mux_);
  }

  // Builds a request, runs the routed handler to its end and returns the recorder. An empty accept
  // leaves the header unset, which is how the tests cover a client that states no preference.
  http::ResponseRecorder Send(const std::string& method, const std::string& target,
                              std::string body = "", std::string accept = "") {
    auto req = http::testing::MakeRequest(method, target);
    req.body = std::move(body);
    if (!accept.empty()) req.headers.Set("Accept", accept);
    http::ResponseRecorder w;
    http::testing::RunSync(mux_.handler()(w, req));
    return w;
  }

  testing::BackgroundThreads threads_;
  std::shared_ptr<testing::FakeLila> lila_ = std::make_shared<testing::FakeLila>();
  std::shared_ptr<Service> service_;
  http::ServeMux mux_;
};

// Covers the relevance rule and the reader's leniency together. A mask of 0 is dropped, and so is
// -1 without stats, but -1 with a stats key is kept even when its value is null. Keys match
// whatever their case, and text after the closing bracket is ignored.
TEST_F(UsageHandlersTest, PostStoresTheRelevantReportsInOrder) {
  const std::string body = R"([
    {"clusterId":"c1","appInstanceId":"a","sessionId":"s","component":"x",
     "time":"2023-03-01T10:00:00Z","features":5},
    {"clusterId":"dropped","features":0},
    {"clusterId":"c3","Features":-1,"stats":null},
    {"clusterId":"dropped too","features":-1},
    {"CLUSTERID":"c5","features":-9223372036854775808,"stats":{"a":[1,2]}}
  ] trailing text that is ignored)";
  auto w = Send("POST", "/usage/features", body);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "");
  // One entry per store call: the three surviving pings arrive in a single call, not one by one.
  ASSERT_EQ(lila_->stored.size(), 1u);
  const auto& kept = lila_->stored[0];
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].ClusterID, "c1");
  EXPECT_EQ(kept[0].Features.value, 5);
  // The Unix second for 10:00:00 UTC on the day given in the first ping.
  EXPECT_EQ(kept[0].Time, Time::FromUnix(1677664800));
  EXPECT_EQ(kept[1].ClusterID, "c3");
  // Stats holds the raw JSON text, so an explicit null is the four characters "null", distinct
  // from an absent key, which leaves it empty.
  EXPECT_EQ(kept[1].Stats, "null");
  EXPECT_EQ(kept[2].ClusterID, "c5");
  EXPECT_EQ(kept[2].Stats, R"({"a":[1,2]})");
}

// A JSON null counts as an empty list, and the handler has no shortcut for "nothing to store": the
// backend is called once per request, so its own errors would still reach the client.
TEST_F(UsageHandlersTest, PostOfNothingStillAsksTheBackendWithAnEmptyList) {
  for (const char* body : {"[]", "null", " [] "}) {
    lila_->stored.clear();
    auto w = Send("POST", "/usage/features", body);
    EXPECT_EQ(w.code(), 200) << body;
    ASSERT_EQ(lila_->stored.size(), 1u) << body;
    EXPECT_TRUE(lila_->stored[0].empty()) << body;
  }
}

TEST_F(UsageHandlersTest, PostParseFailuresStoreNothing) {
  // message_start is a prefix because just two of the cases pin the parser's own wording, the ones
  // for input that ends too soon.
  struct Case {
    const char* body;
    const char* message_start;
  };
  const Case cases[] = {
      {"", "failed to parse feature usage data: EOF"},
      {"{\"features\":1}", "failed to parse feature usage data: "},
      {"[{\"features\":\"1\"}]", "failed to parse feature usage data: "},
      {"[{\"features\":1.5}]", "failed to parse feature usage data: "},
      {"[{\"time\":\"yesterday\",\"features\":1}]", "failed to parse feature usage data: "},
      {"[{\"features\":1}", "failed to parse feature usage data: unexpected EOF"},
  };
  // In the last case a complete, relevant ping precedes the missing bracket. It has been decoded
  // by the time the error shows, yet must not be stored, since the store runs after the whole list
  // has parsed.
  for (const Case& c : cases) {
    LogCapture logs;
    auto w = Send("POST", "/usage/features", c.body);
    EXPECT_EQ(w.code(), 500) << c.body;
    EXPECT_THAT(w.body(), StartsWith(c.message_start)) << c.body;
    EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_THAT(logs.lines()[0], HasSubstr("step=handle-usage-post"));
  }
  // Checked once after the loop: stored is not cleared between cases, so a store made by any of
  // them would show here.
  EXPECT_TRUE(lila_->stored.empty());
}

// The request's context is cancelled before the handler starts. If the handler passed req.ctx on
// to the store, store_ctx_done would come back true and the ping could be lost.
TEST_F(UsageHandlersTest, PostStoresUnderAContextThatOutlivesTheClient) {
  auto req = http::testing::MakeRequest("POST", "/usage/features");
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();  // the client is already gone
  req.ctx = ctx;
  req.body = R"([{"features":1}])";
  http::ResponseRecorder w;
  http::testing::RunSync(mux_.handler()(w, req));
  ASSERT_EQ(lila_->stored.size(), 1u);
  EXPECT_FALSE(lila_->store_ctx_done);
  EXPECT_EQ(w.code(), 200);
}

// The reply is the handler's prefix, the backend's message and a closing newline.
TEST_F(UsageHandlersTest, PostStoreFailureAnswers500) {
  lila_->store_result = Error("connection refused");
  LogCapture logs;
  auto w = Send("POST", "/usage/features", R"([{"features":1}])");
  EXPECT_EQ(w.code(), 500);
  EXPECT_EQ(w.body(), "failed to store feature usage data: connection refused\n");
}

// A store that found no database connection free in time is a 503 with
// Retry-After; any other store failure stays a 500 without it.
TEST_F(UsageHandlersTest, PostStoreWithoutAFreeConnectionAnswers503) {
  struct Case {
    Error error;
    int status;
    std::string retry_after;
  };
  // Both errors are of kind kTimedOut, so the kind alone must not lead to a 503. The first also
  // carries the sqlstate kNoConnectionFree, which the statement timeout lacks.
  const Case cases[] = {
      {Error("no database connection free within 5s (all 4 in use)", ErrorKind::kTimedOut)
           .set_sqlstate(std::string(storage::kNoConnectionFree)),
       503, "5"},
      {Error("statement timeout", ErrorKind::kTimedOut), 500, ""},
  };
  for (const Case& c : cases) {
    lila_->store_result = c.error;
    LogCapture logs;
    auto w = Send("POST", "/usage/features", R"([{"features":1}])");
    EXPECT_EQ(w.code(), c.status) << c.error.message();
    EXPECT_EQ(w.body(), "failed to store feature usage data: " + c.error.message() + "\n");
    EXPECT_EQ(w.sent_header().Get("Retry-After"), c.retry_after);
  }
}

// More relevant reports than the limit: 413, nothing stored. Irrelevant
// reports do not count, and 0 lifts the limit.
TEST_F(UsageHandlersTest, PostOverTheReportLimitIsRefusedWhole) {
  // Puts the empty objects first, so the relevant pings come after many elements that must leave
  // the count untouched.
  auto list = [](int relevant, int empty) {
    std::string body = "[";
    for (int i = 0; i < relevant + empty; ++i) {
      if (i) body += ',';
      body += i < empty ? "{}" : R"({"features":1})";
    }
    return body + "]";
  };
  struct Case {
    size_t limit;
    int relevant;
    int empty;
    int status;
  };
  // The first case decodes 20003 elements in at least five steps and ends with exactly 3 kept,
  // which is allowed because the limit is inclusive. The second goes over within one step. The
  // third needs two: 4096 pings are still under 5000, and the next step brings the total to 5001.
  // The last keeps all 20000 with the limit off.
  const Case cases[] = {
      {3, 3, 20000, 200},
      {3, 4, 0, 413},
      {5000, 5001, 0, 413},
      {0, 20000, 0, 200},
  };
  for (const Case& c : cases) {
    // The fixture, and so the service, is shared by the cases; the limit is set anew and stored
    // cleared so that one case cannot colour the next.
    service_->set_max_reports(c.limit);
    lila_->stored.clear();
    LogCapture logs;
    auto w = Send("POST", "/usage/features", list(c.relevant, c.empty));
    EXPECT_EQ(w.code(), c.status) << c.limit << " " << c.relevant;
    if (c.status == 413) {
      EXPECT_TRUE(lila_->stored.empty());
      EXPECT_THAT(w.body(), StartsWith("too many feature reports: more than " +
                                       std::to_string(c.limit) + " worth storing"));
    } else {
      ASSERT_EQ(lila_->stored.size(), 1u);
      EXPECT_EQ(lila_->stored[0].size(), static_cast<size_t>(c.relevant));
    }
  }
}

// A wrong method is refused before a handler runs. The reply names the accepted methods in its
// text and sends no Allow header, and HEAD is not treated as a GET.
TEST_F(UsageHandlersTest, MethodsOfTheFeaturesEndpoint) {
  LogCapture logs;
  auto w = Send("PUT", "/usage/features");
  EXPECT_EQ(w.code(), 405);
  EXPECT_EQ(w.body(),
            "invalid request on endpoint /usage/features, expecting [GET POST] but got PUT\n");
  EXPECT_EQ(w.sent_header().Get("Allow"), "");
  ASSERT_EQ(logs.lines().size(), 1u);
  // The trailing space ends the step name, so a longer name with the same beginning would not
  // match.
  EXPECT_THAT(logs.lines()[0], HasSubstr("step=handle-only "));
  // GET and POST each reach their own handler.
  EXPECT_EQ(Send("GET", "/usage/features").sent_header().Get("Content-Type"), "text/csv");
  EXPECT_EQ(Send("POST", "/usage/features", "[]").code(), 200);
  for (const char* path : {"/report", "/usage/sessions"}) {
    EXPECT_EQ(Send("HEAD", path).code(), 405) << path;
    EXPECT_EQ(Send("POST", path).code(), 405) << path;
  }
}

// Makes a row with fixed instance, session and component, so the tests vary just the fields that
// affect the output they check.
records::FeatureReport Ping(std::string cluster, Time t, int64_t mask, std::string stats) {
  records::FeatureReport r;
  r.ClusterID = std::move(cluster);
  r.AppInstanceID = "app-1";
  r.SessionID = "sess";
  r.Component = "comp";
  r.Time = t;
  r.Features = mask;
  r.Stats = std::move(stats);
  return r;
}

// Pins the CSV form byte for byte: empty and null stats both print as {}, a field with a comma,
// quotes or a leading space is quoted, and inner quotes are doubled. Masks print as signed
// decimals down to INT64_MIN.
TEST_F(UsageHandlersTest, FeatureListingBytes) {
  // One nanosecond short of the next second, so rounding would show as 10:00:01. The listing cuts
  // the fraction off and prints 10:00:00.
  const Time t = Time::FromUnix(1677664800, 999999999);  // 2023-03-01T10:00:00.999999999Z
  // The same instant in three zones: nine hours ahead prints 19:00:00+09:00, and 12600 seconds
  // behind prints 06:30:00-03:30. The zone's name plays no part in the text.
  lila_->feature_rows = {
      Ping("c1", t, 5, ""),
      Ping("c1", t.In(9 * 3600, "JST"), INT64_MIN, "null"),
      Ping("c,2", t.In(-(3 * 3600 + 30 * 60), ""), -1, R"({"a":"b,c"})"),
      Ping(" lead", Time::FromUnix(0), 0, "[1]"),
  };
  // An empty field prints as nothing between two commas, without quotes.
  lila_->feature_rows[3].AppInstanceID = "";
  auto w = Send("GET", "/usage/features?start=1&end=2&clusterId=c1");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/csv");
  EXPECT_EQ(w.body(),
            "cluster_id,app_instance_id,session_id,component,time,feature_mask,stats\n"
            "c1,app-1,sess,comp,2023-03-01T10:00:00Z,5,{}\n"
            "c1,app-1,sess,comp,2023-03-01T19:00:00+09:00,-9223372036854775808,{}\n"
            "\"c,2\",app-1,sess,comp,2023-03-01T06:30:00-03:30,-1,\"{\"\"a\"\":\"\"b,c\"\"}\"\n"
            "\" lead\",,sess,comp,1970-01-01T00:00:00Z,0,[1]\n");
  EXPECT_EQ(lila_->asked_cluster, "c1");
  EXPECT_EQ(lila_->asked_start, Time::FromUnix(1));
  EXPECT_EQ(lila_->asked_end, Time::FromUnix(2));
}

TEST_F(UsageHandlersTest, FeatureListingClusterFilterAbsentOrEmptyMeansAll) {
  for (const char* target : {"/usage/features", "/usage/features?clusterId="}) {
    // A marker no request sends, so the later check for "" proves that the handler passed an empty
    // filter and did not just leave the old value.
    lila_->asked_cluster = "<none>";
    EXPECT_EQ(Send("GET", target).code(), 200);
    EXPECT_EQ(lila_->asked_cluster, "") << target;
    EXPECT_TRUE(lila_->asked_start.IsZero());
  }
}

// A read that fails after rows went out leaves the body unfinished (the
// writer's Abort) instead of appending the message; one that fails before
// the first row is an ordinary error reply.
TEST_F(UsageHandlersTest, FeatureListingThatFailsIsAbortedOrAnErrorReply) {
  // Enough rows to fill several 4096-byte blocks before the read fails.
  for (int i = 0; i < 200; ++i) {
    lila_->feature_rows.push_back(Ping("cluster-" + std::to_string(i), Time::FromUnix(i), 1, ""));
  }
  {
    // The fake fails after 150 of the 200 rows. At a little over 50 bytes a row that is nearly
    // 8000 bytes, so at least one block, and with it status 200, has gone out by then.
    lila_->fail_after = 150;
    LogCapture logs;
    auto w = Send("GET", "/usage/features");
    EXPECT_EQ(w.code(), 200);
    EXPECT_TRUE(w.aborted());
    EXPECT_THAT(w.body(), StartsWith("cluster_id,app_instance_id"));
    EXPECT_THAT(w.body(), ::testing::Not(HasSubstr("cluster-150,")));
    // The message belongs in the log alone: inside the body a client could take it for a row.
    EXPECT_THAT(w.body(), ::testing::Not(HasSubstr("failed")));
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_THAT(logs.lines()[0], HasSubstr("msg=\"failed to get feature usage: conn closed\""));
    EXPECT_THAT(logs.lines()[0], HasSubstr("step=handle-usage-features-get"));
  }
  {
    // With no row read, not even the CSV header line has been sent. The status is still open, so
    // the handler can answer 400, and the text/csv type it had set gives way to text/plain.
    lila_->fail_after = 0;
    LogCapture logs;
    auto w = Send("GET", "/usage/features");
    EXPECT_EQ(w.code(), 400);
    EXPECT_FALSE(w.aborted());
    EXPECT_EQ(w.body(), "failed to get feature usage: conn closed\n");
    EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(logs.lines().size(), 1u);
  }
}

// The three endpoints share the same range rules and wording, so a change to the parsing shows up
// for all of them here.
TEST_F(UsageHandlersTest, RangeErrorsAnswer400) {
  LogCapture logs;
  for (const char* path : {"/usage/features", "/usage/sessions", "/usage/export"}) {
    auto w = Send("GET", std::string(path) + "?start=10&end=9");
    EXPECT_EQ(w.code(), 400) << path;
    EXPECT_EQ(w.body(), "end before start\n") << path;
    w = Send("GET", std::string(path) + "?start=abc");
    EXPECT_EQ(w.code(), 400) << path;
    EXPECT_THAT(w.body(), StartsWith("failed to parse start as unix: ")) << path;
    // The end is checked first; an export that fails its range offers no file.
    w = Send("GET", std::string(path) + "?end=abc&start=def");
    EXPECT_EQ(w.body(), "failed to parse end as unix: parsing \"abc\": invalid syntax\n");
    EXPECT_EQ(w.sent_header().Get("Content-Disposition"), "") << path;
  }
}

// About 44 bytes a row makes 500 rows some 22000 bytes, enough to force writes while rows are
// still being read. The write error then travels back through the listing and is logged once, with
// the CSV writer's prefix between the handler's and the socket's text.
TEST_F(UsageHandlersTest, FeatureListingWriteFailureEndsTheRead) {
  for (int i = 0; i < 500; ++i) lila_->feature_rows.push_back(Ping("c", Time::FromUnix(i), 1, ""));
  LogCapture logs;
  auto req = http::testing::MakeRequest("GET", "/usage/features");
  http::testing::BrokenWriter w;
  http::testing::RunSync(mux_.handler()(w, req));
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_THAT(logs.lines()[0],
              HasSubstr("failed to get feature usage: failed to write csv line: write tcp: "
                        "broken pipe"));
}

TEST_F(UsageHandlersTest, SessionsAsJSONOrCSVByAccept) {
  // The second entry is 5 nanoseconds past the second and one hour ahead of UTC. CSV drops the
  // fraction and JSON keeps it as .000000005, while both print the +01:00 offset.
  lila_->sessions = std::vector<records::ActiveSessionEntry>{
      {3, Time::FromUnix(1677664800)}, {0, Time::FromUnix(1677664800, 5).In(3600, "CET")}};
  struct Case {
    const char* accept;
    bool csv;
  };
  // A match anywhere in the header selects CSV, whatever the order or weight; the upper-case
  // spelling does not match and falls back to JSON.
  const Case cases[] = {
      {"", false},
      {"application/json", false},
      {"text/csv", true},
      {"text/csv;q=0.1, application/json", true},
      {"application/json, text/csv", true},
      {"TEXT/CSV", false},
  };
  for (const Case& c : cases) {
    auto w = Send("GET", "/usage/sessions?start=0&end=1", "", c.accept);
    EXPECT_EQ(w.code(), 200) << c.accept;
    if (c.csv) {
      EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/csv") << c.accept;
      EXPECT_EQ(w.body(), "count,time\n3,2023-03-01T10:00:00Z\n0,2023-03-01T11:00:00+01:00\n");
    } else {
      EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/json") << c.accept;
      EXPECT_EQ(w.body(),
                "[{\"count\":3,\"time\":\"2023-03-01T10:00:00Z\"},"
                "{\"count\":0,\"time\":\"2023-03-01T11:00:00.000000005+01:00\"}]\n");
    }
  }
  // A list that is present but empty is still written as null, so clients must accept null as "no
  // sessions".
  lila_->sessions = std::vector<records::ActiveSessionEntry>{};
  EXPECT_EQ(Send("GET", "/usage/sessions").body(), "null\n");
}

// Session failures answer 400 even when the range is valid and the fault lies in the backend,
// unlike the report, which answers 500.
TEST_F(UsageHandlersTest, SessionsBackendFailureIs400) {
  lila_->sessions = Error("not implemented");
  LogCapture logs;
  auto w = Send("GET", "/usage/sessions");
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(w.body(), "failed to get active sessions: not implemented\n");
  EXPECT_THAT(logs.lines()[0], HasSubstr("step=handle-usage-sessions"));
}

TEST_F(UsageHandlersTest, ReportAsJSONOr500) {
  auto w = Send("GET", "/report");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/json");
  // The fake's untouched report: a count of zero and, as with the sessions, null for an empty
  // list.
  EXPECT_EQ(w.body(), "{\"NumCheckedFeatures\":0,\"Features\":null}\n");
  lila_->report = Error("relation does not exist");
  LogCapture logs;
  w = Send("GET", "/report");
  EXPECT_EQ(w.code(), 500);
  EXPECT_EQ(w.body(), "report failed: relation does not exist\n");
  EXPECT_THAT(logs.lines()[0], HasSubstr("step=handle-report"));
}

// Checks the contents of both files: their order and names in the archive, their entry comments
// and times, and their first and last rows. The 2000 pings carry their index as cluster, time and
// mask, so a lost or shuffled row at either end is easy to spot.
TEST_F(UsageHandlersTest, ExportStreamsBothFilesIntoOneArchive) {
  for (int i = 0; i < 2000; ++i) {
    lila_->feature_rows.push_back(Ping("c" + std::to_string(i), Time::FromUnix(i), i, ""));
  }
  records::LicenseUsageReport use;
  use.GrantID = 7;
  use.Feature = "render";
  use.ClusterID = "c1";
  use.ServiceID = "svc";
  use.ContentType = "image";
  use.Start = Time::FromUnix(60);
  use.End = Time::FromUnix(120);
  use.Stats = "null";
  lila_->license_rows = {use};
  // Process-wide state rather than part of the fixture, hence the reset at the end of the test.
  // The second and third values, joined by a dash, become each entry's comment; the first does not
  // appear there.
  SetBuildInfo({"23.1", "2026-12-01T10:00:00Z", std::string(40, 'a')});

  // Cut to whole seconds because entry times are whole seconds. An export begun at 100.7 is
  // stamped 100, which would otherwise count as earlier than its own start.
  const Time before = Time::FromUnix(Time::Now().ToUnix());
  auto w = Send("GET", "/usage/export?start=5&end=6");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.sent_header().Get("Content-Disposition"),
            "attachment; filename=\"nalu-usage-export.zip\"");
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "");  // the server sniffs it from the bytes
  EXPECT_EQ(lila_->asked_start, Time::FromUnix(5));
  auto archive = zip::testing::ReadZip(w.body());
  ASSERT_TRUE(archive.ok()) << archive.error().message();
  ASSERT_EQ(archive->entries.size(), 2u);
  const auto& features = archive->entries[0];
  const auto& grants = archive->entries[1];
  EXPECT_EQ(features.name, "feature_usage.csv");
  EXPECT_EQ(grants.name, "license_usage.csv");
  for (const auto& e : archive->entries) {
    EXPECT_EQ(e.comment, "Generated by 2026-12-01T10:00:00Z-" + std::string(40, 'a'));
    ASSERT_TRUE(e.mtime.has_value());
    EXPECT_GE(static_cast<int64_t>(*e.mtime), before.ToUnix());
  }
  EXPECT_THAT(features.data,
              StartsWith("cluster_id,app_instance_id,session_id,component,time,feature_mask,"
                         "stats\nc0,app-1,sess,comp,1970-01-01T00:00:00Z,0,{}\n"));
  // Row 1999 lies 1999 seconds after the epoch, which is 33 minutes and 19 seconds.
  EXPECT_THAT(features.data,
              ::testing::EndsWith("c1999,app-1,sess,comp,1970-01-01T00:33:19Z,1999,{}\n"));
  EXPECT_EQ(grants.data,
            "grant_id,feature_name,cluster_id,resource_id,service_id,content_type,start_time,"
            "end_time,stats\n"
            "7,render,c1,0000000000000000000000000000000000000000,svc,image,"
            "1970-01-01T00:01:00Z,1970-01-01T00:02:00Z,{}\n");
  SetBuildInfo({});
}

// The archive of an export is, byte for byte, what the zip writer makes of
// the two CSV files written whole: however the rows are staged and handed
// to the compression thread, no byte is lost, repeated or reordered.
TEST_F(UsageHandlersTest, ExportBytesAreTheArchiveOfTheWholeFiles) {
  // Several compression chunks of rows of uneven length.
  for (int i = 0; i < 20000; ++i) {
    // Multiplying by 7919 modulo the prime 10007 scatters the cluster numbers without repeating
    // one for 10007 rows. With stats on every third row, line lengths vary, so chunk borders fall
    // at differing places within a line.
    lila_->feature_rows.push_back(Ping("cluster-" + std::to_string(i * 7919 % 10007),
                                       Time::FromUnix(int64_t{i} * 104729), i,
                                       i % 3 == 0 ? R"({"n":)" + std::to_string(i) + "}" : ""));
  }
  records::LicenseUsageReport use;
  use.GrantID = 7;
  // The comma and quotes send this field through CSV quoting on all 3000 rows.
  use.Feature = "render, \"fast\"";
  use.Stats = R"({"a":1})";
  lila_->license_rows.assign(3000, use);

  auto w = Send("GET", "/usage/export?start=5&end=6");
  ASSERT_EQ(w.code(), 200);
  auto archive = zip::testing::ReadZip(w.body());
  ASSERT_TRUE(archive.ok()) << archive.error().message();
  ASSERT_EQ(archive->entries.size(), 2u);
  // Guards the test itself: with less than four chunks of 64 KiB, the staging it is about would
  // hardly be exercised.
  ASSERT_GT(archive->entries[0].data.size(), 4u * 64 * 1024);

  // Rebuilds the archive from what was read back out of it. Reusing each entry's name, comment and
  // time keeps the clock from causing a difference, so what remains is many staged writes against
  // one Write per file.
  std::string want;
  zip::Writer writer(&want);
  for (const auto& e : archive->entries) {
    ASSERT_TRUE(e.mtime.has_value());
    ASSERT_TRUE(writer.CreateEntry({e.name, e.comment, Time::FromUnix(*e.mtime)}).ok());
    ASSERT_TRUE(writer.Write(e.data).ok());
  }
  ASSERT_TRUE(writer.Close().ok());
  // Compares with == inside EXPECT_TRUE so that a mismatch prints two sizes instead of two binary
  // archives.
  EXPECT_TRUE(w.body() == want) << "export of " << w.body().size() << " bytes, whole files give "
                                << want.size();
}

// An export that fails after bytes went out is aborted without its central
// directory, so no reader takes it for complete; one that fails before the
// first row is answered 500 with the message.
TEST_F(UsageHandlersTest, ExportThatFailsIsAbortedOrAnErrorReply) {
  // Enough rows that compressed blocks go out before the read fails.
  for (int i = 0; i < 40000; ++i) {
    // The index is widened before multiplying: 39999 * 104729 is 4189055271, more than a 32-bit
    // int can hold.
    lila_->feature_rows.push_back(
        Ping("c" + std::to_string(i * 7919 % 10007), Time::FromUnix(int64_t{i} * 104729), i, ""));
  }
  {
    // Three quarters of the rows are delivered, so the status and the first compressed bytes are
    // out when the read fails.
    lila_->fail_after = 30000;
    LogCapture logs;
    auto w = Send("GET", "/usage/export");
    EXPECT_EQ(w.code(), 200);
    EXPECT_TRUE(w.aborted());
    // The signature of a zip local file header. The body starts like a real archive, so its
    // beginning alone does not reveal the failure; the reader's refusal below does.
    EXPECT_THAT(w.body(), StartsWith("PK\x03\x04"));
    EXPECT_FALSE(zip::testing::ReadZip(w.body()).ok());
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_THAT(logs.lines()[0], HasSubstr("msg=\"failed to write feature usage: conn closed\""));
    EXPECT_THAT(logs.lines()[0], HasSubstr("step=export "));
  }
  {
    // The same rows are reused and just the failure point moves. Nothing has been written yet, so
    // the message can still go out as a normal reply, here with 500 where the CSV listing uses
    // 400.
    lila_->fail_after = 0;
    LogCapture logs;
    auto w = Send("GET", "/usage/export");
    EXPECT_EQ(w.code(), 500);
    EXPECT_FALSE(w.aborted());
    EXPECT_EQ(w.body(), "failed to write feature usage: conn closed\n");
    EXPECT_EQ(logs.lines().size(), 1u);
  }
}

}  // namespace
}  // namespace nalu::usage
