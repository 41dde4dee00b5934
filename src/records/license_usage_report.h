// `LicenseUsageReport`: one recorded use of a grant, as the grant-usage
// export lists it. Plain value.
#pragma once

#include <cstdint>
#include <string>

#include "records/id.h"
#include "util/json_writer.h"
#include "util/time.h"

namespace nalu::records {

struct LicenseUsageReport {
  int64_t GrantID = 0;
  std::string Feature;
  std::string ClusterID;
  ID ResourceID;
  std::string ContentType;
  std::string ServiceID;
  nalu::Time Start;
  nalu::Time End;
  std::string Stats;  // raw JSON text; empty when absent

  friend bool operator==(const LicenseUsageReport&, const LicenseUsageReport&) = default;
};

// {"grantId":..,"feature":..,"clusterId":..,"resourceId":..,"contentType":..,
//  "serviceId":..,"start":..,"end":..,"stats":..}
void AppendJSON(JsonWriter& w, const LicenseUsageReport& r);

}  // namespace nalu::records
