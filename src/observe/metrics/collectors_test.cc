/*
 * Checks the collectors through a Registry, as a scrape would use them. The fixture writes a small
 * fake process directory with known numbers, so the parsing, the unit conversions and the failures
 * can be checked exactly. A last test runs all three collectors on the live process, where only
 * plausible ranges can be asserted for most values, and compares the task gauge before, during and
 * after a scope that adds one task.
 */
#include "observe/metrics/collectors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>

#include "observe/metrics/registry.h"
#include "observe/testing/metrics_testing.h"
#include "util/build_info.h"
#include "util/task_count.h"
#include "util/testing/temp_dir.h"

namespace nalu::metrics {
namespace {

// Whether a sanitizer's allocator stands in for malloc (g++ names the
// sanitizers with macros; clang 16 only through __has_feature).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMallocReplaced = true;
#elif defined(__has_feature)
constexpr bool kMallocReplaced =
    __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kMallocReplaced = false;
#endif

namespace fs = std::filesystem;

// A missing family fails the test here by name but does not end it; the -1 stands in for the value
// so that the remaining checks still run.
double Value(const std::vector<MetricFamily>& fams, const char* name) {
  const Metric* m = testing::FindMetric(fams, name);
  EXPECT_NE(m, nullptr) << name;
  return m ? m->value : -1;
}

// A fake /proc/<pid> with a command name holding ") " and an unlimited
// address space.
class ProcFixture : public ::testing::Test {
 protected:
  // May be called again within a test: existing directories are accepted and each file is
  // truncated and rewritten. The start time is written as 1000 seconds' worth of this machine's
  // ticks, so the expected result does not depend on the tick rate.
  void SetUp() override {
    fs::create_directories(dir_ / "fd");
    for (const char* fd : {"0", "1", "2", "7"}) std::ofstream(dir_ / "fd" / fd) << "";
    // Fields 3.. : state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
    // utime stime cutime cstime priority nice threads itreal starttime vsize rss
    std::ofstream(dir_ / "stat")
        << "42 (my) (odd name) S 1 42 42 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 3 0 "
        << 1000 * sysconf(_SC_CLK_TCK) << " 123456789 1000 18446744073709551615\n";
    std::ofstream(dir_ / "limits")
        << "Limit                     Soft Limit           Hard Limit           Units\n"
           "Max cpu time              unlimited            unlimited            seconds\n"
           "Max open files            1024                 524288               files\n"
           "Max address space         unlimited            unlimited            bytes\n";
    // The btime row is not the first, so the collector has to search for it.
    std::ofstream(dir_ / "sysstat") << "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n";
  }
  // Must stay above dir_, which is initialized from it; members are built in order of declaration.
  nalu::testing::TempDir tmp_{"metrics-proc"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(ProcFixture, ProcessCollectorReadsProcFiles) {
  Registry reg;
  ASSERT_TRUE(reg.Register(NewProcessCollector(dir_.string(), (dir_ / "sysstat").string())).ok());
  auto fams = testing::MustGather(reg);
  const double ticks = double(sysconf(_SC_CLK_TCK));
  // 250 user plus 150 system ticks; the child times next to them are 0 in the fixture.
  EXPECT_DOUBLE_EQ(Value(fams, "process_cpu_seconds_total"), 400 / ticks);
  EXPECT_EQ(Value(fams, "process_open_fds"), 4);
  EXPECT_EQ(Value(fams, "process_max_fds"), 1024);
  EXPECT_EQ(Value(fams, "process_virtual_memory_bytes"), 123456789);
  EXPECT_EQ(Value(fams, "process_virtual_memory_max_bytes"),
            double(std::numeric_limits<uint64_t>::max()));
  // The fixture's 1000 is a page count. The huge number after it is the next field, which a wrong
  // index would pick up.
  EXPECT_EQ(Value(fams, "process_resident_memory_bytes"), 1000.0 * double(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(Value(fams, "process_start_time_seconds"), 1700000000 + 1000);
  // This family comes first both by name and in the order the collector appends, so the check
  // holds under either order.
  EXPECT_EQ(fams[0].name, "process_cpu_seconds_total");
  EXPECT_EQ(fams[0].type, MetricType::kCounter);
  EXPECT_EQ(fams[0].help, "Total user and system CPU time spent in seconds.");
}

TEST_F(ProcFixture, UnreadableProcFilesFailTheScrape) {
  for (const char* gone : {"stat", "limits"}) {
    // Puts back the file removed in the previous round. Otherwise the second round would still
    // fail on "stat", which is read first, and the error would not name "limits".
    SetUp();
    fs::remove(dir_ / gone);
    Registry reg;
    ASSERT_TRUE(reg.Register(NewProcessCollector(dir_.string(), (dir_ / "sysstat").string())).ok());
    auto r = reg.Gather();
    ASSERT_FALSE(r.ok()) << gone;
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr(gone));
  }
}

TEST(CollectorsTest, LiveProcessAndRuntimeValuesArePlausible) {
  Registry reg;
  for (auto c : {NewBuildInfoCollector(), NewRuntimeCollector(), NewProcessCollector()})
    ASSERT_TRUE(reg.Register(c).ok());
  auto fams = testing::MustGather(reg);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double start = Value(fams, "process_start_time_seconds");
  // The second of slack allows for the coarse sources: btime is in whole seconds and the start
  // time in ticks.
  EXPECT_LE(start, now + 1);
  // Rules out a start time of 0 or one counted from boot, and assumes that the test process is
  // less than a day old.
  EXPECT_GT(start, now - 24 * 3600);
  EXPECT_GE(Value(fams, "process_open_fds"), 3);
  EXPECT_GT(Value(fams, "process_resident_memory_bytes"), 0);
  EXPECT_GE(Value(fams, "nalu_threads"), 1);
  // The task gauge follows the process-wide count.
  const double idle = Value(fams, "nalu_tasks");
  {
    util::TaskScope task;
    // Gathers anew, since fams is a snapshot from before the scope and would still show the idle
    // count.
    EXPECT_EQ(Value(testing::MustGather(reg), "nalu_tasks"), idle + 1);
  }
  EXPECT_EQ(Value(testing::MustGather(reg), "nalu_tasks"), idle);
  // Sanitizers replace malloc, and mallinfo2() then reports nothing.
  if (!kMallocReplaced) {
    EXPECT_GT(Value(fams, "nalu_heap_inuse_bytes"), 0);
  }

  const Metric* info = testing::FindMetric(fams, "nalu_build_info");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->value, 1);
  EXPECT_EQ(info->labels, (Labels{{"checksum", GetBuildInfo().commit_revision},
                                  {"path", "nalu-usage-server"},
                                  {"version", GetBuildInfo().version}}));
}

}  // namespace
}  // namespace nalu::metrics
