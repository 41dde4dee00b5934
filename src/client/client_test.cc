#include "client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "client/testing/test_peer.h"
#include "http/testing/run_sync.h"
#include "observe/metrics/exposition.h"
#include "observe/metrics/service_registry.h"
#include "observe/testing/metrics_testing.h"
#include "observe/tracing/tracer.h"
#include "util/logging.h"

namespace nalu::client {
namespace {

using boost::asio::awaitable;
using std::chrono::milliseconds;
using Conn = testing::TestPeer::Conn;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TestPeer;

// The chunk time-out of the tests that are about it; every other test uses
// one long enough that a stalled test thread never trips it.
constexpr milliseconds kChunkTimeout{300};
constexpr milliseconds kLongChunkTimeout{30000};
constexpr char kHello[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

// Answers every request on the connection with `reply`.
TestPeer::Script Reply(std::string reply) {
  return [reply](Conn& c) {
    while (c.ReadRequest()) c.Write(reply);
  };
}

awaitable<void> SleepFor(milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

Request Get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// What one request gave: the reply (or error) and every read's result.
struct Outcome {
  std::optional<Error> error;
  int status = 0;
  HeaderList headers;
  bool empty_body = false;
  std::vector<Result<size_t>> reads;
  std::string body;
};

// Sends `req` and reads the body with `reads` reads of `chunk` bytes (0:
// until the end or an error).
awaitable<Outcome> Fetch(std::shared_ptr<HTTPClient> client, Request req, int reads = 0,
                         size_t chunk = 4096) {
  Outcome out;
  Result<Response> r = co_await client->Do(std::move(req));
  if (!r.ok()) {
    out.error = r.error();
    co_return out;
  }
  out.status = r->status;
  out.headers = r->headers;
  out.empty_body = r->body.empty();
  std::vector<char> buf(chunk);
  for (int i = 0; reads == 0 || i < reads; ++i) {
    Result<size_t> n = co_await r->body.Read(buf);
    if (n.ok()) out.body.append(buf.data(), *n);
    out.reads.push_back(n);
    if (reads == 0 && !n.ok()) break;
  }
  EXPECT_TRUE(r->body.Close().ok());
  EXPECT_TRUE(r->body.Close().ok());  // idempotent
  co_return out;
}

Outcome RunFetch(std::shared_ptr<HTTPClient> client, Request req, int reads = 0,
                 size_t chunk = 4096) {
  return http::testing::RunSync(Fetch(std::move(client), std::move(req), reads, chunk));
}

class ClientTest : public ::testing::Test {
 protected:
  ClientOptions Options(milliseconds chunk_timeout = kLongChunkTimeout) {
    ClientOptions o;
    o.metrics = metrics_;
    o.chunk_timeout = chunk_timeout;
    return o;
  }
  std::shared_ptr<HTTPClient> NewClient(milliseconds chunk_timeout = kLongChunkTimeout) {
    return std::make_shared<HTTPClient>(Options(chunk_timeout));
  }

  std::vector<metrics::MetricFamily> Gather() {
    auto families = registry_.Gather();
    EXPECT_TRUE(families.ok()) << families.error().message();
    return families.ok() ? *families : std::vector<metrics::MetricFamily>{};
  }

  // Observation counts per event of the segment histogram for `host`.
  std::map<std::string, uint64_t> Events(const std::string& host) {
    std::map<std::string, uint64_t> out;
    for (const auto& mf : Gather()) {
      if (mf.name != "httpclient_request_duration_segment_seconds") continue;
      for (const auto& m : mf.metrics) {
        std::string h, e;
        for (const auto& l : m.labels) (l.name == "host" ? h : e) = l.value;
        if (h == host) out[e] = m.sample_count;
      }
    }
    return out;
  }
  double Requests(const std::string& code, const std::string& method) {
    auto families = Gather();
    const metrics::Metric* m = metrics::testing::FindMetric(families, "httpclient_requests_total",
                                                            {{"code", code}, {"method", method}});
    return m ? m->value : 0;
  }
  double Inflight() {
    auto families = Gather();
    return metrics::testing::FindMetric(families, "httpclient_requests_inflight")->value;
  }

  metrics::Registry registry_;
  std::shared_ptr<ClientMetrics> metrics_ = *ClientMetrics::Register(registry_);
};

std::string HostOf(const TestPeer& p) { return "127.0.0.1:" + std::to_string(p.port()); }

TEST_F(ClientTest, StalledBodyTimesOutPerChunkAndThenEnds) {
  struct Case {
    const char* name;
    std::string sent;  // after the request, then the peer stalls
    std::string want_body;
  };
  const Case cases[] = {
      {"headers only", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", ""},
      {"part of the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nab", "ab"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n", "xyz"},
  };
  for (const Case& c : cases) {
    TestPeer peer([&](Conn& conn) {
      if (conn.ReadRequest() && conn.Write(c.sent)) conn.Hold();
    });
    const int reads = c.want_body.empty() ? 3 : 4;
    auto start = std::chrono::steady_clock::now();
    Outcome out = RunFetch(NewClient(kChunkTimeout), Get(peer.Origin() + "/"), reads);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(out.error) << c.name << ": " << out.error->message();
    EXPECT_EQ(out.status, 200) << c.name;
    EXPECT_EQ(out.body, c.want_body) << c.name;
    ASSERT_EQ(out.reads.size(), size_t(reads));
    const size_t t = c.want_body.empty() ? 0 : 1;  // the read that times out
    ASSERT_FALSE(out.reads[t].ok()) << c.name;
    EXPECT_EQ(out.reads[t].error().message(), "timeout reading chunk") << c.name;
    EXPECT_TRUE(out.reads[t].error().Is(ErrorKind::kTimedOut));
    for (size_t i = t + 1; i < out.reads.size(); ++i) {
      ASSERT_FALSE(out.reads[i].ok()) << c.name;
      EXPECT_TRUE(IsEndOfBody(out.reads[i].error()))
          << c.name << ": " << out.reads[i].error().message();
    }
    // The reads after the time-out end the body instead of timing out again.
    EXPECT_GE(took, kChunkTimeout) << c.name;
  }
  EXPECT_EQ(Inflight(), 0);
}

// Reads into a sentinel buffer until the read times out, then lets the peer
// send its bytes (`timed_out`), waits until it has (`sent`) and gives the
// client time to mishandle them.
awaitable<std::string> ReadLateIntoSentinel(std::shared_ptr<HTTPClient> client, std::string url,
                                            std::promise<void>& timed_out,
                                            std::shared_future<void> sent) {
  Result<Response> r = co_await client->Do(Get(url));
  if (!r.ok()) co_return "error: " + r.error().message();
  std::string buf(8, '.');
  Result<size_t> n = co_await r->body.Read(std::span<char>(buf));
  if (n.ok()) co_return "read returned data";
  timed_out.set_value();
  for (int i = 0; i < 3000 && sent.wait_for(milliseconds(0)) != std::future_status::ready; ++i) {
    co_await SleepFor(milliseconds(10));
  }
  // The bytes are on the socket now; they must not land in buf.
  co_await SleepFor(3 * kChunkTimeout);
  co_return n.error().message() + " " + buf;
}

TEST_F(ClientTest, LateBytesNeverReachTheBufferOfATimedOutRead) {
  std::promise<void> timed_out, sent;
  std::shared_future<void> sent_future = sent.get_future().share();
  std::future<void> timed_out_future = timed_out.get_future();
  TestPeer peer([&](Conn& c) {
    if (!c.ReadRequest() || !c.Write("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n")) return;
    if (timed_out_future.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
      c.Write("LATEDATA");
    }
    sent.set_value();
    c.Hold();
  });
  EXPECT_EQ(http::testing::RunSync(ReadLateIntoSentinel(
                NewClient(kChunkTimeout), peer.Origin() + "/", timed_out, sent_future)),
            "timeout reading chunk ........");
}

TEST_F(ClientTest, SteadyTrickleNeverTimesOut) {
  // A byte every 200 ms for 3 s in all: longer than one chunk time-out, and
  // each byte has most of the time-out to spare.
  constexpr milliseconds kTimeout{2000};
  const std::string body = "0123456789abcde";
  TestPeer peer([&](Conn& c) {
    if (!c.ReadRequest()) return;
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    for (char ch : body) {
      if (!c.Sleep(kTimeout / 10) || !c.Write(std::string(1, ch))) return;
    }
    c.Hold();
  });
  Outcome out = RunFetch(NewClient(kTimeout), Get(peer.Origin() + "/trickle"));
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.body, body);
  EXPECT_TRUE(IsEndOfBody(out.reads.back().error())) << out.reads.back().error().message();
}

TEST_F(ClientTest, LargeBodyArrivesWholeThroughSmallReads) {
  std::string body(3 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = char('a' + (i * 7919) % 26);
  TestPeer peer([&](Conn& c) {
    if (c.ReadRequest())
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
              body);
    c.Hold();
  });
  Outcome out = RunFetch(NewClient(), Get(peer.Origin() + "/big"), 0, 1000);
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.body.size(), body.size());
  EXPECT_TRUE(out.body == body);
}

TEST_F(ClientTest, RefusedConnectionIsCountedNowhereAndNeverConnected) {
  testing::RefusingPort refusing;
  const std::string host = "127.0.0.1:" + std::to_string(refusing.port());
  Outcome out = RunFetch(NewClient(), Get("http://" + host + "/x"));
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->Is(ErrorKind::kConnection)) << out.error->message();
  EXPECT_THAT(out.error->message(), StartsWith("GET \"http://" + host + "/x\": "));
  auto families = Gather();
  EXPECT_EQ(metrics::testing::FindMetric(families, "httpclient_requests_total"), nullptr);
  EXPECT_EQ(metrics::testing::FindMetric(families, "httpclient_request_duration_seconds"), nullptr);
  auto events = Events(host);
  EXPECT_EQ(events["connect_start"], 1u);
  EXPECT_FALSE(events.contains("connect_done"));
  EXPECT_FALSE(events.contains("dns_start"));  // an address needs no lookup
  EXPECT_FALSE(events.contains("wrote_headers"));
  EXPECT_EQ(Inflight(), 0);
}

TEST_F(ClientTest, RequestsAreMeasuredAndConnectionsReused) {
  std::string seen_body;
  TestPeer peer([&](Conn& c) {
    std::string head, body;
    while (c.ReadRequest(&head, &body)) {
      if (!body.empty()) seen_body = body;
      c.Write(head.starts_with("PROPFIND") ? "HTTP/1.1 207 Multi\r\nContent-Length: 0\r\n\r\n"
                                           : kHello);
    }
  });
  auto client = NewClient();
  Outcome a = RunFetch(client, Get(peer.Origin() + "/a"));
  ASSERT_FALSE(a.error) << a.error->message();
  EXPECT_EQ(a.body, "hello");
  EXPECT_EQ(Events(HostOf(peer)), (std::map<std::string, uint64_t>{{"connect_done", 1},
                                                                   {"connect_start", 1},
                                                                   {"first_response_byte", 1},
                                                                   {"wrote_headers", 1},
                                                                   {"wrote_request", 1}}));

  Request post = Get(peer.Origin() + "/b");
  post.method = "POST";
  post.body = std::string(5000, 'p');
  post.headers = {{"Expect", "100-continue"}, {"Content-Type", "text/plain"}};
  Request propfind = Get(peer.Origin() + "/c");
  propfind.method = "PROPFIND";
  // Each on its own io_context: the pool is per io_context, so only the
  // requests on one context share a connection.
  http::testing::RunSync(
      [](std::shared_ptr<HTTPClient> client, Request post, Request propfind) -> awaitable<void> {
        Outcome p = co_await Fetch(client, std::move(post));
        EXPECT_EQ(p.status, 200);
        Outcome q = co_await Fetch(client, std::move(propfind));
        EXPECT_EQ(q.status, 207);
        EXPECT_TRUE(q.empty_body);
      }(client, post, propfind));
  EXPECT_EQ(seen_body, post.body);
  EXPECT_EQ(peer.Connections(), 2);
  auto events = Events(HostOf(peer));
  EXPECT_EQ(events["connect_start"], 2u);
  EXPECT_EQ(events["wrote_headers"], 3u);
  EXPECT_EQ(events["wrote_request"], 3u);
  EXPECT_EQ(events["wait_100_continue"], 1u);
  EXPECT_EQ(events["got_100_continue"], 1u);
  EXPECT_EQ(Requests("200", "get"), 1);
  EXPECT_EQ(Requests("200", "post"), 1);
  EXPECT_EQ(Requests("207", "unknown"), 1);
  EXPECT_EQ(Inflight(), 0);
  auto families = Gather();
  const metrics::Metric* d = metrics::testing::FindMetric(
      families, "httpclient_request_duration_seconds", {{"code", "200"}, {"method", "get"}});
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->sample_count, 1u);
}

TEST_F(ClientTest, ExpositionPassesPromtoolWithTheHelpTexts) {
  TestPeer peer(Reply(kHello));
  ASSERT_FALSE(RunFetch(NewClient(), Get(peer.Origin() + "/")).error);
  std::string text;
  metrics::EncodeText(Gather(), text);
  std::string out;
  int rc = metrics::testing::PromtoolCheck(text, out);
  if (rc == -1) GTEST_SKIP() << "promtool not installed";
  EXPECT_EQ(rc, 0) << out << text;
  for (const char* help : {
           "# HELP httpclient_request_duration_seconds Histogram of latencies for outgoing "
           "requests.\n# TYPE httpclient_request_duration_seconds histogram\n",
           "# HELP httpclient_request_duration_segment_seconds Histogram of latencies for "
           "outgoing requests.\n# TYPE httpclient_request_duration_segment_seconds histogram\n",
           "# HELP httpclient_requests_total Number of outgoing HTTP requests sent.\n"
           "# TYPE httpclient_requests_total counter\n",
           "# HELP httpclient_requests_inflight Current number of active outgoing HTTP "
           "requests.\n# TYPE httpclient_requests_inflight gauge\nhttpclient_requests_inflight 0\n",
       })
    EXPECT_THAT(text, HasSubstr(help));
  EXPECT_THAT(text, HasSubstr("httpclient_requests_total{code=\"200\",method=\"get\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("httpclient_request_duration_segment_seconds_bucket{event="
                              "\"connect_done\",host=\"" +
                              HostOf(peer) + "\",le=\"+Inf\"} 1\n"));
  // A second registration on the same registry fails instead of doubling.
  EXPECT_FALSE(ClientMetrics::Register(registry_).ok());
}

TEST_F(ClientTest, TLSVerifiesUnlessTold) {
  testing::TestCertificate cert = testing::TestCertificate::Make();
  if (cert.cert.empty()) GTEST_SKIP() << "openssl could not make a certificate";
  TestPeer peer(Reply(kHello), &cert);
  const std::string host = HostOf(peer);
  struct Case {
    bool skip_verify;
    bool want_ok;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    ClientOptions o = Options();
    o.skip_verify = c.skip_verify;
    auto before = Events(host);
    Outcome out = RunFetch(std::make_shared<HTTPClient>(o), Get(peer.Origin() + "/"));
    auto after = Events(host);
    EXPECT_EQ(after["tls_handshake_start"] - before["tls_handshake_start"], 1u);
    EXPECT_EQ(after["connect_done"] - before["connect_done"], 1u);
    if (c.want_ok) {
      ASSERT_FALSE(out.error) << out.error->message();
      EXPECT_EQ(out.body, "hello");
      EXPECT_EQ(after["tls_handshake_done"] - before["tls_handshake_done"], 1u);
    } else {
      ASSERT_TRUE(out.error);
      EXPECT_TRUE(out.error->Is(ErrorKind::kConnection)) << out.error->message();
      EXPECT_EQ(after["tls_handshake_done"], before["tls_handshake_done"]);
    }
  }
  EXPECT_EQ(Requests("200", "get"), 1);
}

TEST_F(ClientTest, TLSHandshakeTimesOut) {
  // Accepts TCP and never answers the client's hello.
  TestPeer peer([](Conn& c) { c.Hold(); });
  ClientOptions o = Options();
  o.tls_handshake_timeout = milliseconds(200);
  Outcome out = RunFetch(std::make_shared<HTTPClient>(o),
                         Get("https://127.0.0.1:" + std::to_string(peer.port()) + "/"));
  ASSERT_TRUE(out.error);
  EXPECT_THAT(out.error->message(), HasSubstr("TLS handshake timeout"));
  EXPECT_TRUE(out.error->Is(ErrorKind::kTimedOut));
  auto events = Events(HostOf(peer));
  EXPECT_EQ(events["tls_handshake_start"], 1u);
  EXPECT_FALSE(events.contains("tls_handshake_done"));
}

TEST_F(ClientTest, RepliesWithoutBodyCarryTheEmptyMarker) {
  TestPeer peer([](Conn& c) {
    std::string head;
    while (c.ReadRequest(&head)) {
      if (head.starts_with("HEAD"))
        c.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
      else if (head.starts_with("GET /204"))
        c.Write("HTTP/1.1 204 No Content\r\n\r\n");
      else
        c.Write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    }
  });
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  for (const Case c : {Case{"HEAD", "/", 200}, Case{"GET", "/204", 204}, Case{"GET", "/0", 200}}) {
    Request r = Get(peer.Origin() + c.path);
    r.method = c.method;
    Outcome out = RunFetch(NewClient(), r, 2);
    ASSERT_FALSE(out.error) << c.method << c.path << ": " << out.error->message();
    EXPECT_EQ(out.status, c.status);
    EXPECT_TRUE(out.empty_body) << c.method << c.path;
    for (const auto& r : out.reads) EXPECT_TRUE(!r.ok() && IsEndOfBody(r.error()));
  }
}

TEST_F(ClientTest, CookiesAreKeptOnlyWithAJar) {
  for (bool jar : {false, true}) {
    std::vector<std::string> heads;
    TestPeer peer([](Conn& c) {
      while (c.ReadRequest())
        c.Write("HTTP/1.1 200 OK\r\nSet-Cookie: session=s1; Path=/\r\nContent-Length: 0\r\n\r\n");
    });
    ClientOptions o = Options();
    o.cookie_jar = jar;
    auto client = std::make_shared<HTTPClient>(o);
    RunFetch(client, Get(peer.Origin() + "/login"));
    RunFetch(client, Get(peer.Origin() + "/next"));
    auto reqs = peer.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_THAT(reqs[0], Not(HasSubstr("Cookie:")));
    EXPECT_EQ(reqs[1].find("Cookie: session=s1\r\n") != std::string::npos, jar) << reqs[1];
  }
}

TEST_F(ClientTest, RequestHeadersAreTheCallersOnly) {
  TestPeer peer(Reply(kHello));
  Request r = Get(peer.Origin() + "/h");
  r.method = "PUT";
  r.body = "x=1";
  r.headers = {{"X-Trace", "abc"}, {"X-Empty", ""}};
  ASSERT_FALSE(RunFetch(NewClient(), r).error);
  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_THAT(reqs[0], StartsWith("PUT /h HTTP/1.1\r\n"));
  EXPECT_THAT(reqs[0], HasSubstr("\r\nX-Trace: abc\r\n"));
  EXPECT_THAT(reqs[0], HasSubstr("\r\nX-Empty:"));
  EXPECT_THAT(reqs[0], Not(HasSubstr("Content-Type")));
  EXPECT_THAT(reqs[0], Not(HasSubstr("Accept:")));
  EXPECT_THAT(reqs[0], Not(HasSubstr("Expect:")));
}

TEST_F(ClientTest, InvalidRequestsAreRefusedBeforeSending) {
  struct Case {
    const char* name;
    Request req;
    const char* want;
  };
  Request bad_method = Get("http://127.0.0.1:1/");
  bad_method.method = "GE T";
  Request bad_header = Get("http://127.0.0.1:1/");
  bad_header.headers = {{"X-A", "1\r\nInjected: yes"}};
  Request bad_name = Get("http://127.0.0.1:1/");
  bad_name.headers = {{"X A", "1"}};
  const Case cases[] = {
      {"method", bad_method, "invalid method \"GE T\""},
      {"scheme", Get("file:///etc/passwd"), "unsupported protocol scheme \"file\""},
      {"relative", Get("/just/a/path"), "parse \"/just/a/path\": "},
      {"header value", bad_header, "invalid header field value for \"X-A\""},
      {"header name", bad_name, "invalid header field name \"X A\""},
  };
  for (const Case& c : cases) {
    Outcome out = RunFetch(NewClient(), c.req);
    ASSERT_TRUE(out.error) << c.name;
    EXPECT_THAT(out.error->message(), StartsWith(c.want)) << c.name;
    EXPECT_TRUE(out.error->Is(ErrorKind::kInvalidInput)) << c.name;
  }
  EXPECT_THAT(Events("127.0.0.1:1"), IsEmpty());
  EXPECT_EQ(Inflight(), 0);
}

TEST_F(ClientTest, CancellingTheContextAbortsTheRequest) {
  TestPeer peer([](Conn& c) {
    if (c.ReadRequest()) c.Hold();  // never answers
  });
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel();
  });
  Request r = Get(peer.Origin() + "/");
  r.ctx = ctx;
  Outcome out = RunFetch(NewClient(), r);
  canceller.join();
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->Is(ErrorKind::kCancelled)) << out.error->message();

