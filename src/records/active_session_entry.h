// `ActiveSessionEntry`: one point of the active-session curve (how many
// sessions were active at a time). Plain value.
#pragma once

#include <cstdint>
#include <vector>

#include "util/json_writer.h"
#include "util/time.h"

namespace nalu::records {

struct ActiveSessionEntry {
  int64_t Count = 0;
  nalu::Time Time;

  friend bool operator==(const ActiveSessionEntry&, const ActiveSessionEntry&) = default;
};

// {"count":..,"time":..}
void AppendJSON(JsonWriter& w, const ActiveSessionEntry& e);

}  // namespace nalu::records
