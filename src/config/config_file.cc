#include "config/config_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/setting_values.h"
#include "config/settings.h"
#include "util/duration.h"
#include "util/hex.h"
#include "util/integer.h"

namespace nalu::config {

namespace {

constexpr std::string_view kStandardTagPrefix = "tag:yaml.org,2002:";

// The OS error text in lower case, as in "no such file or directory".
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::optional<bool> YamlBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                               "True", "TRUE", "on",  "On",  "ON"};
  static constexpr std::string_view kFalse[] = {"n",     "N",     "no",  "No",  "NO", "false",
                                                "False", "FALSE", "off", "Off", "OFF"};
  for (auto w : kTrue) {
    if (s == w) return true;
  }
  for (auto w : kFalse) {
    if (s == w) return false;
  }
  return std::nullopt;
}

// A plain integer in decimal, 0x hex, 0o or leading-zero octal, or 0b binary,
// with optional sign and "_" separators; nothing when it is not one or does
// not fit 64 signed bits.
std::optional<int64_t> YamlInt(std::string_view in) {
  std::string s;
  for (char c : in) {
    if (c != '_') s += c;
  }
  std::string_view v = s;
  const bool neg = util::TakeSign(v);
  int base = 10;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    v.remove_prefix(2);
  } else if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'O')) {
    base = 8;
    v.remove_prefix(2);
  } else if (v.size() > 2 && v[0] == '0' && (v[1] == 'b' || v[1] == 'B')) {
    base = 2;
    v.remove_prefix(2);
  } else if (v.size() > 1 && v[0] == '0') {
    base = 8;
    v.remove_prefix(1);
  }
  auto value = util::SignedInteger(neg, v, base);
  if (!value.ok()) return std::nullopt;
  return *value;
}

std::optional<double> YamlFloat(std::string_view s) {
  static const std::regex kFloat(R"(^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$)");
  static constexpr std::string_view kInf[] = {".inf", ".Inf", ".INF"};
  static constexpr std::string_view kNaN[] = {".nan", ".NaN", ".NAN"};
  std::string_view unsigned_part = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    unsigned_part.remove_prefix(1);
  }
  for (auto w : kInf) {
    if (unsigned_part == w) return neg ? -HUGE_VAL : HUGE_VAL;
  }
  for (auto w : kNaN) {
    if (s == w) return std::nan("");
  }
  std::string plain;
  for (char c : s) {
    if (c != '_') plain += c;
  }
  if (!std::regex_match(plain, kFloat)) return std::nullopt;
  return std::strtod(plain.c_str(), nullptr);
}

bool IsQuoted(const YAML::Node& n) { return n.Tag() == "!"; }

// The short tag of a node as the resolver sees it (!!str, !!int, !!bool, ...).
std::string ShortTag(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  if (tag.starts_with(kStandardTagPrefix)) return "!!" + tag.substr(kStandardTagPrefix.size());
  if (!tag.empty() && tag != "?" && tag != "!") return tag;
  if (n.IsSequence()) return "!!seq";
  if (n.IsMap()) return "!!map";
  if (n.IsNull()) return "!!null";
  if (IsQuoted(n)) return "!!str";
  const std::string& v = n.Scalar();
  if (YamlBool(v)) return "!!bool";
  if (YamlInt(v)) return "!!int";
  if (YamlFloat(v)) return "!!float";
  return "!!str";
}

// A mapping that groups settings, and what a misfit in its place expected.
struct Section {
  std::string_view key;
  std::string_view expected;
};

constexpr Section kSections[] = {
    {"postgres", "a mapping of connection settings"},
    {"entitlement", "a mapping of entitlement settings"},
};

const Section* FindSection(std::string_view key) {
  for (const Section& s : kSections) {
    if (s.key == key) return &s;
  }
  return nullptr;
}

