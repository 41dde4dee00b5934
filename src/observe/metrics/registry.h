// A metrics registry: the collectors whose families one scrape shows.
//
// The service has one (see service_registry.h); tests make their own.
// Registration happens at start and is rare; gathering takes a shared lock
// on the collector list only, while the metrics themselves keep changing.
// Safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "observe/metrics/collector.h"
#include "util/mutex.h"
#include "util/result.h"

namespace nalu::metrics {

class Registry {
 public:
  // Adds `c`. Fails, adding nothing, when a family name or label name is
  // invalid or a family name is already registered.
  Status Register(std::shared_ptr<Collector> c);
  // The collector that registered the family `name`, or null.
  std::shared_ptr<Collector> Find(std::string_view name) const;

  // Collects every family, sorted by name, each family's metrics sorted by
  // label values, families without metrics left out. Fails when a collector
  // fails or two metrics of a family carry the same labels.
  Result<std::vector<MetricFamily>> Gather() const;

 private:
  mutable SharedMutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_ GUARDED_BY(mu_);
  std::vector<std::string> names_ GUARDED_BY(mu_);
};

// Metric names: [a-zA-Z_:][a-zA-Z0-9_:]*.
bool IsValidMetricName(std::string_view name);
// Label names: [a-zA-Z_][a-zA-Z0-9_]*, not starting with "__".
bool IsValidLabelName(std::string_view name);

}  // namespace nalu::metrics
