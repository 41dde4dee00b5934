// A metric family: one name, help text and fixed label names, with one child
// metric (Counter, Gauge or Histogram) per distinct tuple of label values.
//
// Children are created on first use and never removed, so a reference
// returned by WithLabelValues stays valid for the family's lifetime and
// callers may cache it. Lookup goes through a sharded map whose shards have
// their own reader-writer lock; there is no family-wide lock. Safe for
// concurrent use.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "observe/metrics/collector.h"
#include "observe/metrics/counter.h"
#include "observe/metrics/gauge.h"
#include "observe/metrics/histogram.h"
#include "util/mutex.h"

namespace nalu::metrics {

template <class T>
class Family : public Collector {
 public:
  using Factory = std::function<std::unique_ptr<T>()>;

  Family(std::string name, std::string help, std::vector<std::string> label_names, Factory factory)
      : name_(std::move(name)),
        help_(std::move(help)),
        label_names_(std::move(label_names)),
        factory_(std::move(factory)) {
    // A family without labels has its one child from the start.
    if (label_names_.empty()) WithLabelValues({});
  }

  const std::string& name() const { return name_; }
  const std::vector<std::string>& label_names() const { return label_names_; }

  // The child for these label values, in label-name order. A wrong number of
  // values is a programming error and aborts.
  T& WithLabelValues(std::initializer_list<std::string_view> values) {
    return Get(std::span<const std::string_view>(values.begin(), values.size()));
  }
  T& WithLabelValues(const std::vector<std::string>& values) {
    std::vector<std::string_view> views(values.begin(), values.end());
    return Get(views);
  }

  std::vector<Desc> Describe() const override { return {Desc{name_, label_names_}}; }

  Status Collect(std::vector<MetricFamily>& out) const override {
    MetricFamily mf{name_, help_, T::kType, {}};
    for (const Shard& shard : shards_) {
      ReaderLock lock(shard.mu);
      for (const auto& [key, child] : shard.children) {
        Metric m;
        m.labels.reserve(label_names_.size());
        for (size_t i = 0; i < label_names_.size(); ++i)
          m.labels.push_back(LabelPair{label_names_[i], child.values[i]});
        child.metric->Write(m);
        mf.metrics.push_back(std::move(m));
      }
    }
    out.push_back(std::move(mf));
    return {};
  }

 private:
  struct Child {
    std::vector<std::string> values;
    std::unique_ptr<T> metric;
  };
  struct Shard {
    mutable SharedMutex mu;
    std::unordered_map<std::string, Child> children GUARDED_BY(mu);
  };
  static constexpr size_t kShards = 16;

  T& Get(std::span<const std::string_view> values) {
    if (values.size() != label_names_.size()) {
      std::fprintf(stderr, "metric %s: %zu label values for %zu label names\n", name_.c_str(),
                   values.size(), label_names_.size());
      std::abort();
    }
    std::string key;
    for (std::string_view v : values) {
      key.append(v);
      key.push_back('\xff');  // never part of valid UTF-8, so keys cannot collide
    }
    Shard& shard = shards_[std::hash<std::string>{}(key) % kShards];
    {
      ReaderLock lock(shard.mu);
      auto it = shard.children.find(key);
      if (it != shard.children.end()) return *it->second.metric;
    }
    WriterLock lock(shard.mu);
    auto [it, inserted] = shard.children.try_emplace(std::move(key));
    if (inserted) {
      it->second.values.assign(values.begin(), values.end());
      it->second.metric = factory_();
    }
    return *it->second.metric;
  }

  const std::string name_;
  const std::string help_;
  const std::vector<std::string> label_names_;
  const Factory factory_;
  std::array<Shard, kShards> shards_;
};

using CounterVec = Family<Counter>;
using GaugeVec = Family<Gauge>;
using HistogramVec = Family<Histogram>;

std::shared_ptr<CounterVec> NewCounterVec(std::string name, std::string help,
                                          std::vector<std::string> label_names);
std::shared_ptr<GaugeVec> NewGaugeVec(std::string name, std::string help,
                                      std::vector<std::string> label_names);
std::shared_ptr<HistogramVec> NewHistogramVec(std::string name, std::string help,
                                              std::vector<std::string> label_names,
                                              std::vector<double> bounds);

}  // namespace nalu::metrics
