// Test helpers for metrics: check exposition text with promtool and with
// an OpenMetrics 1.0.0 parser of our own, and read single samples out of
// gathered families. Not thread-safe; for tests only (nalu_observe_testing,
// which the product never links).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "observe/metrics/metric_family.h"
#include "observe/metrics/registry.h"

namespace nalu::metrics::testing {

// Runs `promtool check metrics` over `text`; returns its exit status and
// puts what it printed into `output`. Returns -1 when promtool is missing.
int PromtoolCheck(std::string_view text, std::string& output);

// Problems found in an OpenMetrics text exposition (empty when it parses):
// line grammar, HELP/TYPE before samples, family-contiguous samples with the
// suffixes their type allows, histogram buckets increasing in "le" with
// non-decreasing counts ending in +Inf equal to _count, exemplars only on
// counter totals and buckets, and the final "# EOF".
std::vector<std::string> CheckOpenMetrics(std::string_view text);

// The metric of `family` whose labels include every pair of `labels`, or
// null.
const Metric* FindMetric(const std::vector<MetricFamily>& families, std::string_view family,
                         const Labels& labels = {});

// Gathers `registry`, failing the test on error.
std::vector<MetricFamily> MustGather(const Registry& registry);

}  // namespace nalu::metrics::testing
