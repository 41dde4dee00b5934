// Process-wide structured logging.
//
// One line per entry on standard error, key=value pairs: time, level, msg,
// then the entry's fields sorted by key (caller, periodic, step, token).
// The process level is one atomic value; entries above it cost one
// comparison (no caller lookup, no formatting). `Logger` handles are
// immutable values and may be shared and copied between threads; writing
// is serialised so lines never interleave.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/format.h"

namespace nalu::log {

enum class Level : uint32_t {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// Looks a level name up ("panic" ... "trace", exactly as written); any other
// text gives trace. Never fails.
Level LevelFromString(std::string_view name);
// The name of a level; a number outside 0..6 is a programming error that
// ends the process with "unknown level: <n>".
std::string LevelString(Level level);
// The seven names in level order.
const std::vector<std::pair<std::string, Level>>& StringToLevel();

void SetLevel(Level level);
Level GetLevel();
inline bool Enabled(Level level) {
  extern std::atomic<uint32_t> g_level;
  return static_cast<uint32_t>(level) <= g_level.load(std::memory_order_relaxed);
}

// Replaces where finished lines go (standard error by default); for tests.
// Pass nullptr to restore standard error.
void SetSinkForTest(std::function<void(std::string_view line)> sink);

// A format text together with the source location of the log call.
struct FormatLoc {
  template <class S>
  requires std::convertible_to<const S&, std::string_view> FormatLoc(
      const S& s, std::source_location loc = std::source_location::current())  // NOLINT
      : fmt(s), where(loc) {}
  std::string_view fmt;
  std::source_location where;
};

class Logger {
 public:
  Logger() = default;

  // A logger with the standard fields periodic, step and token.
  static Logger WithFields(bool periodic, std::string step, std::string token);

  template <class... A>
  void Tracef(FormatLoc f, const A&... a) const {
    if (Enabled(Level::kTrace)) Write(Level::kTrace, f.where, Format(f.fmt, a...));
  }
  template <class... A>
  void Debugf(FormatLoc f, const A&... a) const {
    if (Enabled(Level::kDebug)) Write(Level::kDebug, f.where, Format(f.fmt, a...));
  }
  template <class... A>
  void Infof(FormatLoc f, const A&... a) const {
    if (Enabled(Level::kInfo)) Write(Level::kInfo, f.where, Format(f.fmt, a...));
  }
  template <class... A>
  void Warnf(FormatLoc f, const A&... a) const {
    if (Enabled(Level::kWarning)) Write(Level::kWarning, f.where, Format(f.fmt, a...));
  }
  template <class... A>
  void Errorf(FormatLoc f, const A&... a) const {
    if (Enabled(Level::kError)) Write(Level::kError, f.where, Format(f.fmt, a...));
  }
  // The message is the text of the value.
  template <class V>
  void Error(const V& v, std::source_location loc = std::source_location::current()) const {
    if (Enabled(Level::kError)) Write(Level::kError, loc, format_internal::ToText(v));
  }
  // Writes at fatal level when admitted, then ends the process with status 1
  // whatever the level.
  template <class... A>
  [[noreturn]] void Fatalf(FormatLoc f, const A&... a) const {
    if (Enabled(Level::kFatal)) Write(Level::kFatal, f.where, Format(f.fmt, a...));
    ExitFatal();
  }

  // Writes one entry without the level test (callers test first).
  void Write(Level level, const std::source_location& where, std::string_view msg) const;

  // Formats a line without writing it; `now` in seconds since the epoch.
  std::string FormatLine(Level level, int64_t now, const std::source_location* where,
                         std::string_view msg) const;

 private:
  [[noreturn]] static void ExitFatal();

  std::vector<std::pair<std::string, std::string>> fields_;  // sorted by key
};

// "file.cc:42" for a source location (base name after the last slash).
std::string CallerText(const std::source_location& where);

// Writes `value` as a key=value value: bare when it consists only of ASCII
// letters, digits and -._/@^+, quoted with backslash escapes otherwise,
// nothing when empty.
std::string LogValue(std::string_view value);

}  // namespace nalu::log
