/*
 * Keeps the process-wide tracer provider and makes, fills and finishes spans. Tracer::Start asks
 * the current provider for a span and puts its context into the returned Context. Copies of a
 * recording Span share one SpanData, and End hands a copy of that data to the provider that
 * started the span. Spans of the default provider hold no data, so the setters and End do nothing
 * on them.
 */
#include "observe/tracing/tracer.h"

#include <atomic>
#include <random>

namespace nalu::tracing {

namespace {

class NoopTracerProvider : public TracerProvider {
 public:
  Span StartSpan(std::string_view, std::string_view, const SpanContext&) override { return Span(); }
};

std::shared_ptr<TracerProvider> Noop() {
  static const auto noop = std::make_shared<NoopTracerProvider>();
  return noop;
}

std::atomic<std::shared_ptr<TracerProvider>>& Current() {
  static std::atomic<std::shared_ptr<TracerProvider>> current{Noop()};
  return current;
}

std::atomic<bool> g_installed{false};  // Current() is not the default

// Draws again until some byte is nonzero, since W3C trace context treats an all-zero id as
// invalid. The generator is per thread, so drawing takes no lock.
template <size_t N>
void RandomNonZero(std::array<uint8_t, N>& out) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  bool zero = true;
  while (zero) {
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    for (auto b : out) zero = zero && b == 0;
  }
}

}  // namespace

void Span::SetAttribute(std::string key, std::string value) {
  if (data_) data_->attributes.emplace_back(std::move(key), std::move(value));
}

void Span::SetAttribute(std::string key, int64_t value) {
  if (data_) data_->attributes.emplace_back(std::move(key), value);
}

// The last call wins, and a description is kept only with kError: kOk with "x" leaves it empty.
void Span::SetStatus(StatusCode code, std::string description) {
  if (!data_) return;
  data_->status = code;
  data_->status_description = code == StatusCode::kError ? std::move(description) : "";
}

void Span::RecordError(const Error& err) {
  if (data_) data_->errors.push_back(err.message());
}

// Acts once even across copies of the span, since the flag lives in the shared data. The end time
// is set before Finish because Finish copies the data.
void Span::End() {
  if (!data_ || data_->ended) return;
  data_->ended = true;
  data_->end = std::chrono::system_clock::now();
  recorder_->Finish(*data_);
}

std::pair<Context, Span> Tracer::Start(const Context& ctx, std::string_view span_name) const {
  if (!TracerProviderInstalled()) return {ctx, Span()};
  Span span = GetTracerProvider()->StartSpan(name_, span_name, ctx.span());
  // The provider may be reset between the flag test and the load, so a non-recording span can
  // still come back here.
  if (!span.IsRecording()) return {ctx, std::move(span)};
  return {ctx.WithSpan(span.span_context()), std::move(span)};
}

void SetTracerProvider(std::shared_ptr<TracerProvider> provider) {
  const bool installed = provider != nullptr;
  // The provider goes in before the flag, so a thread that sees the flag set here loads this
  // provider or a later one.
  Current().store(installed ? std::move(provider) : Noop());
  g_installed.store(installed, std::memory_order_release);
}

bool TracerProviderInstalled() { return g_installed.load(std::memory_order_acquire); }

std::shared_ptr<TracerProvider> GetTracerProvider() { return Current().load(); }

Span RecordingTracerProvider::StartSpan(std::string_view tracer, std::string_view name,
                                        const SpanContext& parent) {
  Span span;
  span.data_ = std::make_shared<SpanData>();
  // Keeps the provider alive as long as the span; the provider must be owned by a shared_ptr, or
  // shared_from_this throws.
  span.recorder_ = shared_from_this();
  SpanData& d = *span.data_;
  d.tracer = std::string(tracer);
  d.name = std::string(name);
  d.parent = parent;
  if (parent.HasTraceID()) {
    d.context.trace_id = parent.trace_id;
  } else {
    RandomNonZero(d.context.trace_id);
  }
  RandomNonZero(d.context.span_id);
  d.context.trace_flags = 0x01;
  d.start = std::chrono::system_clock::now();
  span.context_ = d.context;
  return span;
}

std::vector<SpanData> RecordingTracerProvider::Ended() const {
  MutexLock lock(mu_);
  return ended_;
}

void RecordingTracerProvider::Finish(const SpanData& data) {
  MutexLock lock(mu_);
  ended_.push_back(data);
}

}  // namespace nalu::tracing
