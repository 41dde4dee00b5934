#include "records/feature_report.h"

#include "records/json_input.h"
#include "util/format.h"

namespace nalu::records {
namespace {

namespace od = simdjson::ondemand;

std::string_view Inner(std::string_view quoted) { return quoted.substr(1, quoted.size() - 2); }

Status DecodeString(od::value& v, const simdjson::padded_string& doc, od::json_type type,
                    std::string_view key, std::string& out) {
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

Status DecodeReport(od::object& obj, const simdjson::padded_string& doc, FeatureReport& r) {
  for (auto f : obj) {
    od::field field;
    if (auto e = std::move(f).get(field)) return json::ParserError(e);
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

Result<std::vector<FeatureReport>> DecodeFeatureReports(std::string_view body) {
  auto first = json::FirstValue(body);
  if (!first.ok()) return first.error();
  std::string_view value = *first;
  std::vector<FeatureReport> out;
  const std::string_view kind = json::KindOf(value);
  if (kind == "null") return out;
  if (kind != "an array") return json::Mismatch("an array of feature reports", kind);

  simdjson::padded_string doc = json::Pad(value);
  od::document parsed;
  if (auto e = json::Parse(doc).get(parsed)) return json::ParserError(e);
  od::array list;
  if (auto e = parsed.get_array().get(list)) return json::ParserError(e);
  for (auto element : list) {
    const size_t index = out.size();
    od::value v;
    if (auto e = std::move(element).get(v)) return json::ParserError(e);
    od::json_type type;
    if (auto e = v.type().get(type)) return json::ParserError(e);
    FeatureReport r;
    if (type == od::json_type::null) {
      out.push_back(std::move(r));
      continue;
    }
    Status st = type == od::json_type::object ? DecodeObject(v, doc, r)
                                              : json::Mismatch("an object", json::KindOf(type));
    if (!st.ok()) return st.error().Wrap(Format("feature report %v", index));
    out.push_back(std::move(r));
  }
  return out;
}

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
