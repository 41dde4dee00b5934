#include "config/flags.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <utility>

#include "util/duration.h"
#include "util/format.h"

namespace nalu::config {

namespace {

const Error kParseError("parse error", ErrorKind::kInvalidInput);

class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  std::string String() const override { return *p_; }
  Status Set(std::string_view text) override {
    *p_ = std::string(text);
    return {};
  }
  std::string TypeName() const override { return "string"; }
  std::string ZeroText() const override { return ""; }
  bool QuoteDefault() const override { return true; }

 private:
  std::string* p_;
};

class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  std::string String() const override { return *p_ ? "true" : "false"; }
  Status Set(std::string_view text) override {
    auto b = ParseBoolWord(text);
    if (!b) return kParseError;
    *p_ = *b;
    return {};
  }
  bool IsBoolFlag() const override { return true; }
  std::string TypeName() const override { return ""; }
  std::string ZeroText() const override { return "false"; }

 private:
  bool* p_;
};

class DurationValue : public FlagValue {
 public:
  explicit DurationValue(std::chrono::nanoseconds* p) : p_(p) {}
  std::string String() const override { return FormatDuration(*p_); }
  Status Set(std::string_view text) override {
    auto d = ParseDuration(text);
    if (!d.ok()) return kParseError;
    *p_ = *d;
    return {};
  }
  std::string TypeName() const override { return "duration"; }
  std::string ZeroText() const override { return "0s"; }

 private:
  std::chrono::nanoseconds* p_;
};

class LevelValue : public FlagValue {
 public:
  explicit LevelValue(log::Level* p) : p_(p) {}
  std::string String() const override { return log::LevelString(*p_); }
  Status Set(std::string_view text) override {
    *p_ = log::LevelFromString(text);
    return {};
  }
  std::string TypeName() const override { return "value"; }
  std::string ZeroText() const override { return log::LevelString(log::Level::kPanic); }

 private:
  log::Level* p_;
};

std::string ReplaceNewlines(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '\n') out += "    \t";
  }
  return out;
}

}  // namespace

std::optional<bool> ParseBoolWord(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return std::nullopt;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::StringVar(std::string* p, std::string_view name, std::string def,
                        std::string_view usage) {
  *p = std::move(def);
  Var(std::make_unique<StringValue>(p), name, usage);
}

void FlagSet::BoolVar(bool* p, std::string_view name, bool def, std::string_view usage) {
  *p = def;
  Var(std::make_unique<BoolValue>(p), name, usage);
}

void FlagSet::DurationVar(std::chrono::nanoseconds* p, std::string_view name,
                          std::chrono::nanoseconds def, std::string_view usage) {
  *p = def;
  Var(std::make_unique<DurationValue>(p), name, usage);
}

void FlagSet::LevelVar(log::Level* p, std::string_view name, log::Level def,
                       std::string_view usage) {
  *p = def;
  Var(std::make_unique<LevelValue>(p), name, usage);
}

void FlagSet::Var(std::unique_ptr<FlagValue> value, std::string_view name, std::string_view usage) {
  if (flags_.contains(name)) {
    std::fprintf(stderr, "%s flag redefined: %.*s\n", name_.c_str(), static_cast<int>(name.size()),
                 name.data());
    std::abort();
  }
  Flag f{std::string(name), std::string(usage), value->String(), std::move(value)};
  flags_.emplace(f.name, std::move(f));
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  ParseResult r;
  auto fail = [&](std::string msg) {
    r.outcome = Outcome::kError;
    r.output = msg + "\n" + Usage();
    r.error = std::move(msg);
    return r;
  };

  size_t i = 0;
  while (i < args.size()) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(s));
    }
    ++i;

    bool has_value = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      has_value = true;
      name = name.substr(0, eq);
    }

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        r.outcome = Outcome::kHelp;
        r.output = Usage();
        return r;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    FlagValue& fv = *it->second.value;
    if (fv.IsBoolFlag()) {
      if (!has_value) value = "true";
      if (Status st = fv.Set(value); !st.ok()) {
        return fail(Format("invalid boolean value %q for -%s: %v", value, name, st.error()));
      }
      continue;
    }
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + std::string(name));
    if (Status st = fv.Set(value); !st.ok()) {
      return fail(Format("invalid value %q for flag -%s: %v", value, name, st.error()));
    }
  }
  r.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::vector<std::string> FlagSet::ParseOrExit(const std::vector<std::string>& args) {
  ParseResult r = Parse(args);
  if (r.outcome == Outcome::kOk) return std::move(r.args);
  std::cerr << r.output << std::flush;
  std::exit(r.outcome == Outcome::kHelp ? 0 : 2);
}

std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    std::string type = f.value->TypeName();
    if (!type.empty()) line += " " + type;
    // A one-letter flag without a type word keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += ReplaceNewlines(f.usage);
    if (f.def_value != f.value->ZeroText()) {
      line += " (default ";
      line += f.value->QuoteDefault() ? QuoteText(f.def_value) : f.def_value;
      line += ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace nalu::config
