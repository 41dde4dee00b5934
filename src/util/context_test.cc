/*
 * Exercises contexts through their public interface: the direction of cancellation, the life of a
 * registration, deadlines and span flags. Most tests run on one thread, where callbacks have
 * finished by the time cancel returns; one uses a second thread to catch a callback in mid-run.
 */
#include "util/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace nalu {
namespace {

TEST(ContextTest, CancelReachesChildrenNotParents) {
  Context root = Context::Background();
  auto [parent, cancel_parent] = root.WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  int fired = 0;
  auto reg = child.OnCancel([&] { ++fired; });

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(child.Err().error().message(), "context canceled");

  auto [other, cancel_other] = parent.WithCancel();
  // Reaches `child` a second time as well; its state is already cancelled, so `fired` stays 1.
  cancel_parent();
  EXPECT_TRUE(other.Done());
  EXPECT_TRUE(other.Err().error().Is(ErrorKind::kCancelled));
  cancel_parent();  // twice is harmless
  EXPECT_EQ(fired, 1);
  (void)cancel_other;
}

TEST(ContextTest, UnregisteredCallbackNeverRuns) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  int fired = 0;
  {
    // Dropped at the end of this block, before the cancel, so the callback is withdrawn.
    auto reg = ctx.OnCancel([&] { ++fired; });
  }
  cancel();
  EXPECT_EQ(fired, 0);
  auto late = ctx.OnCancel([&] { ++fired; });  // already cancelled: runs at once
  EXPECT_EQ(fired, 1);
}

TEST(ContextTest, DroppingARegistrationWaitsForItsRunningCallback) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::atomic<bool> started{false}, finished{false};
  // What the callback holds is destroyed once it has run, before the drop
  // of its registration returns.
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  auto reg = std::make_unique<Context::Registration>(ctx.OnCancel([&, held = std::move(held)] {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finished = true;
  }));
  // Dropped from within a callback on the cancelling thread: no waiting.
  std::unique_ptr<Context::Registration> self;
  // Registered second, so it runs after the slow callback, on the same thread. It destroys its own
  // registration, which would hang if Reset waited here.
  self = std::make_unique<Context::Registration>(ctx.OnCancel([&] { self.reset(); }));
  // The loop after this waits until the callback has begun; an earlier drop would withdraw it and
  // leave `finished` false.
  std::thread canceller([&cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  // Must block for the rest of the 100 ms sleep, until the callback has returned and released
  // `held`.
  reg.reset();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(watch.expired());
  // Joined before `self` is read, since the other thread writes it.
  canceller.join();
  EXPECT_EQ(self, nullptr);
}

TEST(ContextTest, DeadlineAndSpan) {
  // A negative timeout puts the deadline in the past, so no sleep is needed.
  Context past = Context::Background().WithTimeout(std::chrono::milliseconds(-1));
  EXPECT_TRUE(past.Err().error().Is(ErrorKind::kTimedOut));
  EXPECT_EQ(past.Err().error().message(), "context deadline exceeded");
  EXPECT_FALSE(Context::Background().Done());

  SpanContext span;
  EXPECT_FALSE(span.IsActive());
  // The last byte of the id, so it shows up as the final two hex digits.
  span.trace_id[15] = 0xab;
  span.span_id[0] = 1;
  // Both ids are set now, but the sampled bit is still missing.
  EXPECT_FALSE(span.IsActive());
  span.trace_flags = 1;
  EXPECT_TRUE(span.IsActive());
  EXPECT_EQ(span.TraceIDHex(), "000000000000000000000000000000ab");
  EXPECT_TRUE(Context::Background().WithSpan(span).span().IsActive());
}

}  // namespace
}  // namespace nalu
