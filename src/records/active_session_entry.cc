/*
 * Writes an entry as one JSON object: the count as a number, the time as an RFC 3339 string.
 */
#include "records/active_session_entry.h"

namespace nalu::records {

void AppendJSON(JsonWriter& w, const ActiveSessionEntry& e) {
  w.BeginObject()
      .Key("count")
      .Int(e.Count)
      .Key("time")
      .String(e.Time.FormatRFC3339Nano())
      .EndObject();
}

}  // namespace nalu::records
