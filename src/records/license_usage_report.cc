/*
 * Writes one usage record as a JSON object in a single chain of writer calls, so call order is
 * member order. Stats goes in through Raw and must already be JSON text.
 */
#include "records/license_usage_report.h"

namespace nalu::records {

void AppendJSON(JsonWriter& w, const LicenseUsageReport& r) {
  w.BeginObject()
      .Key("grantId")
      .Int(r.GrantID)
      .Key("feature")
      .String(r.Feature)
      .Key("clusterId")
      .String(r.ClusterID)
      .Key("resourceId")
      .String(r.ResourceID.String())
      .Key("contentType")
      .String(r.ContentType)
      .Key("serviceId")
      .String(r.ServiceID)
      .Key("start")
      .String(r.Start.FormatRFC3339Nano())
      .Key("end")
      .String(r.End.FormatRFC3339Nano())
      .Key("stats")
      .Raw(r.Stats)
      .EndObject();
}

}  // namespace nalu::records
