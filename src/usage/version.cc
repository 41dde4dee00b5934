/*
 * Decodes a caller's version from JSON and judges it against the built-in lists. Decoding cuts the
 * first JSON value out of the body, parses that alone and sends both known members through one
 * integer decoder; the first error ends it. Judging looks for an equal entry, then falls back on
 * being above the greatest one, so a caller ahead of the list still passes.
 */
#include "usage/version.h"

#include <cstdio>
#include <cstdlib>

#include "records/json_input.h"
#include "util/json_writer.h"

namespace nalu::usage {
namespace {

namespace json = records::json;
namespace od = simdjson::ondemand;

Status DecodePart(od::value& v, const simdjson::padded_string& doc, std::string_view key,
                  int64_t& out) {
  od::json_type type;
  if (auto e = v.type().get(type)) return json::ParserError(e);
  // Null leaves `out` as it was: in {"major":3,"major":null} the 3 stays.
  if (type == od::json_type::null) return {};
  if (type != od::json_type::number) {
    return json::InField(key, json::Mismatch(json::kInt64, json::KindOf(type)));
  }
  // Works on the raw text, so an error can quote 3.0 just as the caller wrote it.
  std::string_view token = json::RawValue(v, doc);
  auto n = json::ParseInt64(token);
  if (!n) return json::InField(key, json::NotAnInt64(token));
  out = *n;
  return {};
}

void CheckNotEmpty(const Versions& list) {
  if (list.empty()) {
    std::fputs("version list must not be empty\n", stderr);
    std::abort();
  }
}

}  // namespace

std::string Version::String() const { return std::to_string(Major) + "." + std::to_string(Minor); }

std::string Version::MarshalJSON() const {
  JsonWriter w;
  w.BeginObject().Key("major").Int(Major).Key("minor").Int(Minor).EndObject();
  return w.Take();
}

const Versions& SupportedCallers() {
  static const Versions kList{{3, 5}, {3, 6}, {3, 7}};
  return kList;
}

const Versions& SupportedServers() {
  static const Versions kList{{23, 1}};
  return kList;
}

const Version& Greatest(const Versions& list) {
  // Must come first: front() on an empty vector is undefined.
  CheckNotEmpty(list);
  const Version* best = &list.front();
  for (const auto& v : list) {
    if (v > *best) best = &v;
  }
  // Refers into `list`, so it is valid only as long as the list is.
  return *best;
}

bool IsNewer(const Versions& list, const Version& v) { return v > Greatest(list); }

bool IsSupported(const Versions& list, const Version& v) {
  for (const auto& e : list) {
    if (e == v) return true;
  }
  // With 3.5 to 3.7 listed, 3.8 passes here and 3.4 fails.
  return IsNewer(list, v);
}

Result<Version> DecodeVersion(std::string_view body) {
  auto first = json::FirstValue(body);
  if (!first.ok()) return first.error();
  Version out;
  const std::string_view kind = json::KindOf(*first);
  if (kind == "null") return out;
  if (kind != "an object") return json::Mismatch("a version object", kind);

  // Must outlive `parsed`, which reads from this buffer.
  simdjson::padded_string doc = json::Pad(*first);
  od::document parsed;
  if (auto e = json::Parse(doc).get(parsed)) return json::ParserError(e);
  od::object obj;
  if (auto e = parsed.get_object().get(obj)) return json::ParserError(e);
  for (auto f : obj) {
    od::field field;
    if (auto e = std::move(f).get(field)) return json::ParserError(e);
    std::string key = json::FoldKey(json::RawKey(field));
    od::value v = field.value();
    // Stays ok for an unknown key, whose value is skipped whole.
    Status st;
    if (key == "major") {
      st = DecodePart(v, doc, "major", out.Major);
    } else if (key == "minor") {
      st = DecodePart(v, doc, "minor", out.Minor);
    }
    if (!st.ok()) return st.error();
  }
  return out;
}

}  // namespace nalu::usage
