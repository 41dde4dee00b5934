// `FeatureReport`: one feature-usage ping sent by an application instance,
// with its JSON forms. The request decoder reads the first JSON value of a
// body as a list of reports, leniently (keys in any letter case, unknown
// keys ignored, absent keys leaving defaults). Plain value; the functions
// are thread-safe.
#pragma once

#include <cstddef>
#include <optional>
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

// Decodes the same list a few elements at a time, so that a caller can let
// others run between steps and keep only what it stores: memory follows
// the reports kept, not the number of elements. The body is validated
// whole when the reader is made (so a syntax error anywhere fails before
// anything is decoded); each element is then parsed on its own. Errors are
// those of DecodeFeatureReports. `body` must outlive the reader. Not
// thread-safe; one reader per body.
class FeatureReportReader {
 public:
  enum class Keep { kAll, kRelevant };

  FeatureReportReader(std::string_view body, Keep keep);

  // Decodes elements until `max_elements` were read or `max_bytes` of the
  // list were passed, appending the kept reports to `out`; returns whether
  // the list is finished. After an error every call returns it again.
  Result<bool> Next(size_t max_elements, size_t max_bytes, std::vector<FeatureReport>& out);

  // Elements read so far, kept or not.
  size_t elements() const { return index_; }

 private:
  void SkipSeparators();
  Status DecodeElement(std::string_view element, FeatureReport& r);

  const Keep keep_;
  std::string_view list_;  // the text between the array's brackets
  size_t pos_ = 0;         // next element (or the end) within list_
  size_t index_ = 0;
  std::optional<Error> error_;
};

// {"clusterId":..,"time":..,"component":..,"appInstanceId":..,"sessionId":..,
//  "features":..,"stats":..}
void AppendJSON(JsonWriter& w, const FeatureReport& r);

}  // namespace nalu::records
