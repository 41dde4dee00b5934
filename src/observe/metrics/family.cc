/*
 * Builds the three kinds of metric family, each with a factory that makes a child when a new tuple
 * of label values is first used. Histogram arguments are checked before anything is built, and bad
 * ones end the process.
 */
#include "observe/metrics/family.h"

#include <cmath>

namespace nalu::metrics {

std::shared_ptr<CounterVec> NewCounterVec(std::string name, std::string help,
                                          std::vector<std::string> label_names) {
  return std::make_shared<CounterVec>(std::move(name), std::move(help), std::move(label_names),
                                      [] { return std::make_unique<Counter>(); });
}

std::shared_ptr<GaugeVec> NewGaugeVec(std::string name, std::string help,
                                      std::vector<std::string> label_names) {
  return std::make_shared<GaugeVec>(std::move(name), std::move(help), std::move(label_names),
                                    [] { return std::make_unique<Gauge>(); });
}

std::shared_ptr<HistogramVec> NewHistogramVec(std::string name, std::string help,
                                              std::vector<std::string> label_names,
                                              std::vector<double> bounds) {
  for (size_t i = 0; i < bounds.size(); ++i) {
    // Equal neighbours such as {0.5, 0.5} are refused as well. Infinity is not accepted as a
    // bound; the exposition encoders add a +Inf bucket when one is absent.
    if (!std::isfinite(bounds[i]) || (i > 0 && !(bounds[i] > bounds[i - 1]))) {
      std::fprintf(stderr, "histogram %s: bounds must be finite and strictly increasing\n",
                   name.c_str());
      std::abort();
    }
  }
  for (const std::string& l : label_names) {
    // The encoders add their own "le" label to each bucket, so a family label of that name would
    // appear twice.
    if (l == "le") {
      std::fprintf(stderr, "histogram %s: label name \"le\" is reserved\n", name.c_str());
      std::abort();
    }
  }
  // One constant vector serves all children, and the factory's copy of the pointer keeps it alive
  // for those made later.
  auto shared = std::make_shared<const std::vector<double>>(std::move(bounds));
  return std::make_shared<HistogramVec>(std::move(name), std::move(help), std::move(label_names),
                                        [shared] { return std::make_unique<Histogram>(shared); });
}

}  // namespace nalu::metrics
