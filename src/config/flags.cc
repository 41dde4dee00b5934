/*
 * Turns command-line arguments into values of variables the caller owns. The typed registration
 * methods write the default into the variable, pair its pointer with the form for its type, and
 * hand the result to Var, which records the variable's current text as the default for the usage
 * summary. Parse then looks names up in the same ordered map and writes through the bindings,
 * while ParseOrExit wraps it for program start. Flags must be registered before parsing, since an
 * unregistered name ends the parse.
 */
#include "config/flags.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <utility>

#include "util/duration.h"
#include "util/format.h"

namespace nalu::config {

namespace {

// Shared by the boolean and duration forms, so their messages end in the same two words whatever
// was wrong with the text.
const Error kParseError("parse error", ErrorKind::kInvalidInput);

// Keeps each line feed and indents what follows, so later lines of a help text line up under the
// first: "two\nlines" becomes "two", then "    \tlines".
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

const FlagForm<std::string>& StringForm() {
  static const FlagForm<std::string> kForm{
      .type_name = "string",
      .zero_text = "",
      .parse = [](std::string_view text) -> Result<std::string> { return std::string(text); },
      .format = [](const std::string& v) { return v; },
      .quote_default = true,
  };
  return kForm;
}

const FlagForm<bool>& BoolForm() {
  // The empty type word leaves the name bare in the summary, and is_bool is what keeps Parse from
  // taking the next argument as the value.
  static const FlagForm<bool> kForm{
      .type_name = "",
      .zero_text = "false",
      .parse = [](std::string_view text) -> Result<bool> {
        if (auto b = ParseBoolWord(text)) return *b;
        return kParseError;
      },
      .format = [](const bool& v) -> std::string { return v ? "true" : "false"; },
      .is_bool = true,
  };
  return kForm;
}

const FlagForm<std::chrono::nanoseconds>& DurationForm() {
  static const FlagForm<std::chrono::nanoseconds> kForm{
      .type_name = "duration",
      .zero_text = "0s",
      .parse = [](std::string_view text) -> Result<std::chrono::nanoseconds> {
        auto d = ParseDuration(text);
        // The reason ParseDuration gives is dropped here, so "10" without a unit reports just
        // "parse error".
        if (!d.ok()) return kParseError;
        return *d;
      },
      .format = [](const std::chrono::nanoseconds& v) { return FormatDuration(v); },
  };
  return kForm;
}

const FlagForm<log::Level>& LevelForm() {
  static const FlagForm<log::Level> kForm{
      .type_name = "value",
      .zero_text = log::LevelString(log::Level::kPanic),
      .parse = [](std::string_view text) -> Result<log::Level> {
        return log::LevelFromString(text);
      },
      .format = [](const log::Level& v) { return log::LevelString(v); },
  };
  return kForm;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

// `def` is taken by value, so a caller may pass the bound variable itself as its own default.
void FlagSet::StringVar(std::string* p, std::string_view name, std::string def,
                        std::string_view usage) {
  *p = std::move(def);
  // Must follow the assignment: Var reads the variable through String() to record the default.
  Var(std::make_unique<BoundValue<std::string>>(p, StringForm()), name, usage);
}

void FlagSet::BoolVar(bool* p, std::string_view name, bool def, std::string_view usage) {
  *p = def;
  Var(std::make_unique<BoundValue<bool>>(p, BoolForm()), name, usage);
}

void FlagSet::DurationVar(std::chrono::nanoseconds* p, std::string_view name,
                          std::chrono::nanoseconds def, std::string_view usage) {
  *p = def;
  Var(std::make_unique<BoundValue<std::chrono::nanoseconds>>(p, DurationForm()), name, usage);
}

void FlagSet::LevelVar(log::Level* p, std::string_view name, log::Level def,
                       std::string_view usage) {
  *p = def;
  Var(std::make_unique<BoundValue<log::Level>>(p, LevelForm()), name, usage);
}

void FlagSet::Var(std::unique_ptr<FlagValue> value, std::string_view name, std::string_view usage) {
  if (flags_.contains(name)) {
    std::fprintf(stderr, "%s flag redefined: %.*s\n", name_.c_str(), static_cast<int>(name.size()),
                 name.data());
    std::abort();
  }
  // Braced initialisers run left to right, so String() is read before `value` is moved away.
  Flag f{std::string(name), std::string(usage), value->String(), std::move(value)};
  // The map's pair builds its key first, so the name is copied before `f` is moved from.
  flags_.emplace(f.name, std::move(f));
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  ParseResult r;
  // Builds `output` before moving `msg` away. Variables set by earlier flags keep their new
  // values.
  auto fail = [&](std::string msg) {
    r.outcome = Outcome::kError;
    r.output = msg + "\n" + Usage();
    r.error = std::move(msg);
    return r;
  };

  size_t i = 0;
  while (i < args.size()) {
    std::string_view s = args[i];
    // An empty argument, a plain word or a lone "-" stops the loop without being consumed, so it
    // becomes the first remaining argument.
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
    // With at most two dashes removed, "---address=x" leaves "-address=x" and "-=x" leaves "=x";
    // both are refused.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(s));
    }
    ++i;

    bool has_value = false;
    std::string value;
    // Splits at the first "=", so "-address=a=b" gives the name "address" and the value "a=b".
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      has_value = true;
      name = name.substr(0, eq);
    }

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached when the lookup has failed, which lets a defined "h" or "help" win. A value is
      // ignored, so "-help=1" is help too.
      if (name == "help" || name == "h") {
        r.outcome = Outcome::kHelp;
        r.output = Usage();
        return r;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    FlagValue& fv = *it->second.value;
    if (fv.IsBoolFlag()) {
      // Filled in when there was no "=" at all; "-migrate=" keeps its empty text and fails as a
      // boolean.
      if (!has_value) value = "true";
      if (Status st = fv.Set(value); !st.ok()) {
        return fail(Format("invalid boolean value %q for -%s: %v", value, name, st.error()));
      }
      continue;
    }
    if (!has_value && i < args.size()) {
      // The next argument is taken whatever it looks like, even "--" or another flag, which is how
      // "-1s" can be a value.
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
    // Compares the text recorded at registration, so the summary reads the same before and after a
    // parse.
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
