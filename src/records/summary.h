// The token usage summary `Summary` with its buckets `SummaryInstance` and
// the bucket width `Interval`. Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/json_writer.h"
#include "util/time.h"

namespace nalu::records {

// The bucket width, handed unchanged to the database as the unit of date
// truncation; the service uses "day", "week" and "month".
using Interval = std::string;

struct SummaryInstance {
  nalu::Time Date;     // start of the bucket
  uint64_t Count = 0;  // tokens of the sessions that started in it

  friend bool operator==(const SummaryInstance&, const SummaryInstance&) = default;
};

struct Summary {
  nalu::Time Start;
  nalu::Time End;
  uint64_t Entitled = 0;
  uint64_t Used = 0;
  uint64_t NumCurrentUsers = 0;
  std::vector<SummaryInstance> Instances;  // ascending dates

  friend bool operator==(const Summary&, const Summary&) = default;
};

// {"date":..,"count":..}
void AppendJSON(JsonWriter& w, const SummaryInstance& s);
// {"start":..,"end":..,"entitled":..,"used":..,"numCurrentUsers":..,
//  "instances":[..]} - "instances" left out when there is no bucket.
void AppendJSON(JsonWriter& w, const Summary& s);

}  // namespace nalu::records
