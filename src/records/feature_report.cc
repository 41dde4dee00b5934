/*
 * Turns a JSON array of reports into `FeatureReport` values and writes one report back as JSON.
 * The reader's constructor finds the first JSON value and keeps the text between its brackets;
 * `Next` moves a cursor over that text and sends an element through `DecodeElement`,
 * `DecodeObject` and `DecodeReport`, which picks a field decoder by key. `DecodeFeatureReports` is
 * a single unlimited step of the same reader, so both ways share results and messages. Errors gain
 * context on the way out: first the field name, then the element's index.
 */
#include "records/feature_report.h"

#include "records/json_input.h"
#include "util/format.h"

namespace nalu::records {
namespace {

namespace od = simdjson::ondemand;

// Needs both quotes present: for a shorter input the length would wrap around. Callers have
// already seen that the value is a string.
std::string_view Inner(std::string_view quoted) { return quoted.substr(1, quoted.size() - 2); }

Status DecodeString(od::value& v, const simdjson::padded_string& doc, od::json_type type,
                    std::string_view key, std::string& out) {
  // The field is left alone, so after an earlier duplicate key the earlier value survives a later
  // null.
  if (type == od::json_type::null) return {};
  if (type != od::json_type::string) {
    return json::InField(key, json::Mismatch("a string", json::KindOf(type)));
  }
  out = json::Unescape(Inner(json::RawValue(v, doc)));
  return {};
}

Status DecodeFeatures(od::value& v, const simdjson::padded_string& doc, od::json_type type,
                      Feature& out) {
  constexpr std::string_view kKey = "features";
  if (type == od::json_type::null) return {};
  if (type != od::json_type::number) {
    return json::InField(kKey, json::Mismatch(json::kInt64, json::KindOf(type)));
  }
  // Working from the number's own text refuses 1.0 and 1e3, and lets the message quote the number
  // as written.
  std::string_view token = json::RawValue(v, doc);
  auto n = json::ParseInt64(token);
  if (!n) {
    return json::InField(kKey, json::NotAnInt64(token));
  }
  out = *n;
  return {};
}

Status DecodeTime(od::value& v, const simdjson::padded_string& doc, od::json_type type,
                  nalu::Time& out) {
  constexpr std::string_view kKey = "time";
  if (type == od::json_type::null) return {};
  if (type != od::json_type::string) {
    return json::InField(kKey, json::Mismatch("an RFC 3339 time string", json::KindOf(type)));
  }
  // The text between the quotes is parsed as it stands, escapes and all.
  auto t = nalu::Time::ParseRFC3339(Inner(json::RawValue(v, doc)));
  if (!t.ok()) return json::InField(kKey, t.error());
  out = *t;
  return {};
}

// Fills `r` in one forward pass, a later duplicate overwriting an earlier one. On failure `r` may
// be half filled; `Next` then drops it.
Status DecodeReport(od::object& obj, const simdjson::padded_string& doc, FeatureReport& r) {
  for (auto f : obj) {
    od::field field;
    if (auto e = std::move(f).get(field)) return json::ParserError(e);
    // The folded key is compared with lower-case names, while messages use the camel-case
    // spelling.
    std::string key = json::FoldKey(json::RawKey(field));
    od::value v = field.value();
    od::json_type type;
    if (auto e = v.type().get(type)) return json::ParserError(e);
    Status st;
    if (key == "clusterid") {
      st = DecodeString(v, doc, type, "clusterId", r.ClusterID);
    } else if (key == "time") {
      st = DecodeTime(v, doc, type, r.Time);
    } else if (key == "component") {
      st = DecodeString(v, doc, type, "component", r.Component);
    } else if (key == "appinstanceid") {
      st = DecodeString(v, doc, type, "appInstanceId", r.AppInstanceID);
    } else if (key == "sessionid") {
      st = DecodeString(v, doc, type, "sessionId", r.SessionID);
    } else if (key == "features") {
      st = DecodeFeatures(v, doc, type, r.Features);
    } else if (key == "stats") {
      // Taken without a type check, which is why a null is kept as text. The copy is needed
      // because `doc` ends with `DecodeElement`.
      r.Stats = std::string(json::RawValue(v, doc));
    }
    if (!st.ok()) return st;
  }
  return {};
}

Status DecodeObject(od::value& v, const simdjson::padded_string& doc, FeatureReport& r) {
  od::object obj;
  if (auto e = v.get_object().get(obj)) return json::ParserError(e);
  return DecodeReport(obj, doc, r);
}

}  // namespace

FeatureReportReader::FeatureReportReader(std::string_view body, Keep keep) : keep_(keep) {
  auto first = json::FirstValue(body);
  if (!first.ok()) {
    error_ = first.error();
    return;
  }
  const std::string_view kind = json::KindOf(*first);
  // `list_` stays empty, so the first `Next` reports the list as finished.
  if (kind == "null") return;
  if (kind != "an array") {
    error_ = json::Mismatch("an array of feature reports", kind);
    return;
  }
  // The whole value is valid: its elements lie between the brackets.
  list_ = first->substr(1, first->size() - 2);
  SkipSeparators();
}

// Leaves `pos_` on the first byte of an element or at the end of the list. Commas can be skipped
// like white space because the array's syntax was checked beforehand.
void FeatureReportReader::SkipSeparators() {
  while (pos_ < list_.size() && (list_[pos_] == ' ' || list_[pos_] == '\t' || list_[pos_] == '\n' ||
                                 list_[pos_] == '\r' || list_[pos_] == ',')) {
    ++pos_;
  }
}

Result<bool> FeatureReportReader::Next(size_t max_elements, size_t max_bytes,
                                       std::vector<FeatureReport>& out) {
  if (error_) return *error_;
  // Compares with what is left instead of adding first, so SIZE_MAX cannot overflow. With 100
  // bytes and `pos_` at 30, a limit of 40 gives 70, and a limit of 70 or more gives 100.
  const size_t byte_end = max_bytes >= list_.size() - pos_ ? list_.size() : pos_ + max_bytes;
  // The byte limit is tested before an element starts, so an element may run past it and a limit
  // of 1 still makes progress.
  for (size_t n = 0; n < max_elements && pos_ < byte_end && pos_ < list_.size(); ++n) {
    std::string_view element = json::ValueAt(list_, pos_);
    pos_ += element.size();
    SkipSeparators();
    const size_t index = index_++;
    // Only these exact spellings take the short cut; `{ }` goes through the parser and ends as the
    // same default report.
    if (element == "null" || element == "{}") {
      // An empty report: nothing to decode, and never worth storing.
      if (keep_ == Keep::kAll) out.emplace_back();
      continue;
    }
    FeatureReport r;
    Status st = element.front() == '{' ? DecodeElement(element, r)
                                       : json::Mismatch("an object", json::KindOf(element));
    if (!st.ok()) {
      // Stored so that later calls fail alike. Reports already appended to `out` stay there.
      error_ = st.error().Wrap(Format("feature report %v", index));
      return *error_;
    }
    if (keep_ == Keep::kAll || r.Relevant()) out.push_back(std::move(r));
  }
  return pos_ >= list_.size();
}

Status FeatureReportReader::DecodeElement(std::string_view element, FeatureReport& r) {
  // Declared before `parsed` and `v`, which read from it, so that it is destroyed after them.
  simdjson::padded_string doc = json::Pad(element);
  od::document parsed;
  if (auto e = json::Parse(doc).get(parsed)) return json::ParserError(e);
  od::value v;
  if (auto e = parsed.get_value().get(v)) return json::ParserError(e);
  return DecodeObject(v, doc, r);
}

Result<std::vector<FeatureReport>> DecodeFeatureReports(std::string_view body) {
  FeatureReportReader reader(body, FeatureReportReader::Keep::kAll);
  std::vector<FeatureReport> out;
  auto done = reader.Next(SIZE_MAX, SIZE_MAX, out);
  // Comes before the error check so that the memory is released on both paths.
  json::ReleaseParserMemory();
  if (!done.ok()) return done.error();
  return out;
}

// Stats are already JSON text and go in raw, without quoting. Empty stats come out as null, so
// they read back as the text null.
void AppendJSON(JsonWriter& w, const FeatureReport& r) {
  w.BeginObject()
      .Key("clusterId")
      .String(r.ClusterID)
      .Key("time")
      .String(r.Time.FormatRFC3339Nano())
      .Key("component")
      .String(r.Component)
      .Key("appInstanceId")
      .String(r.AppInstanceID)
      .Key("sessionId")
      .String(r.SessionID)
      .Key("features")
      .Int(r.Features.value)
      .Key("stats")
      .Raw(r.Stats)
      .EndObject();
}

}  // namespace nalu::records
