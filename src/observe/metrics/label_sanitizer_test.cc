/*
 * Checks the conversion rules against a table of names, then has two threads fill one cache with
 * the same names.
 */
#include "observe/metrics/label_sanitizer.h"

#include <gtest/gtest.h>

#include <thread>

namespace nalu::metrics {
namespace {

TEST(LabelSanitizerTest, SnakeCasesOperationNames) {
  struct Case {
    const char* raw;
    const char* want;
  };
  const Case cases[] = {
      {"GetUsageSummaryInterval", "get_usage_summary_interval"},
      {"SaveCheckIn", "save_check_in"},
      {"CountActiveSessions", "count_active_sessions"},
      {"GetNumberOfGrants", "get_number_of_grants"},
      {"a.b-C", "a_b_c"},
      {"get_usage_summary_today", "get_usage_summary_today"},
      {"HTTPServer", "http_server"},
      {"get2Things", "get2_things"},
      {"a__b", "a_b"},
      {"", ""},
  };
  labelSanitizer s = newLabelSanitizer();
  for (const Case& c : cases) {
    // Each raw name appears once in the table, so the first lookup must miss. The empty string is
    // cached like any other, which is why the found flag matters and not the text.
    EXPECT_EQ(s.checkCache(c.raw).second, false) << c.raw;
    EXPECT_EQ(s.sanitize(c.raw), c.want) << c.raw;
    auto [cached, found] = s.checkCache(c.raw);
    EXPECT_TRUE(found) << c.raw;
    EXPECT_EQ(cached, c.want) << c.raw;
    EXPECT_EQ(s.sanitize(c.raw), c.want) << c.raw;  // from the cache
  }
}

TEST(LabelSanitizerTest, ConcurrentMissesAgree) {
  // Both threads cycle through 20 names, so they often miss or hit on the same key. The last index
  // is 199, and 199 % 20 = 19 gives Op19Name.
  labelSanitizer s = newLabelSanitizer();
  std::string a_result, b_result;
  std::thread a([&] {
    for (int i = 0; i < 200; ++i) a_result = s.sanitize("Op" + std::to_string(i % 20) + "Name");
  });
  std::thread b([&] {
    for (int i = 0; i < 200; ++i) b_result = s.sanitize("Op" + std::to_string(i % 20) + "Name");
  });
  // The result strings may be read only after both joins, since each thread writes its own without
  // a lock.
  a.join();
  b.join();
  EXPECT_EQ(a_result, "op19_name");
  EXPECT_EQ(b_result, "op19_name");
}

}  // namespace
}  // namespace nalu::metrics