// Collects the misfits of one document.
class Decoder {
 public:
  void Document(Options& o, const YAML::Node& n) {
    if (n.IsNull()) {
      for (const Setting& s : Settings()) Clear(s, o);
      return;
    }
    if (!n.IsMap()) return Misfit(n, "a mapping of settings");
    Mapping(o, n, "");
  }

  Status Result() const {
    if (errors_.empty()) return {};
    std::string msg = "values that do not fit their settings:";
    for (const auto& e : errors_) msg += "\n  " + e;
    return Error(std::move(msg), ErrorKind::kInvalidInput);
  }

 private:
  // The keys of `n` in the mapping `section` ("" for the top level), in the
  // order written; unknown keys are ignored.
  void Mapping(Options& o, const YAML::Node& n, std::string_view section) {
    // The iterator yields each key and value pair as a temporary; the loop
    // variable keeps it alive for the body.
    for (const auto& kv : n) {
      if (!kv.first.IsScalar()) continue;
      const std::string key = kv.first.Scalar();
      const YAML::Node& v = kv.second;
      if (section.empty()) {
        if (const Section* group = FindSection(key)) {
          SectionSettings(o, v, *group);
          continue;
        }
      }
      for (const Setting& s : Settings()) {
        if (s.section == section && s.key == key) Decode(s, o, v);
      }
    }
  }

  // A mapping of settings below the top level; null empties all of them.
  void SectionSettings(Options& o, const YAML::Node& n, const Section& group) {
    if (n.IsNull()) {
      for (const Setting& s : Settings()) {
        if (s.section == group.key) Clear(s, o);
      }
      return;
    }
    if (!n.IsMap()) return Misfit(n, group.expected);
    Mapping(o, n, group.key);
  }

  // Sets the field of `s` to its zero value, as a null value does: the empty
  // text, 0, false, panic, the unset time, no cost table.
  static void Clear(const Setting& s, Options& o) {
    std::visit([](auto* field) { *field = {}; }, s.field(o));
  }

  void Decode(const Setting& s, Options& o, const YAML::Node& v) {
    switch (s.kind) {
      case SettingKind::kText:
        return Text(v, FieldOf<std::string>(s, o));
      case SettingKind::kLevel:
        return Level(v, FieldOf<log::Level>(s, o));
      case SettingKind::kBool:
        return Bool(v, FieldOf<bool>(s, o));
      case SettingKind::kDuration:
        return Duration(v, FieldOf<std::chrono::nanoseconds>(s, o));
      case SettingKind::kCount:
        return WholeNumber(v, FieldOf<uint64_t>(s, o), "a whole number of 0 or more");
      case SettingKind::kTokens:
        return WholeNumber(v, FieldOf<uint64_t>(s, o),
                           std::string(s.key) + " tokens as a whole number of 0 or more");
      case SettingKind::kTime:
        return TimeSetting(v, FieldOf<Time>(s, o),
                           std::string(s.section) + " " + std::string(s.key));
      case SettingKind::kCostTable:
        return CostTableSetting(v, FieldOf<std::optional<records::CostTable>>(s, o));
      case SettingKind::kOrigins:
        return OriginsSetting(v, FieldOf<std::vector<std::string>>(s, o), s.key);
    }
  }

  // Records "line N: expected <type>, got <kind> `<value>`"; long values are
  // cut to seven bytes and "...".
  void Misfit(const YAML::Node& n, std::string_view type) {
    std::string tag = ShortTag(n);
    std::string shown;
    if (tag != "!!seq" && tag != "!!map") {
      std::string v = n.IsScalar() ? n.Scalar() : std::string();
      if (v.size() > 10) v = v.substr(0, 7) + "...";
      shown = " `" + v + "`";
    }
    errors_.push_back("line " + std::to_string(n.Mark().line + 1) + ": expected " +
                      std::string(type) + ", got " + KindWord(tag) + shown);
  }

  // Records "line N: <msg>".
  void Fault(const YAML::Node& n, std::string_view msg) {
    errors_.push_back("line " + std::to_string(n.Mark().line + 1) + ": " + std::string(msg));
  }

