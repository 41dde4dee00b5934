#include "frame/cpu_quota.h"

#include <gtest/gtest.h>

namespace nalu::frame {
namespace {

TEST(CpuQuotaTest, CpuMax) {
  struct Case {
    const char* text;
    std::optional<unsigned> want;
  } cases[] = {
      {"max 100000\n", std::nullopt}, {"100000 100000\n", 1u}, {"150000 100000", 2u},
      {"  150000 100000 \n", 2u},     {"50000 100000", 1u},    {"400000 100000", 4u},
      {"garbage", std::nullopt},      {"", std::nullopt},      {"0 100000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(QuotaFromCpuMax(c.text), c.want) << c.text;
}

TEST(CpuQuotaTest, CfsV1) {
  EXPECT_EQ(QuotaFromCfs("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(QuotaFromCfs("250000\n", "100000\n"), 3u);
  EXPECT_EQ(QuotaFromCfs(" 250000 \n", "100000"), 3u);
  EXPECT_EQ(QuotaFromCfs("x", "100000"), std::nullopt);
  EXPECT_GE(WorkerThreads(), 1u);
}

}  // namespace
}  // namespace nalu::frame
