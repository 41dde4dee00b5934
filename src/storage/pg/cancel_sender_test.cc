#include "storage/pg/cancel_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace nalu::pg {
namespace {

// A request without a cancel object ends at once (PQcancel refuses it), so
// these tests need no server.

TEST(CancelSenderTest, EveryRequestEndsOnceAndNoneIsAcceptedAfterClose) {
  CancelSender sender;
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::atomic<int> ended{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(sender.Send(nullptr, [&](bool) { ++ended; }));
      }
    });
  }
  for (auto& t : threads) t.join();
  sender.Close();
  EXPECT_EQ(ended.load(), kThreads * kEach);  // sent or dropped, each exactly once
  bool called = false;
  EXPECT_FALSE(sender.Send(nullptr, [&](bool) { called = true; }));
  EXPECT_FALSE(called);
  sender.Close();  // idempotent
}

TEST(CancelSenderTest, CloseDropsWhatIsQueuedAndFinishesTheRequestBeingSent) {
  CancelSender sender;
  std::promise<void> first_running, release_first;
  std::promise<bool> first_sent;
  ASSERT_TRUE(sender.Send(nullptr, [&](bool sent) {
    first_running.set_value();
    release_first.get_future().wait();  // holds the sender's thread
    first_sent.set_value(sent);
  }));
  first_running.get_future().wait();
  std::promise<bool> second, third;
  ASSERT_TRUE(sender.Send(nullptr, [&](bool sent) { second.set_value(sent); }));
  ASSERT_TRUE(sender.Send(nullptr, [&](bool sent) { third.set_value(sent); }));
  EXPECT_EQ(sender.queued(), 2u);

  std::thread closer([&] { sender.Close(); });
  // The queued requests are reported dropped before Close waits for the
  // thread, which is still inside the first request.
  EXPECT_FALSE(second.get_future().get());
  EXPECT_FALSE(third.get_future().get());
  release_first.set_value();
  closer.join();
  EXPECT_TRUE(first_sent.get_future().get());
  EXPECT_EQ(sender.queued(), 0u);
}

}  // namespace
}  // namespace nalu::pg
