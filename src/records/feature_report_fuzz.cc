// Fuzzes the ping-list decoder: it must never crash, and every list it
// accepts must survive a write-and-read round trip unchanged (stats in
// their compact form).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "records/feature_report.h"
#include "records/json_output.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "round trip broke: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nalu::records::FeatureReport;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto first = nalu::records::DecodeFeatureReports(body);
  if (!first.ok()) return 0;
  for (const auto& r : *first) (void)r.Relevant();

  nalu::JsonWriter w;
  nalu::records::AppendJSONList(w, *first, false);
  auto second = nalu::records::DecodeFeatureReports(w.str());
  Check(second.ok(), "re-decoding failed");
  Check(second->size() == first->size(), "length");
  for (size_t i = 0; i < first->size(); ++i) {
    const FeatureReport& a = (*first)[i];
    const FeatureReport& b = (*second)[i];
    std::string stats;
    if (!a.Stats.empty()) nalu::AppendCompactJSON(stats, a.Stats);
    if (a.Stats.empty()) stats = "null";  // written as null, read back as null
    Check(a.ClusterID == b.ClusterID && a.Component == b.Component &&
              a.AppInstanceID == b.AppInstanceID && a.SessionID == b.SessionID,
          "texts");
    Check(a.Features == b.Features, "features");
    Check(a.Time == b.Time && a.Time.offset() / 60 == b.Time.offset() / 60, "time");
    Check(stats == b.Stats, "stats");
  }
  return 0;
}
