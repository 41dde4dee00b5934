/*
 * Builds the process-wide registry and the shared bucket lists on first use, through
 * function-local statics that C++ initialises once even under concurrent calls.
 */
#include "observe/metrics/service_registry.h"

#include <cstdio>
#include <cstdlib>

#include "observe/metrics/collectors.h"
#include "observe/metrics/histogram.h"

namespace nalu::metrics {

namespace {

Registry* NewServiceRegistry() {
  auto* reg = new Registry();
  for (auto c : {NewBuildInfoCollector(), NewRuntimeCollector(), NewProcessCollector()}) {
    Status s = reg->Register(c);
    // A start-up failure ends the process, so callers never get a partly filled registry.
    if (!s.ok()) {
      std::fprintf(stderr, "service registry: %s\n", s.error().message().c_str());
      std::abort();
    }
  }
  return reg;
}

}  // namespace

Registry& ServiceRegistry() {
  static Registry* reg = NewServiceRegistry();  // lives until exit
  return *reg;
}

const std::vector<double>& RequestTimeBuckets() {
  // Fifteen bounds make 14 equal ratios of about 2.19.
  static const std::vector<double> b = ExponentialBucketsRange(0.001, 60, 15);
  return b;
}

const std::vector<double>& ByteBuckets() {
  static const std::vector<double> b = ExponentialBucketsRange(1024, 1 << 30, 15);
  return b;
}

}  // namespace nalu::metrics
