// Cost of the metric updates made on every request, from one and two
// threads, against a plain shared atomic increment measured in the same run
// (the baseline the run script divides by), and of the request-metrics
// wrapper around a trivial handler against the bare handler.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/testing/response_recorder.h"
#include "observe/metrics/family.h"
#include "observe/metrics/instrumented_handler.h"
#include "observe/metrics/registry.h"
#include "observe/metrics/service_registry.h"

namespace nalu::metrics {
namespace {

std::atomic<uint64_t> g_baseline{0};

void BM_BaselineAtomicAdd(benchmark::State& state) {
  for (auto _ : state) g_baseline.fetch_add(1, std::memory_order_relaxed);
}
BENCHMARK(BM_BaselineAtomicAdd)->Threads(1)->Threads(2);

HistogramVec& Histograms() {
  static auto h =
      NewHistogramVec("bench_seconds", "Bench.", {"code", "method"}, RequestTimeBuckets());
  return *h;
}

CounterVec& Counters() {
  static auto c = NewCounterVec("bench_total", "Bench.", {"code", "method"});
  return *c;
}

// Lookup of the labelled child on every observation, as the database
// tracker does.
void BM_HistogramObserveWithLabels(benchmark::State& state) {
  double v = 0.001 * double(state.thread_index() + 1);
  for (auto _ : state) Histograms().WithLabelValues({"200", "get"}).Observe(v);
}
BENCHMARK(BM_HistogramObserveWithLabels)->Threads(1)->Threads(2);

void BM_HistogramObserveCachedChild(benchmark::State& state) {
  Histogram& h = Histograms().WithLabelValues({"200", "post"});
  double v = 0.001 * double(state.thread_index() + 1);
  for (auto _ : state) h.Observe(v);
}
BENCHMARK(BM_HistogramObserveCachedChild)->Threads(1)->Threads(2);

void BM_CounterAddWithLabels(benchmark::State& state) {
  for (auto _ : state) Counters().WithLabelValues({"200", "get"}).Inc();
}
BENCHMARK(BM_CounterAddWithLabels)->Threads(1)->Threads(2);

void BM_CounterAddCachedChild(benchmark::State& state) {
  Counter& c = Counters().WithLabelValues({"200", "post"});
  for (auto _ : state) c.Inc();
}
BENCHMARK(BM_CounterAddCachedChild)->Threads(1)->Threads(2);

boost::asio::awaitable<void> Answer(http::ResponseWriter& w, http::Request&) {
  (void)co_await w.Write("{\"version\":\"1.0\"}\n");
}

// One request through `h` per iteration on a private io_context.
void ServeLoop(benchmark::State& state, const http::Handler& h) {
  boost::asio::io_context io;
  http::Request r;
  r.method = "POST";
  r.target = r.path = "/version";
  r.headers.Set("Content-Type", "application/json");
  r.content_length = 18;
  for (auto _ : state) {
    http::ResponseRecorder w;
    boost::asio::co_spawn(io, h(w, r), boost::asio::detached);
    io.run();
    io.restart();
  }
}

void BM_BareHandler(benchmark::State& state) { ServeLoop(state, Answer); }
BENCHMARK(BM_BareHandler);

void BM_InstrumentedHandler(benchmark::State& state) {
  static Registry reg;
  static InstrumentedHandler h = *NewInstrumentedHandler(reg, Answer);
  ServeLoop(state, h.handler);
}
BENCHMARK(BM_InstrumentedHandler);

}  // namespace
}  // namespace nalu::metrics

BENCHMARK_MAIN();
