/*
 * Renders gathered metric families as text and picks the format from request headers.
 * NegotiateFormat chooses a format, ContentType gives the matching header value, and Encode hands
 * the families to one of two encoders that append to the caller's string. Both encoders walk
 * families, then metrics, then buckets, and share the helpers for labels, escaping and numbers.
 * They differ in counter names, number style, exemplars and the end marker, so a change to one
 * often needs a look at the other.
 */
#include "observe/metrics/exposition.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "util/ascii.h"

namespace nalu::metrics {

namespace {

// Escapes backslash and line feed, and the double quote when `quote`.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (quote) {
          out += "\\\"";
          break;
        }
        // With `quote` false a double quote is copied as it is, which is how the text format
        // writes help.
        [[fallthrough]];
      default:
        out += c;
    }
  }
}

void AppendUint(std::string& out, uint64_t v) {
  // The largest uint64_t has 20 digits, so the conversion cannot run out of room and its error
  // code is not checked.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// {a="x",b="y"} plus the optional extra pair (for "le"); nothing when empty.
void AppendLabels(std::string& out, const Labels& labels, std::string_view extra_name,
                  std::string_view extra_value) {
  // Both must be empty to skip the braces: a bucket of an unlabelled histogram still needs
  // {le="..."}.
  if (labels.empty() && extra_name.empty()) return;
  out += '{';
  bool first = true;
  for (const LabelPair& l : labels) {
    if (!first) out += ',';
    first = false;
    out += l.name;
    out += "=\"";
    AppendEscaped(out, l.value, true);
    out += '"';
  }
  if (!extra_name.empty()) {
    if (!first) out += ',';
    out += extra_name;
    out += "=\"";
    // Written unescaped, so callers must pass text with no quote, backslash or line feed. The
    // encoders pass formatted numbers or "+Inf".
    out += extra_value;
    out += '"';
  }
  out += '}';
}

const char* TextTypeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kUntyped:
      break;
  }
  return "untyped";
}

void AppendExemplar(std::string& out, const Exemplar& e) {
  out += " # ";
  out += '{';
  for (size_t i = 0; i < e.labels.size(); ++i) {
    if (i) out += ',';
    out += e.labels[i].name;
    out += "=\"";
    AppendEscaped(out, e.labels[i].value, true);
    out += '"';
  }
  out += "} ";
  out += FormatOpenMetricsFloat(e.value);
  out += ' ';
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(e.timestamp.time_since_epoch());
  out += FormatOpenMetricsFloat(double(ns.count()) / 1e9);
}

// One entry of an Accept header. A missing q counts as 1 and a missing version stays empty, which
// NegotiateFormat takes as a match.
struct AcceptRange {
  std::string type;
  std::string version;
  double q = 1;
};

}  // namespace

// Takes the shortest digits and the exponent from to_chars, then lays them out again by hand,
// because the choice between fixed and exponent notation here follows its own limits.
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision argument to_chars gives the fewest digits that read back as the same
  // double.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // to_chars writes no terminating zero, so the length comes from the returned pointer.
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  bool neg = false;
  if (sci.front() == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  // The exponent text carries its sign, and atoi reads both "+06" as 6 and "-05" as -5. For
  // 1234567 the digits are "1234567" and the exponent is 6.
  const int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int nd = static_cast<int>(digits.size());

  std::string out;
  if (neg) out += '-';
  // 0.0001 (exponent -4) and 123456 (exponent 5) stay fixed, while 0.00001 becomes 1e-05 and
  // 1000000 becomes 1e+06.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = std::abs(exp);
    // Pads the exponent to at least two digits; three-digit ones such as e-300 are left alone.
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  const int dp = exp + 1;  // digits before the decimal point
  if (dp > 0) {
    // Fills with zeros once the digits run out: 100000 has the single digit "1" and dp = 6, so
    // five zeros follow.
    for (int i = 0; i < dp; ++i) out += i < nd ? digits[static_cast<size_t>(i)] : '0';
  } else {
    out += '0';
  }
  if (nd > dp) {
    out += '.';
    // A negative index stands for a zero between the point and the first digit. For 0.001 the
    // digits are "1" and dp = -2, so i = -2 and -1 give "00" and i = 0 gives "1".
    for (int i = dp; i < nd; ++i) out += i < 0 ? '0' : digits[static_cast<size_t>(i)];
  }
  return out;
}

