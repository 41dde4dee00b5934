// `FeatureReport`: one feature-usage ping sent by an application instance,
// with its JSON forms. The request decoder reads the first JSON value of a
// body as a list of reports, leniently (keys in any letter case, unknown
// keys ignored, absent keys leaving defaults). Plain value; the functions
// are thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "records/feature.h"
#include "util/json_writer.h"
#include "util/result.h"
#include "util/time.h"

namespace nalu::records {

struct FeatureReport {
  std::string ClusterID;
  nalu::Time Time;
  std::string Component;
  std::string AppInstanceID;
  std::string SessionID;
  Feature Features;
  // Raw JSON text of "stats" as received; empty when the key was absent
  // (an explicit null is kept as the text null).
  std::string Stats;

  // Worth storing: features > 0 as a signed number, or stats present.
  bool Relevant() const { return Features.value > 0 || !Stats.empty(); }

  friend bool operator==(const FeatureReport&, const FeatureReport&) = default;
};

// Decodes the first JSON value of `body` as a list of reports (null gives an
// empty list). Errors: "EOF" for an empty body, "unexpected EOF" for a cut
// value, syntax errors with their offset, and for a value of the wrong kind
// one that names the report and field: "feature report 2: field
// \"features\": expected a 64-bit integer, got a string".
Result<std::vector<FeatureReport>> DecodeFeatureReports(std::string_view body);

// {"clusterId":..,"time":..,"component":..,"appInstanceId":..,"sessionId":..,
//  "features":..,"stats":..}
void AppendJSON(JsonWriter& w, const FeatureReport& r);

}  // namespace nalu::records
