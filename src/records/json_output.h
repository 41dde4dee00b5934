// Whole JSON documents of the records: the compact form followed by one line
// feed, as every JSON answer of the service ends. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "util/json_writer.h"

namespace nalu::records {

// The JSON document of any record that has an AppendJSON overload.
template <class T>
std::string MarshalJSONLine(const T& value) {
  JsonWriter w;
  AppendJSON(w, value);
  w.Newline();
  return w.Take();
}

// A list of records; an empty list is written as null when `null_when_empty`
// (a list that was never filled), else as [].
template <class T>
void AppendJSONList(JsonWriter& w, const std::vector<T>& list, bool null_when_empty) {
  if (list.empty() && null_when_empty) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& v : list) AppendJSON(w, v);
  w.EndArray();
}

}  // namespace nalu::records