std::string FormatOpenMetricsFloat(double v) {
  // Negative zero compares equal to 0 and so also prints as "0.0".
  if (v == 0) return "0.0";
  std::string s = FormatFloat(v);
  // The finite check keeps ".0" off "NaN" and "+Inf", which contain neither character.
  if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

ExpositionFormat NegotiateFormat(std::string_view accept) {
  std::vector<AcceptRange> ranges;
  while (!accept.empty()) {
    size_t comma = accept.find(',');
    std::string_view part = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    AcceptRange r;
    size_t semi = part.find(';');
    r.type = util::Lower(util::Trim(part.substr(0, semi)));
    while (semi != std::string_view::npos) {
      part = part.substr(semi + 1);
      semi = part.find(';');
      std::string_view param = util::Trim(part.substr(0, semi));
      size_t eq = param.find('=');
      // A parameter without "=" is skipped; `semi` has already moved on, so the loop still
      // advances.
      if (eq == std::string_view::npos) continue;
      std::string key = util::Lower(util::Trim(param.substr(0, eq)));
      std::string_view value = util::Trim(param.substr(eq + 1));
      // The length check stops a lone quote from being taken as both the opening and the closing
      // one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      if (key == "q") {
        // Text that is not a number parses as 0, which makes the range unusable below.
        r.q = std::strtod(std::string(value).c_str(), nullptr);
      } else if (key == "version") {
        r.version = std::string(value);
      }
    }
    if (!r.type.empty()) ranges.push_back(std::move(r));
  }
  // Stable, so ranges with equal q keep the order in which the client listed them.
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const AcceptRange& a, const AcceptRange& b) { return a.q > b.q; });
  for (const AcceptRange& r : ranges) {
    // q=0 means that the client refuses this type.
    if (!(r.q > 0)) continue;
    // An unknown version moves on to the next range instead of failing: version=2.0.0 alone ends
    // in the text format.
    if (r.type == "application/openmetrics-text" && (r.version.empty() || r.version == "1.0.0"))
      return ExpositionFormat::kOpenMetrics;
    if (r.type == "text/plain" && (r.version.empty() || r.version == "0.0.4"))
      return ExpositionFormat::kText;
  }
  return ExpositionFormat::kText;
}

std::string_view ContentType(ExpositionFormat f) {
  return f == ExpositionFormat::kOpenMetrics ? kOpenMetricsContentType : kTextContentType;
}

bool AcceptsGzip(std::string_view accept_encoding) {
  while (!accept_encoding.empty()) {
    size_t comma = accept_encoding.find(',');
    std::string_view part = util::Trim(accept_encoding.substr(0, comma));
    accept_encoding =
        comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    // Compares from the start of the entry, so "x-gzip" does not match.
    if (part == "gzip" || part.starts_with("gzip;")) return true;
  }
  return false;
}

void Encode(ExpositionFormat f, const std::vector<MetricFamily>& families, std::string& out) {
  if (f == ExpositionFormat::kOpenMetrics) {
    EncodeOpenMetrics(families, out);
  } else {
    EncodeText(families, out);
  }
}

