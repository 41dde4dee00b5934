/*
 * Fills `Options` from environment variables by walking the settings table. For each row the
 * lookup yields a text or nothing, the row's kind picks the conversion, and the result goes into
 * the field that the row stands for. The lookup is passed in, so the same walk serves the process
 * environment and a fixed map. The first text that does not convert ends the walk, and fields of
 * earlier rows stay changed.
 */
#include "config/env_config.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "config/flags.h"
#include "config/setting_values.h"
#include "config/settings.h"
#include "util/duration.h"
#include "util/format.h"

namespace nalu::config {

namespace {

// Looks for the words anywhere in the name, in upper case only, so POSTGRES_RUNTIMEPASSWORD counts
// as well. A new secret setting whose variable contains neither word would have its value quoted
// in errors.
bool IsSecretVariable(std::string_view variable) {
  return variable.find("PASSWORD") != std::string_view::npos ||
         variable.find("CONNECTION_STRING") != std::string_view::npos;
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

EnvLookup EnvFromMap(std::map<std::string, std::string, std::less<>> vars) {
  // The closure owns the map, so the lookup may outlive the caller's variables.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

Error EnvConversionError(std::string_view variable, std::string_view field, std::string_view value,
                         std::string_view type, std::string_view reason) {
  if (IsSecretVariable(variable)) {
    // The reason may quote the value too, so it goes as well.
    return Errorf("environment variable %s (field %s): <redacted> is not a valid %s", variable,
                  field, type);
  }
  return Error(Format("environment variable %s (field %s): %q is not a valid %s: %s", variable,
                      field, value, type, reason),
               ErrorKind::kInvalidInput);
}

namespace {

// Stores `parsed` in `out`, or names the variable, field and value of a
// fault.
template <class T, class U>
Status Store(const Setting& s, std::string_view variable, const std::string& text,
             std::string_view type, Result<U> parsed, T& out) {
  // On a fault `out` is left as it was, so the field keeps its earlier value.
  if (!parsed.ok()) {
    return EnvConversionError(variable, s.field_name, text, type, parsed.error().message());
  }
  out = std::move(*parsed);
  return {};
}

Result<bool> EnvBool(std::string_view text) {
  if (auto b = ParseBoolWord(text)) return *b;
  return Error("expected 1, t, T, TRUE, true, True, 0, f, F, FALSE, false or False",
               ErrorKind::kInvalidInput);
}

Status Apply(const Setting& s, std::string_view variable, std::string text, Options& o) {
  switch (s.kind) {
    case SettingKind::kText:
      FieldOf<std::string>(s, o) = std::move(text);
      return {};
    case SettingKind::kLevel:
      // This kind has no error path: LevelFromString gives a level for unknown words too, as the
      // tests show with "verbose", which becomes trace.
      FieldOf<log::Level>(s, o) = log::LevelFromString(text);
      return {};
    case SettingKind::kBool:
      return Store(s, variable, text, "boolean", EnvBool(text), FieldOf<bool>(s, o));
    case SettingKind::kDuration:
      return Store(s, variable, text, "duration", ParseDuration(text),
                   FieldOf<std::chrono::nanoseconds>(s, o));
    case SettingKind::kCount:
      return Store(s, variable, text, "count", ParseCount(text), FieldOf<uint64_t>(s, o));
    case SettingKind::kTokens:
      return Store(s, variable, text, "number of tokens", ParseTokens(text),
                   FieldOf<uint64_t>(s, o));
    case SettingKind::kTime:
      return Store(s, variable, text, "time", ParseSettingTime(text), FieldOf<Time>(s, o));
    case SettingKind::kCostTable:
      return Store(s, variable, text, "cost table", ParseCostTable(text),
                   FieldOf<std::optional<records::CostTable>>(s, o));
    case SettingKind::kOrigins:
      return Store(s, variable, text, "list of origins", ParseOrigins(text),
                   FieldOf<std::vector<std::string>>(s, o));
  }
  return {};
}

}  // namespace

Status FromEnv(Options& o, const EnvLookup& env) {
  for (const Setting& s : Settings()) {
    std::string_view variable = s.variable;
    std::optional<std::string> text = env(variable);
    // Only an unset variable leads to the fallback; an empty one counts as set. `variable` is
    // switched along with the lookup so that an error names the variable that was really read.
    if (!text && !s.fallback_variable.empty()) {
      variable = s.fallback_variable;
      text = env(variable);
    }
    if (!text) continue;
    if (Status st = Apply(s, variable, std::move(*text), o); !st.ok()) return st;
  }
  return {};
}

}  // namespace nalu::config
