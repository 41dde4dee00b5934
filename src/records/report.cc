/*
 * Appends a grant report to the caller's writer as one JSON object, handing each row to the row
 * overload.
 */
#include "records/report.h"

namespace nalu::records {

void AppendJSON(JsonWriter& w, const FeatureUsage& f) {
  w.BeginObject()
      .Key("Feature")
      .String(f.Feature)
      .Key("NumCheckouts")
      .Int(f.NumCheckouts)
      .Key("NumCheckins")
      .Int(f.NumCheckins)
      .Key("NumUsages")
      .Int(f.NumUsages)
      .EndObject();
}

void AppendJSON(JsonWriter& w, const Report& r) {
  w.BeginObject().Key("NumCheckedFeatures").Int(r.NumCheckedFeatures).Key("Features");
  // The key is already written, so each branch must supply exactly one value for it.
  if (r.Features.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& f : r.Features) AppendJSON(w, f);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace nalu::records