// Writes HELP when there is help text, then TYPE, then the samples. Exemplars are left out, and
// counters keep the family name unchanged.
void EncodeText(const std::vector<MetricFamily>& families, std::string& out) {
  for (const MetricFamily& mf : families) {
    if (!mf.help.empty()) {
      out += "# HELP ";
      out += mf.name;
      out += ' ';
      AppendEscaped(out, mf.help, false);
      out += '\n';
    }
    out += "# TYPE ";
    out += mf.name;
    out += ' ';
    out += TextTypeName(mf.type);
    out += '\n';
    for (const Metric& m : mf.metrics) {
      if (mf.type != MetricType::kHistogram) {
        out += mf.name;
        AppendLabels(out, m.labels, {}, {});
        out += ' ';
        out += FormatFloat(m.value);
        out += '\n';
        continue;
      }
      bool wrote_inf = false;
      for (const Bucket& b : m.buckets) {
        out += mf.name;
        out += "_bucket";
        AppendLabels(out, m.labels, "le", FormatFloat(b.upper_bound));
        out += ' ';
        // Counts go through FormatFloat here, so 1000000 prints as 1e+06.
        out += FormatFloat(double(b.cumulative_count));
        out += '\n';
        // Holds the result for the last bucket alone, so this relies on buckets arriving in
        // increasing order with any infinite one at the end.
        wrote_inf = std::isinf(b.upper_bound);
      }
      // Supplies the closing bucket when the data has none; its count is the total, since every
      // observation falls under +Inf.
      if (!wrote_inf) {
        out += mf.name;
        out += "_bucket";
        AppendLabels(out, m.labels, "le", "+Inf");
        out += ' ';
        out += FormatFloat(double(m.sample_count));
        out += '\n';
      }
      out += mf.name;
      out += "_sum";
      AppendLabels(out, m.labels, {}, {});
      out += ' ';
      out += FormatFloat(m.sample_sum);
      out += '\n';
      out += mf.name;
      out += "_count";
      AppendLabels(out, m.labels, {}, {});
      out += ' ';
      out += FormatFloat(double(m.sample_count));
      out += '\n';
    }
  }
}

// Same walk as EncodeText, but with counter families named without "_total", floats that show a
// point or exponent, counts as plain integers, and exemplars.
void EncodeOpenMetrics(const std::vector<MetricFamily>& families, std::string& out) {
  for (const MetricFamily& mf : families) {
    std::string_view name = mf.name;
    // A view of the name is enough, as it is shortened without touching the family: req_total is
    // declared as req.
    if (mf.type == MetricType::kCounter && name.ends_with("_total"))
      name.remove_suffix(std::string_view("_total").size());
    if (!mf.help.empty()) {
      out += "# HELP ";
      out += name;
      out += ' ';
      // Quotes in help are escaped here, unlike in EncodeText.
      AppendEscaped(out, mf.help, true);
      out += '\n';
    }
    out += "# TYPE ";
    out += name;
    out += ' ';
    out += mf.type == MetricType::kUntyped ? "unknown" : TextTypeName(mf.type);
    out += '\n';
    for (const Metric& m : mf.metrics) {
      if (mf.type != MetricType::kHistogram) {
        out += name;
        // Puts the suffix back on the sample, and adds it to a counter whose family name never had
        // it.
        if (mf.type == MetricType::kCounter) out += "_total";
        AppendLabels(out, m.labels, {}, {});
        out += ' ';
        out += FormatOpenMetricsFloat(m.value);
        // Exemplars are written on counter samples and histogram buckets; a gauge's would be
        // ignored.
        if (mf.type == MetricType::kCounter && m.exemplar) AppendExemplar(out, *m.exemplar);
        out += '\n';
        continue;
      }
      bool wrote_inf = false;
      for (const Bucket& b : m.buckets) {
        out += name;
        out += "_bucket";
        AppendLabels(out, m.labels, "le", FormatOpenMetricsFloat(b.upper_bound));
        out += ' ';
        // Integer output keeps every digit, so 1000000 stays 1000000.
        AppendUint(out, b.cumulative_count);
        if (b.exemplar) AppendExemplar(out, *b.exemplar);
        out += '\n';
        wrote_inf = std::isinf(b.upper_bound);
      }
      if (!wrote_inf) {
        out += name;
        out += "_bucket";
        AppendLabels(out, m.labels, "le", "+Inf");
        out += ' ';
        AppendUint(out, m.sample_count);
        out += '\n';
      }
      out += name;
      out += "_sum";
      AppendLabels(out, m.labels, {}, {});
      out += ' ';
      out += FormatOpenMetricsFloat(m.sample_sum);
      out += '\n';
      out += name;
      out += "_count";
      AppendLabels(out, m.labels, {}, {});
      out += ' ';
      AppendUint(out, m.sample_count);
      out += '\n';
    }
  }
  // Written even when there are no families, because a reader takes its absence as a truncated
  // body.
  out += "# EOF\n";
}

}  // namespace nalu::metrics
