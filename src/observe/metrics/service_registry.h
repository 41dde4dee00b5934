// The service's own metrics registry (one per process, not a library-wide
// default) and the bucket sets its histograms use.
//
// ServiceRegistry() creates the registry on first use, with the build
// information, run-time and process collectors registered in that order;
// call it once during start-up before serving. Thread-safe.
#pragma once

#include <vector>

#include "observe/metrics/registry.h"

namespace nalu::metrics {

Registry& ServiceRegistry();

// 15 bounds from 0.001 to 60 seconds.
const std::vector<double>& RequestTimeBuckets();
// 15 bounds from 1024 to 2^30 bytes.
const std::vector<double>& ByteBuckets();

}  // namespace nalu::metrics
