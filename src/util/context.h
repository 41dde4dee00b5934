// Call context: cancellation, deadline and the trace span of one request or
// task, handed down from the HTTP handler to the storage layer.
//
// A `Context` is a cheap value (shared state behind a pointer). Cancelling
// a context cancels every context derived from it; a derived context never
// cancels its parent. All operations are thread-safe. Operations that wait
// (database calls) register a callback with `OnCancel` to abort the wait,
// and arm a timer for `deadline()`.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "util/result.h"

namespace nalu {

// W3C-style span context: 16-byte trace id, 8-byte span id, flags.
struct SpanContext {
  std::array<uint8_t, 16> trace_id{};
  std::array<uint8_t, 8> span_id{};
  uint8_t trace_flags = 0;

  bool HasTraceID() const;
  bool HasSpanID() const;
  bool IsSampled() const { return (trace_flags & 0x01) != 0; }
  // Valid ids and the sampled flag: the span may carry exemplars.
  bool IsActive() const { return HasTraceID() && HasSpanID() && IsSampled(); }
  // The trace id as 32 lower-case hexadecimal digits.
  std::string TraceIDHex() const;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background();

  // A derived context plus the function that cancels it (and its children).
  std::pair<Context, std::function<void()>> WithCancel() const;
  // A derived context whose deadline is the earlier of `deadline` and ours.
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }
  // The same cancellation and deadline with another span.
  Context WithSpan(const SpanContext& span) const;

  const SpanContext& span() const { return span_; }
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // True once cancelled or past the deadline.
  bool Done() const;
  // Why it is done: "context canceled" (kCancelled) or "context deadline
  // exceeded" (kTimedOut); an empty Status while not done.
  Status Err() const;

  // Runs `fn` once when this context is cancelled (at once, on the calling
  // thread, if it already is). The returned registration unregisters on
  // destruction; when `fn` is running on another thread then, destruction
  // waits until it has returned and been destroyed (so it must not wait
  // for the thread that drops the registration).
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    // Unregisters now.
    void Reset();

   private:
    friend class Context;
    std::shared_ptr<struct CancelState> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

  Context();  // same as Background()

 private:
  std::shared_ptr<CancelState> state_;  // null for Background
  std::optional<Clock::time_point> deadline_;
  SpanContext span_;
};

Error CancelledError();  // "context canceled"
Error DeadlineError();   // "context deadline exceeded"

}  // namespace nalu
