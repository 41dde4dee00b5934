/*
 * Appends a usage summary to the caller's writer as one JSON object, with times as text and the
 * buckets nested in their stored order.
 */
#include "records/summary.h"

namespace nalu::records {

void AppendJSON(JsonWriter& w, const SummaryInstance& s) {
  w.BeginObject()
      .Key("date")
      .String(s.Date.FormatRFC3339Nano())
      .Key("count")
      .Uint(s.Count)
      .EndObject();
}

void AppendJSON(JsonWriter& w, const Summary& s) {
  w.BeginObject()
      .Key("start")
      .String(s.Start.FormatRFC3339Nano())
      .Key("end")
      .String(s.End.FormatRFC3339Nano())
      .Key("entitled")
      .Uint(s.Entitled)
      .Key("used")
      .Uint(s.Used)
      .Key("numCurrentUsers")
      .Uint(s.NumCurrentUsers);
  // The key is written only together with its array, so without buckets the object ends after
  // "numCurrentUsers".
  if (!s.Instances.empty()) {
    w.Key("instances").BeginArray();
    for (const auto& i : s.Instances) AppendJSON(w, i);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace nalu::records