  Request late = Get(peer.Origin() + "/");
  late.ctx = Context::Background().WithTimeout(milliseconds(100));
  out = RunFetch(NewClient(), late);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->Is(ErrorKind::kTimedOut)) << out.error->message();
  EXPECT_EQ(Inflight(), 0);
}

TEST_F(ClientTest, RequestsTravelThroughTheProxyUnlessBypassed) {
  // The proxy answers itself and records what it was asked.
  TestPeer proxy([](Conn& c) {
    std::string head;
    while (c.ReadRequest(&head)) {
      if (head.starts_with("CONNECT ")) {
        c.Write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        return;
      }
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nvia proxy");
    }
  });
  const std::string proxy_url = "http://user:secret@127.0.0.1:" + std::to_string(proxy.port());
  struct Case {
    const char* name;
    const char* url;
    const char* no_proxy;
    const char* want_request;  // the head's first line at the proxy, or "" for none
    bool want_ok;
  };
  const Case cases[] = {
      {"http through the proxy", "http://upstream.invalid:8080/x?y=1", "",
       "GET http://upstream.invalid:8080/x?y=1 HTTP/1.1", true},
      {"https tunnels", "https://upstream.invalid/s", "other.invalid",
       "CONNECT upstream.invalid:443 HTTP/1.1", false},
      {"NO_PROXY bypass", "http://upstream.invalid:8080/x", "other.invalid, .invalid", "", false},
  };
  for (const Case& c : cases) {
    ClientOptions o = Options();
    o.proxy = ProxyConfig{proxy_url, proxy_url, c.no_proxy};
    const size_t before = proxy.Requests().size();
    Outcome out = RunFetch(std::make_shared<HTTPClient>(o), Get(c.url));
    auto reqs = proxy.Requests();
    if (*c.want_request) {
      ASSERT_EQ(reqs.size(), before + 1) << c.name;
      EXPECT_THAT(reqs.back(), StartsWith(std::string(c.want_request) + "\r\n")) << c.name;
      EXPECT_THAT(reqs.back(), HasSubstr("Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"));
    } else {
      EXPECT_EQ(reqs.size(), before) << c.name;
    }
    EXPECT_EQ(!out.error, c.want_ok) << c.name << ": " << (out.error ? out.error->message() : "");
    if (c.want_ok) {
      EXPECT_EQ(out.body, "via proxy");
    }
    if (out.error) {
      EXPECT_THAT(out.error->message(), Not(HasSubstr("secret")));
    }
  }
  // Through the proxy only the proxy's address is connected; bypassing it
  // looks the target's name up.
  EXPECT_EQ(Events("upstream.invalid:8080")["connect_start"], 1u);
  EXPECT_EQ(Events("upstream.invalid:8080")["dns_start"], 1u);
}

