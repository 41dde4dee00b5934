// Which origins the pipeline answers with the CORS headers, by the access
// control settings: with it off and no list every origin is echoed; a list
// narrows it to its origins; with it on and no list none is answered. A
// preflight and an ordinary request follow the same rule, and the request
// itself is served either way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/options.h"
#include "frame/pipeline.h"
#include "http/testing/response_recorder.h"
#include "http/testing/run_sync.h"

namespace nalu::frame {
namespace {

constexpr const char* kListed = "https://billing.example.com";
constexpr const char* kOther = "https://evil.example";
constexpr const char* kNoOrigin = "";

http::Handler Endpoint() {
  return [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
    (void)co_await w.Write("served");
  };
}

TEST(CORSOriginsTest, OriginsAnsweredByAccessControlAndList) {
  struct Row {
    const char* name;
    bool access_control;
    std::vector<std::string> list;
    // Whether each origin gets the CORS headers; no Origin never does.
    bool listed, other, null;
  } rows[] = {
      {"off, no list (the default: echoed)", false, {}, true, true, true},
      {"off, list", false, {kListed, "http://localhost:8080"}, true, false, false},
      {"on, no list", true, {}, false, false, false},
      {"on, list", true, {kListed}, true, false, false},
  };
  for (const Row& row : rows) {
    config::Options options;
    if (row.access_control) options.access_tokens = "/etc/nalu/tokens";
    options.cors_origins = row.list;
    PipelineAccess access;
    access.cors = CORSOriginsFor(options);
    http::Handler h = WrapEndpoints(Endpoint(), Instrumentation::kOff, access);
    const struct {
      const char* origin;
      bool allowed;
    } origins[] = {
        {kListed, row.listed}, {kOther, row.other}, {"null", row.null}, {kNoOrigin, false}};
    for (const auto& o : origins) {
      for (const char* method : {"OPTIONS", "GET"}) {
        SCOPED_TRACE(std::string(row.name) + ", " + method + " from " +
                     (*o.origin ? o.origin : "no origin"));
        http::Request r = http::testing::MakeRequest(method, "/usage/export");
        if (*o.origin) r.headers.Add("Origin", o.origin);
        http::ResponseRecorder w;
        http::testing::RunSync(h(w, r));
        const http::Headers& got = w.sent_header();

        EXPECT_EQ(w.code(), 200);
        EXPECT_EQ(w.body(), std::string(method) == "GET" ? "served" : "");
        EXPECT_EQ(got.Has("Access-Control-Allow-Methods"), std::string(method) == "OPTIONS");
        if (o.allowed) {
          EXPECT_EQ(got.Get("Access-Control-Allow-Origin"), o.origin);
          EXPECT_EQ(got.Get("Access-Control-Allow-Credentials"), "true");
          EXPECT_EQ(got.Get("Content-Security-Policy"), std::string("frame-ancestors ") + o.origin);
        } else {
          EXPECT_FALSE(got.Has("Access-Control-Allow-Origin"));
          EXPECT_FALSE(got.Has("Access-Control-Allow-Credentials"));
          EXPECT_FALSE(got.Has("Content-Security-Policy"));
        }
        // Caches keep the answers to different origins apart once a list
        // decides.
        EXPECT_EQ(got.Get("Vary"), row.list.empty() ? "" : "Origin");
      }
    }
  }
}

TEST(CORSOriginsTest, AClientCATurnsAccessControlOn) {
  config::Options options;
  options.tls_cert = "c.pem";
  options.tls_key = "k.pem";
  EXPECT_TRUE(CORSOriginsFor(options).Allows(kOther));
  options.tls_client_ca = "ca.pem";
  EXPECT_FALSE(CORSOriginsFor(options).Allows(kOther));
  EXPECT_FALSE(CORSOriginsFor(options).Allows(kListed));
}

}  // namespace
}  // namespace nalu::frame
