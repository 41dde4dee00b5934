// A small tracing layer: spans under a process-wide tracer provider.
//
// The default provider records nothing: a span it starts is non-recording
// and leaves the context's span context as it was, and no trace context
// travels in headers. Tests install a RecordingTracerProvider, which
// samples every span and keeps finished spans for inspection.
// SetTracerProvider/GetTracerProvider are thread-safe; a Span belongs to
// one request or call and is not synchronised.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/context.h"
#include "util/mutex.h"
#include "util/result.h"

namespace nalu::tracing {

enum class StatusCode { kUnset, kOk, kError };

// What a recording span keeps; read by tests once the span has ended.
struct SpanData {
  std::string tracer;  // instrumentation name
  std::string name;
  SpanContext context;
  SpanContext parent;
  std::vector<std::pair<std::string, std::variant<std::string, int64_t>>> attributes;
  StatusCode status = StatusCode::kUnset;
  std::string status_description;
  std::vector<std::string> errors;  // recorded error messages
  std::chrono::system_clock::time_point start, end;
  bool ended = false;
};

class RecordingTracerProvider;

// Whether a provider other than the non-recording default is in force. A
// plain atomic flag: callers on every request ask it instead of sharing the
// provider's reference count between threads.
bool TracerProviderInstalled();

// A started span. Non-recording spans ignore every call.
class Span {
 public:
  Span() = default;
  bool IsRecording() const { return data_ != nullptr; }
  const SpanContext& span_context() const { return context_; }

  void SetAttribute(std::string key, std::string value);
  void SetAttribute(std::string key, int64_t value);
  void SetStatus(StatusCode code, std::string description = "");
  // Adds the error as an event of the span (the status is set separately).
  void RecordError(const Error& err);
  // Finishes the span; later calls do nothing.
  void End();

 private:
  friend class RecordingTracerProvider;
  SpanContext context_;
  std::shared_ptr<SpanData> data_;
  std::shared_ptr<RecordingTracerProvider> recorder_;
};

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  // Starts a span named `name` under `parent` (the caller's span context).
  virtual Span StartSpan(std::string_view tracer, std::string_view name,
                         const SpanContext& parent) = 0;
};

// A named tracer over the process-wide provider current at each call.
class Tracer {
 public:
  explicit Tracer(std::string name) : name_(std::move(name)) {}
  // Starts a child span of the context's span; returns the context carrying
  // the new span context (unchanged when the span does not record).
  std::pair<Context, Span> Start(const Context& ctx, std::string_view span_name) const;
  // The same with the span's name made by `name()`, which is called only
  // when a provider is installed: the default one records nothing, so a
  // caller under it builds no name.
  template <class NameFn>
  std::pair<Context, Span> StartNamed(const Context& ctx, NameFn&& name) const {
    if (!TracerProviderInstalled()) return {ctx, Span()};
    return Start(ctx, name());
  }

 private:
  std::string name_;
};

// Replaces the process-wide provider; null restores the non-recording one.
void SetTracerProvider(std::shared_ptr<TracerProvider> provider);
std::shared_ptr<TracerProvider> GetTracerProvider();

// Samples every span (random ids, the parent's trace id when it has one)
// and keeps the ended spans. Create it with std::make_shared. Thread-safe.
class RecordingTracerProvider : public TracerProvider,
                                public std::enable_shared_from_this<RecordingTracerProvider> {
 public:
  Span StartSpan(std::string_view tracer, std::string_view name,
                 const SpanContext& parent) override;
  // Copies of the spans ended so far, in the order they ended.
  std::vector<SpanData> Ended() const;

 private:
  friend class Span;
  void Finish(const SpanData& data);

  mutable Mutex mu_;
  std::vector<SpanData> ended_ GUARDED_BY(mu_);
};

}  // namespace nalu::tracing
