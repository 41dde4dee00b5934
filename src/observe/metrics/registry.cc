/*
 * Holds the registered collectors and turns them into one ordered snapshot per scrape.
 * Registration checks all that a collector describes before storing any of it, so names stay
 * unique and valid. Gathering runs the collectors under a shared lock, then orders the copied
 * families, labels and metrics outside it. That order also puts duplicates next to each other,
 * where comparing neighbours finds them.
 */
#include "observe/metrics/registry.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <tuple>

#include "util/format.h"

namespace nalu::metrics {

namespace {

// The underscore counts as a letter, so it may also come first in a name.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // A digit is accepted only after the first character: "a1" passes, "1abc" fails at i = 0.
    if (!(IsAlpha(c) || c == ':' || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!(IsAlpha(c) || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

Status Registry::Register(std::shared_ptr<Collector> c) {
  std::vector<Desc> descs = c->Describe();
  WriterLock lock(mu_);
  // Catches a name that one collector describes twice, which `names_` cannot show yet.
  std::set<std::string> seen;
  for (const Desc& d : descs) {
    if (!IsValidMetricName(d.name)) return Errorf("invalid metric name %q", d.name);
    for (const std::string& l : d.label_names)
      if (!IsValidLabelName(l)) return Errorf("invalid label name %q in metric %s", l, d.name);
    if (std::find(names_.begin(), names_.end(), d.name) != names_.end() ||
        !seen.insert(d.name).second)
      return Errorf("duplicate metrics collector registration attempted: %s", d.name);
  }
  // Reached only once every description has passed, so a refused collector leaves no names behind.
  for (const Desc& d : descs) names_.push_back(d.name);
  collectors_.push_back(std::move(c));
  return {};
}

std::shared_ptr<Collector> Registry::Find(std::string_view name) const {
  ReaderLock lock(mu_);
  for (const auto& c : collectors_)
    for (const Desc& d : c->Describe())
      if (d.name == name) return c;
  return nullptr;
}

Result<std::vector<MetricFamily>> Registry::Gather() const {
  std::vector<MetricFamily> all;
  {
    ReaderLock lock(mu_);
    for (const auto& c : collectors_) {
      Status s = c->Collect(all);
      // One failing collector fails the whole gather; families already collected are dropped.
      if (!s.ok()) return s.error().Wrap("error gathering metrics");
    }
  }
  std::vector<MetricFamily> out;
  out.reserve(all.size());
  // Empty families go before the duplicate check, so they cannot clash with a filled one of the
  // same name.
  for (MetricFamily& mf : all)
    if (!mf.metrics.empty()) out.push_back(std::move(mf));
  std::sort(out.begin(), out.end(),
            [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0 && out[i].name == out[i - 1].name)
      return Errorf("error gathering metrics: metric family %s collected twice", out[i].name);
    // Label pairs go out sorted by name, metrics sorted by their labels.
    auto& ms = out[i].metrics;
    auto by_name = [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; };
    // Must precede the metric sort and the equality check, which both compare pairs position by
    // position.
    for (Metric& m : ms) std::sort(m.labels.begin(), m.labels.end(), by_name);
    auto less = [](const Metric& a, const Metric& b) {
      return std::lexicographical_compare(
          a.labels.begin(), a.labels.end(), b.labels.begin(), b.labels.end(),
          [](const LabelPair& x, const LabelPair& y) {
            return std::tie(x.name, x.value) < std::tie(y.name, y.value);
          });
    };
    std::sort(ms.begin(), ms.end(), less);
    // Equal label sets are neighbours after the sort, so one pass is enough.
    for (size_t j = 1; j < ms.size(); ++j)
      if (ms[j].labels == ms[j - 1].labels)
        return Errorf("error gathering metrics: metric %s collected twice with the same labels",
                      out[i].name);
  }
  return out;
}

}  // namespace nalu::metrics