TEST_F(ClientTest, ProxiesAreLoggedWithoutPasswords) {
  struct Case {
    ProxyConfig proxy;
    std::vector<std::string> want;  // messages
  };
  const Case cases[] = {
      {{"", "", ""}, {}},
      {{"http://u:pw@p1:3128", "", ""}, {"using http proxy: http://u:xxxxx@p1:3128"}},
      {{"p1:3128", "https://p2", "x"},
       {"using http proxy: p1:3128", "using https proxy: https://p2"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    log::SetSinkForTest([&](std::string_view line) { lines.emplace_back(line); });
    ClientOptions o = Options();
    o.proxy = c.proxy;
    HTTPClient client(o);
    log::SetSinkForTest(nullptr);
    ASSERT_EQ(lines.size(), c.want.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_THAT(lines[i], HasSubstr("level=info"));
      EXPECT_THAT(lines[i], HasSubstr(c.want[i]));
      EXPECT_THAT(lines[i], HasSubstr("step=init"));
      EXPECT_THAT(lines[i], HasSubstr("periodic=false"));
      EXPECT_THAT(lines[i], Not(HasSubstr("pw")));
    }
  }
}

TEST_F(ClientTest, SpanNamedByMethodAndHostCarriesExemplar) {
  TestPeer peer(Reply(kHello));
  auto recorder = std::make_shared<tracing::RecordingTracerProvider>();
  tracing::SetTracerProvider(recorder);
  Outcome out = RunFetch(NewClient(), Get(peer.Origin() + "/traced?q=1"));
  tracing::SetTracerProvider(nullptr);
  ASSERT_FALSE(out.error);
  auto spans = recorder->Ended();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "GET " + HostOf(peer));
  EXPECT_THAT(spans[0].attributes,
              Contains(std::pair<std::string, std::variant<std::string, int64_t>>(
                  "http.status_code", int64_t{200})));
  auto families = Gather();
  const metrics::Metric* d = metrics::testing::FindMetric(
      families, "httpclient_request_duration_seconds", {{"code", "200"}});
  ASSERT_NE(d, nullptr);
  bool exemplar = false;
  for (const auto& b : d->buckets)
    if (b.exemplar) {
      exemplar = true;
      EXPECT_EQ(b.exemplar->labels[0].value, spans[0].context.TraceIDHex());
    }
  EXPECT_TRUE(exemplar);
}

TEST_F(ClientTest, ConcurrentRequestsFromCoroutinesAndPlainThreads) {
  TestPeer peer(Reply(kHello));
  auto client = NewClient();
  constexpr int kPerContext = 20;
  auto many = [](std::shared_ptr<HTTPClient> client, std::string url) -> awaitable<int> {
    int ok = 0;
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<std::shared_ptr<Outcome>> outs;
    int done = 0;
    for (int i = 0; i < kPerContext; ++i) {
      auto o = std::make_shared<Outcome>();
      outs.push_back(o);
      boost::asio::co_spawn(
          ex,
          [](std::shared_ptr<HTTPClient> c, std::string u, std::shared_ptr<Outcome> o,
             int& done) -> awaitable<void> {
            *o = co_await Fetch(c, Get(u));
            ++done;
          }(client, url, o, done),
          boost::asio::detached);
    }
    while (done < kPerContext) co_await SleepFor(milliseconds(5));
    for (const auto& o : outs) ok += !o->error && o->body == "hello";
    co_return ok;
  };
  int coroutine_ok = 0, sync_ok = 0;
  std::thread coroutines(
      [&] { coroutine_ok = http::testing::RunSync(many(client, peer.Origin() + "/c")); });
  std::thread plain([&] {
    SyncClient sync(client);
    for (int i = 0; i < kPerContext; ++i) {
      auto r = sync.Do(Get(peer.Origin() + "/p"));
      if (!r.ok()) continue;
      auto body = r->body.ReadAll();
      sync_ok += body.ok() && *body == "hello";
    }
  });
  coroutines.join();
  plain.join();
  EXPECT_EQ(coroutine_ok, kPerContext);
  EXPECT_EQ(sync_ok, kPerContext);
  EXPECT_EQ(Requests("200", "get"), 2 * kPerContext);
  EXPECT_EQ(Inflight(), 0);
}

TEST(ClientDefaultsTest, ServiceClientsShareTheProcessMetricsAndKeepTheFixedTimeouts) {
  auto a = NewHTTPClientNoJar(false);
  auto b = NewHTTPClient(true);  // a second client registers nothing twice
  EXPECT_EQ(a->options().metrics, b->options().metrics);
  EXPECT_NE(metrics::ServiceRegistry().Find("httpclient_requests_total"), nullptr);
  EXPECT_EQ(a->options().chunk_timeout, std::chrono::seconds(10));
  EXPECT_EQ(a->options().tls_handshake_timeout, std::chrono::seconds(10));
  EXPECT_FALSE(a->options().cookie_jar);
  EXPECT_TRUE(b->options().cookie_jar);
  EXPECT_TRUE(b->options().skip_verify);
}

}  // namespace
}  // namespace nalu::client
