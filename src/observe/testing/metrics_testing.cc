/*
 * Helpers for checking metrics in tests. One hands text to the external promtool; another is a
 * line-by-line OpenMetrics checker built on a small cursor parser, which collects problems instead
 * of stopping at the first bad sample. The checker carries the current family, its type and the
 * histogram progress from line to line, so the order of lines matters to it. The remaining two
 * gather a registry and look up a metric by its labels.
 */
#include "observe/testing/metrics_testing.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "util/testing/shell.h"

namespace nalu::metrics::testing {

// Returns -1 when the check cannot be run, leaving `output` untouched; otherwise the shell's
// status, with stdout and stderr together in `output`.
int PromtoolCheck(std::string_view text, std::string& output) {
  if (access("/usr/bin/promtool", X_OK) != 0) return -1;
  char path[] = "/tmp/metrics-promtool-XXXXXX";
  // mkstemp replaces the X characters in place, which is why `path` is a writable array.
  int fd = mkstemp(path);
  if (fd < 0) return -1;
  close(fd);
  // The temporary stream is destroyed at the end of this statement, so the text is flushed before
  // promtool reads the file.
  std::ofstream(path, std::ios::binary) << text;
  std::string cmd = std::string("/usr/bin/promtool check metrics < ") + path + " 2>&1";
  nalu::testing::ShellResult r = nalu::testing::Shell(cmd);
  unlink(path);
  output = std::move(r.output);
  return r.status;
}

namespace {

const std::regex kName("[a-zA-Z_:][a-zA-Z0-9_:]*");
// Used with regex_match, so the whole token must fit: "1", ".5", "2e3" and "+Inf" pass, "1x" does
// not.
const std::regex kNumber(R"([+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?|[+-]?Inf|NaN)");

// A read position over one line. Eat moves only on a match; Until stops in front of the stop
// character, or at the end of the line.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool Eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  std::string_view Until(std::string_view stops) {
    size_t start = i;
    while (i < s.size() && stops.find(s[i]) == std::string_view::npos) ++i;
    return s.substr(start, i - start);
  }
};

// {a="x",...}; returns false on bad syntax or a repeated name.
bool ParseLabels(Cursor& c, std::map<std::string, std::string>& out, size_t* runes = nullptr) {
  // Labels are optional, so a missing brace succeeds and consumes nothing. Callers that require a
  // label set check for the brace themselves.
  if (!c.Eat('{')) return true;
  if (c.Eat('}')) return true;
  for (;;) {
    std::string name(c.Until("="));
    if (!std::regex_match(name, std::regex("[a-zA-Z_][a-zA-Z0-9_]*"))) return false;
    if (!c.Eat('=') || !c.Eat('"')) return false;
    std::string value;
    for (;;) {
      if (c.i >= c.s.size()) return false;
      char ch = c.s[c.i++];
      if (ch == '"') break;
      if (ch == '\\') {
        if (c.i >= c.s.size()) return false;
        char e = c.s[c.i++];
        if (e == 'n')
          value += '\n';
        else if (e == '\\' || e == '"')
          value += e;
        else
          return false;
      } else {
        value += ch;
      }
    }
    if (runes) *runes += name.size() + value.size();
    if (!out.emplace(name, value).second) return false;
    if (c.Eat('}')) return true;
    // A comma promises another pair, so {a="x",} is refused when the next name is read.
    if (!c.Eat(',')) return false;
  }
}

double ParseNumber(std::string_view t, bool& ok) {
  ok = std::regex_match(std::string(t), kNumber);
  if (!ok) return 0;
  // The pattern leaves only Inf, +Inf and -Inf here, so the first character decides the sign.
  if (t.ends_with("Inf")) return t.front() == '-' ? -INFINITY : INFINITY;
  return std::strtod(std::string(t).c_str(), nullptr);
}