  // What a node of the given short tag is, in words.
  static std::string KindWord(const std::string& tag) {
    static const std::pair<std::string_view, std::string_view> kWords[] = {
        {"!!str", "text"},       {"!!int", "an integer"}, {"!!float", "a number"},
        {"!!bool", "a boolean"}, {"!!seq", "a list"},     {"!!map", "a mapping"},
        {"!!null", "null"},
    };
    for (const auto& [t, w] : kWords) {
      if (tag == t) return std::string(w);
    }
    return "a value tagged " + tag;
  }

  void Text(const YAML::Node& n, std::string& out) {
    if (n.IsNull()) {
      out.clear();
    } else if (n.IsScalar()) {
      out = n.Scalar();
    } else {
      Misfit(n, "text");
    }
  }

  void Level(const YAML::Node& n, log::Level& out) {
    if (n.IsNull()) {
      out = log::Level::kPanic;
    } else if (n.IsScalar()) {
      out = log::LevelFromString(n.Scalar());
    } else {
      Misfit(n, "text");
    }
  }

  void Bool(const YAML::Node& n, bool& out) {
    if (n.IsNull()) {
      out = false;
      return;
    }
    if (n.IsScalar()) {
      if (auto b = YamlBool(n.Scalar())) {
        out = *b;
        return;
      }
    }
    Misfit(n, "a boolean");
  }

  void Duration(const YAML::Node& n, std::chrono::nanoseconds& out) {
    constexpr std::string_view kType = "a duration";
    if (n.IsNull()) {
      out = std::chrono::nanoseconds(0);
      return;
    }
    if (!n.IsScalar()) return Misfit(n, kType);
    std::string tag = ShortTag(n);
    const std::string& v = n.Scalar();
    if (tag == "!!int") {
      if (auto i = YamlInt(v)) {
        out = std::chrono::nanoseconds(*i);
        return;
      }
    } else if (tag == "!!float") {
      // A count of nanoseconds with a fraction is cut to whole ones.
      if (auto f = YamlFloat(v); f && std::isfinite(*f) && *f >= -0x1p63 && *f < 0x1p63) {
        out = std::chrono::nanoseconds(static_cast<int64_t>(*f));
        return;
      }
    } else if (tag == "!!str") {
      if (auto d = ParseDuration(v); d.ok()) {
        out = *d;
        return;
      }
    }
    Misfit(n, kType);
  }

  // An RFC 3339 time; YAML's own timestamps are taken as their text.
  void TimeSetting(const YAML::Node& n, Time& out, std::string_view setting) {
    if (n.IsNull()) {
      out = Time();
      return;
    }
    if (n.IsScalar()) {
      if (auto t = ParseSettingTime(n.Scalar()); t.ok()) {
        out = *t;
        return;
      }
    }
    Misfit(n, std::string("an RFC 3339 time for ") + std::string(setting));
  }

  // A whole number of 0 or more; null gives 0. `what` names the expected
  // value in the misfit message.
  void WholeNumber(const YAML::Node& n, uint64_t& out, std::string_view what) {
    if (n.IsNull()) {
      out = 0;
      return;
    }
    // -1 stands for "not an integer" and fails like a negative number.
    const int64_t i =
        n.IsScalar() && ShortTag(n) == "!!int" ? YamlInt(n.Scalar()).value_or(-1) : int64_t{-1};
    if (i >= 0) {
      out = static_cast<uint64_t>(i);
      return;
    }
    Misfit(n, what);
  }

