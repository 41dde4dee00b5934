#include "util/heap_trim.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace nalu::util {
namespace {

#ifdef __GLIBC__

constexpr size_t kMiB = 1 << 20;

TEST(HeapTrimTest, ReleasesPastOneMiBScheduleOneTrim) {
  boost::asio::io_context io;
  const uint64_t before = HeapTrims();
  // Small releases add up; none is due below 1 MiB.
  ReleasedHeap(kMiB / 4, io.get_executor());
  ReleasedHeap(kMiB / 4, io.get_executor());
  EXPECT_EQ(io.run(), 0u);
  // Several releases past the threshold: one trim covers them all.
  io.restart();
  ReleasedHeap(kMiB, io.get_executor());
  ReleasedHeap(2 * kMiB, io.get_executor());
  ReleasedHeap(kMiB, io.get_executor());
  EXPECT_EQ(io.run(), 1u);
  EXPECT_EQ(HeapTrims(), before + 1);
  // Counting starts again after a trim; the next one waits for its turn.
  io.restart();
  ReleasedHeap(kMiB / 2, io.get_executor());
  EXPECT_EQ(io.run(), 0u);
  ReleasedHeap(kMiB, io.get_executor());
  io.restart();
  EXPECT_EQ(io.run(), 1u);
  EXPECT_EQ(HeapTrims(), before + 2);
}

TEST(HeapTrimTest, ATrimDroppedWithItsExecutorDoesNotBlockTheNext) {
  const uint64_t before = HeapTrims();
  {
    boost::asio::io_context gone;
    ReleasedHeap(2 * kMiB, gone.get_executor());
  }
  boost::asio::io_context io;
  ReleasedHeap(2 * kMiB, io.get_executor());
  EXPECT_EQ(io.run(), 1u);
  EXPECT_EQ(HeapTrims(), before + 1);
}

#endif

}  // namespace
}  // namespace nalu::util