// Progress through one histogram series. The bound starts at minus infinity so that any finite
// first bucket counts as increasing.
struct HistogramState {
  double last_le = -INFINITY;
  double last_count = 0;
  bool saw_inf = false;
  double inf_count = 0;
};

}  // namespace

// Returns one message per problem, empty when none was found. After most problems it goes on with
// the next line, so one run can report several.
std::vector<std::string> CheckOpenMetrics(std::string_view text) {
  std::vector<std::string> problems;
  auto fail = [&](size_t line_no, const std::string& what) {
    problems.push_back("line " + std::to_string(line_no) + ": " + what);
  };
  // The newline after the final marker is optional. The lines are still checked when the marker is
  // missing.
  if (!text.ends_with("# EOF\n") && !text.ends_with("# EOF")) problems.push_back("no final # EOF");

  std::string family, type;
  std::set<std::string> finished;
  std::map<std::string, HistogramState> hist;  // by label set, for the current family
  bool eof = false;
  size_t line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++line_no;
    if (eof) {
      fail(line_no, "content after # EOF");
      break;
    }
    if (line == "# EOF") {
      eof = true;
      continue;
    }
    if (line.starts_with("#")) {
      std::cmatch m;
      std::string l(line);
      static const std::regex meta(R"(# (HELP|TYPE|UNIT) ([a-zA-Z_:][a-zA-Z0-9_:]*)(?: (.*))?)");
      if (!std::regex_match(l.c_str(), m, meta)) {
        fail(line_no, "bad comment line: " + l);
        continue;
      }
      std::string name = m[2];
      if (name != family) {
        // A family must be one block. For names in the order a, b, a, the start of b marks a as
        // finished, and its return is reported.
        if (finished.count(name)) fail(line_no, "family " + name + " is not contiguous");
        if (!family.empty()) finished.insert(family);
        family = name;
        // Type and histogram progress belong to one family and must not leak into the next.
        type.clear();
        hist.clear();
      }
      if (m[1] == "TYPE") {
        static const std::set<std::string> kTypes = {"counter",        "gauge",    "histogram",
                                                     "gaugehistogram", "stateset", "info",
                                                     "summary",        "unknown"};
        if (!kTypes.count(m[3])) fail(line_no, "unknown type " + std::string(m[3]));
        type = m[3];
      }
      continue;
    }
    Cursor c{line};
    std::string name(c.Until("{ "));
    if (!std::regex_match(name, kName)) {
      fail(line_no, "bad metric name");
      continue;
    }
    std::map<std::string, std::string> labels;
    if (!ParseLabels(c, labels)) {
      fail(line_no, "bad labels");
      continue;
    }
    if (!c.Eat(' ')) {
      fail(line_no, "no value");
      continue;
    }
    bool ok = false;
    double value = ParseNumber(c.Until(" "), ok);
    if (!ok) fail(line_no, "bad value");
    // An optional timestamp comes between value and exemplar; a # right after the space means
    // there is none.
    if (c.Eat(' ') && c.i < line.size() && line[c.i] != '#') {
      ParseNumber(c.Until(" "), ok);
      if (!ok) fail(line_no, "bad timestamp");
      c.Eat(' ');
    }
    bool exemplar = false;
    if (c.i < line.size()) {
      if (!c.Eat('#') || !c.Eat(' ')) {
        fail(line_no, "trailing text");
        continue;
      }
      exemplar = true;
      std::map<std::string, std::string> ex;
      size_t runes = 0;
      // The 128 limit covers names and values together: a trace_id label with 32 hex digits uses 8
      // + 32 = 40.
      if (c.i >= line.size() || line[c.i] != '{' || !ParseLabels(c, ex, &runes) || runes > 128)
        fail(line_no, "bad exemplar labels");
      if (!c.Eat(' ')) fail(line_no, "exemplar without value");
      ParseNumber(c.Until(" "), ok);
      if (!ok) fail(line_no, "bad exemplar value");
      if (c.Eat(' ')) {
        ParseNumber(c.Until(" "), ok);
        if (!ok || c.i != line.size()) fail(line_no, "bad exemplar timestamp");
      }
    }
    if (type.empty() || family.empty()) {
      fail(line_no, "sample " + name + " without TYPE");
      continue;
    }
    // What the sample adds to its family name: http_requests_total in family http_requests gives
    // "_total". The placeholder for an unrelated name is in no allowed set.
    std::string suffix =
        name.starts_with(family) ? name.substr(family.size()) : std::string("<foreign>");
    static const std::map<std::string, std::set<std::string>> kSuffixes = {
        {"counter", {"_total", "_created"}},
        {"gauge", {""}},
        {"unknown", {""}},
        {"info", {"_info"}},
        {"histogram", {"_bucket", "_sum", "_count", "_created"}}};
    // Types missing from the table are not checked for suffixes. The empty suffix means the sample
    // name must equal the family name.
    auto allowed = kSuffixes.find(type);
    if (allowed != kSuffixes.end() && !allowed->second.count(suffix))
      fail(line_no, "sample " + name + " does not belong to " + type + " " + family);
    if (exemplar && suffix != "_total" && suffix != "_bucket") fail(line_no, "exemplar on " + name);
    if (type == "histogram") {
      std::map<std::string, std::string> key_labels = labels;
      // Without le, all buckets of a series share one key with its _count: method="get" with
      // le="1" and with le="2" both become "method=get,".
      key_labels.erase("le");
      std::string key;
      for (auto& [k, v] : key_labels) key += k + "=" + v + ",";
      HistogramState& h = hist[key];
      if (suffix == "_bucket") {
        auto le = labels.find("le");
        bool le_ok = false;
        double bound = le == labels.end() ? 0 : ParseNumber(le->second, le_ok);
        if (!le_ok) fail(line_no, "bucket without a valid le");
        // Written as a negation so that a NaN bound is refused too.
        if (!(bound > h.last_le)) fail(line_no, "le not increasing");
        // Buckets are cumulative, so a count may stay level or grow: 1, 1, 3 passes and 1, 3, 2
        // does not.
        if (value < h.last_count || value != std::floor(value))
          fail(line_no, "bucket count decreasing or not an integer");
        h.last_le = bound;
        h.last_count = value;
        if (std::isinf(bound)) {
          h.saw_inf = true;
          h.inf_count = value;
        }
      } else if (suffix == "_count") {
        // Relies on the buckets coming before _count, since the +Inf total must be known by then.
        if (!h.saw_inf) fail(line_no, "histogram without +Inf bucket");
        if (value != h.inf_count) fail(line_no, "_count differs from the +Inf bucket");
      }
    }
  }
  // Catches a text that ends in the marker without giving it a line of its own, such as a single
  // line "# HELP a # EOF".
  if (!eof && problems.empty()) problems.push_back("no # EOF");
  return problems;
}

// A failed gather marks the test as failed but does not stop it; the caller goes on with an empty
// list.
std::vector<MetricFamily> MustGather(const Registry& registry) {
  auto r = registry.Gather();
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : std::vector<MetricFamily>{};
}

// Finds the first metric that has all the wanted labels; further labels on it are ignored, and an
// empty list matches the family's first metric. The result points into `families` and is valid
// only while that vector lives unchanged.
const Metric* FindMetric(const std::vector<MetricFamily>& families, std::string_view family,
                         const Labels& labels) {
  for (const MetricFamily& mf : families) {
    if (mf.name != family) continue;
    for (const Metric& m : mf.metrics) {
      bool all = true;
      for (const LabelPair& want : labels)
        all = all && std::find(m.labels.begin(), m.labels.end(), want) != m.labels.end();
      if (all) return &m;
    }
  }
  return nullptr;
}

}  // namespace nalu::metrics::testing