  // A list of {features, cost} mappings; null means the default table.
  void CostTableSetting(const YAML::Node& n, std::optional<records::CostTable>& out) {
    if (n.IsNull()) {
      out.reset();
      return;
    }
    if (!n.IsSequence()) return Misfit(n, "a list of costs entries");
    if (n.size() == 0) return Fault(n, "costs: the cost table is empty");
    records::CostTable table;
    bool fits = true;
    for (const auto& entry : n) {
      std::optional<int64_t> features, cost;
      bool entry_fits = true;
      if (entry.IsMap()) {
        for (const auto& kv : entry) {
          if (!kv.first.IsScalar()) continue;
          const std::string key = kv.first.Scalar();
          std::optional<int64_t>* field = key == "features" ? &features
                                          : key == "cost"   ? &cost
                                                            : nullptr;
          if (field == nullptr) continue;
          const YAML::Node& v = kv.second;
          if (v.IsScalar() && ShortTag(v) == "!!int") *field = YamlInt(v.Scalar());
          if (!*field) {
            Misfit(v, "an integer for costs " + key);
            entry_fits = false;
          }
        }
      }
      if (entry_fits && (!features || !cost)) {
        Fault(entry, "costs: each entry needs features and cost");
        entry_fits = false;
      }
      if (entry_fits) {
        if (Status st = CheckCostEntry(*features, *cost); !st.ok()) {
          Fault(entry, "costs: " + st.error().message());
          entry_fits = false;
        }
      }
      if (!entry_fits) {
        fits = false;
        continue;
      }
      table.Features.emplace_back(*features);
      table.Costs.push_back(*cost);
    }
    if (fits) out = std::move(table);
  }

  // Origins as one text separated by commas, or as a list of texts; null
  // means none.
  void OriginsSetting(const YAML::Node& n, std::vector<std::string>& out, std::string_view key) {
    if (n.IsNull()) {
      out.clear();
      return;
    }
    if (n.IsScalar()) {
      auto list = ParseOrigins(n.Scalar());
      if (!list.ok()) return Fault(n, std::string(key) + ": " + list.error().message());
      out = std::move(*list);
      return;
    }
    if (!n.IsSequence()) return Misfit(n, "a list of origins");
    std::vector<std::string> list;
    bool fits = true;
    for (const auto& entry : n) {
      if (!entry.IsScalar()) {
        Misfit(entry, "an origin");
        fits = false;
      } else if (Status st = CheckOrigin(entry.Scalar()); !st.ok()) {
        Fault(entry, std::string(key) + ": " + st.error().message());
        fits = false;
      } else {
        list.push_back(entry.Scalar());
      }
    }
    if (fits) out = std::move(list);
  }

  std::vector<std::string> errors_;
};

// Notes whether the parser got to the end of a document.
class DocumentEndProbe : public YAML::EventHandler {
 public:
  bool ended() const { return ended_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override { ended_ = true; }
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

 private:
  bool ended_ = false;
};

Error SyntaxError(const YAML::Exception& e) {
  return Error("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg,
               ErrorKind::kInvalidInput);
}

// The first document of `text`; what follows it is not parsed, so a fault
// there does not count. "EOF" when the text holds no document.
Result<YAML::Node> FirstDocument(std::string_view text) {
  std::string first(text);
  DocumentEndProbe probe;
  try {
    std::istringstream in(first);
    YAML::Parser parser(in);
    if (!parser.HandleNextDocument(probe)) return Error("EOF", ErrorKind::kEndOfInput);
  } catch (const YAML::Exception& e) {
    // The parser looks one token past a document's end ("..."); a fault
    // found there belongs to what follows the first document.
    if (!probe.ended() || e.mark.pos < 0) return SyntaxError(e);
    first.resize(static_cast<size_t>(e.mark.pos));
  }
  try {
    return YAML::Load(first);  // reads the first document only
  } catch (const YAML::Exception& e) {
    return SyntaxError(e);
  }
}

}  // namespace

Status DecodeConfigYAML(Options& o, std::string_view text) {
  auto doc = FirstDocument(text);
  if (!doc.ok()) return doc.error();
  Decoder d;
  d.Document(o, *doc);
  return d.Result();
}

Status cfgFromFile(Options& o, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + ErrnoText(errno));
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error("read " + path + ": " + ErrnoText(err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return DecodeConfigYAML(o, content);
}

}  // namespace nalu::config
