// The gathered form of metrics: plain values copied out of the live metric
// objects at scrape time and handed to the encoders. Not synchronised;
// each scrape builds its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nalu::metrics {

struct LabelPair {
  std::string name;
  std::string value;

  friend bool operator==(const LabelPair&, const LabelPair&) = default;
};
using Labels = std::vector<LabelPair>;

enum class MetricType { kCounter, kGauge, kHistogram, kUntyped };

struct Exemplar {
  Labels labels;
  double value = 0;
  std::chrono::system_clock::time_point timestamp;
};

struct Bucket {
  double upper_bound = 0;
  uint64_t cumulative_count = 0;
  std::optional<Exemplar> exemplar;
};

// One sample set of a family: a counter/gauge value or a histogram.
struct Metric {
  Labels labels;
  double value = 0;                  // counter, gauge, untyped
  std::optional<Exemplar> exemplar;  // counter only
  std::vector<Bucket> buckets;       // histogram: finite bounds, +Inf implied
  uint64_t sample_count = 0;
  double sample_sum = 0;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Metric> metrics;
};

}  // namespace nalu::metrics
