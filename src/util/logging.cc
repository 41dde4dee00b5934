/*
 * Formats log entries as key=value lines and writes them to standard error or to a test's sink.
 * The level is a separate atomic that callers test before Write, which itself does not filter.
 * Write builds the complete line first and takes the output lock only to deliver it. Values pass
 * through LogValue, so anything beyond a small bare character set is quoted.
 */
#include "util/logging.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "util/mutex.h"
#include "util/time.h"

namespace nalu::log {

// Holds the most verbose level admitted; larger numbers are more verbose. It needs external
// linkage because the inline Enabled in the header refers to it.
std::atomic<uint32_t> g_level{static_cast<uint32_t>(Level::kInfo)};

namespace {

// Where entries go: standard error, or a test's sink. Writes are serialised
// so lines from concurrent tasks never interleave.
struct Output {
  Mutex mu;
  std::function<void(std::string_view)> sink GUARDED_BY(mu);
};

// The function-local static is constructed on first use, so logging also works during the
// initialisation of other static objects.
Output& TheOutput() {
  static Output out;
  return out;
}

// Repeats until everything is written, because write may accept only part of the text. An
// interrupted call is retried; after another error the rest of the line is dropped, without
// telling the caller.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

bool IsBare(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

std::string TimeText(int64_t now) { return Time::FromUnix(now).Local().FormatRFC3339(); }

}  // namespace

const std::vector<std::pair<std::string, Level>>& StringToLevel() {
  // The order matters: LevelString uses the level's number as an index, so each row must stand at
  // the position of its enum value.
  static const std::vector<std::pair<std::string, Level>> table = {
      {"panic", Level::kPanic},     {"fatal", Level::kFatal}, {"error", Level::kError},
      {"warning", Level::kWarning}, {"info", Level::kInfo},   {"debug", Level::kDebug},
      {"trace", Level::kTrace},
  };
  return table;
}

Level LevelFromString(std::string_view name) {
  for (const auto& [n, l] : StringToLevel()) {
    if (n == name) return l;
  }
  return Level::kTrace;
}

std::string LevelString(Level level) {
  auto n = static_cast<uint32_t>(level);
  if (n > 6) {
    std::string msg = "unknown level: " + std::to_string(n) + "\n";
    // Goes straight to descriptor 2, bypassing the sink and the output lock, since the process is
    // about to abort.
    WriteAll(2, msg);
    std::abort();
  }
  return StringToLevel()[n].first;
}

void SetLevel(Level level) { g_level.store(static_cast<uint32_t>(level)); }
Level GetLevel() { return static_cast<Level>(g_level.load()); }

void SetSinkForTest(std::function<void(std::string_view)> sink) {
  Output& out = TheOutput();
  // The same lock is held while a line is delivered, so the sink is not replaced in the middle of
  // a call to it.
  MutexLock lock(out.mu);
  out.sink = std::move(sink);
}

std::string LogValue(std::string_view value) {
  // all_of is true for an empty range, which is why an empty value comes back empty instead of as
  // a pair of quotes.
  if (std::all_of(value.begin(), value.end(), [](char c) { return IsBare(c); })) {
    return std::string(value);
  }
  // Quoting turns a line feed into \n, so a value cannot break an entry into two lines.
  return QuoteText(value);
}

std::string CallerText(const std::source_location& where) {
  std::string_view file = where.file_name();
  auto slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return std::string(file) + ":" + std::to_string(where.line());
}

Logger Logger::WithFields(bool periodic, std::string step, std::string token) {
  Logger l;
  // Sorted by key.
  l.fields_ = {{"periodic", periodic ? "true" : "false"},
               {"step", std::move(step)},
               {"token", std::move(token)}};
  return l;
}

std::string Logger::FormatLine(Level level, int64_t now, const std::source_location* where,
                               std::string_view msg) const {
  std::string line = "time=" + LogValue(TimeText(now)) + " level=" + LevelString(level);
  if (!msg.empty()) line += " msg=" + LogValue(msg);
  // Works on a copy, since the logger is immutable and the caller field belongs to this entry
  // only.
  std::vector<std::pair<std::string, std::string>> fields = fields_;
  if (where != nullptr && where->line() != 0) {
    fields.emplace_back("caller", CallerText(*where));
  }
  std::sort(fields.begin(), fields.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [k, v] : fields) {
    line += ' ';
    line += k;
    line += '=';
    line += LogValue(v);
  }
  line += '\n';
  return line;
}

void Logger::Write(Level level, const std::source_location& where, std::string_view msg) const {
  // Formatting happens before the lock is taken, so concurrent entries may be written in a
  // different order from their times.
  std::string line = FormatLine(level, static_cast<int64_t>(std::time(nullptr)), &where, msg);
  Output& out = TheOutput();
  MutexLock lock(out.mu);
  if (out.sink) {
    out.sink(line);
  } else {
    WriteAll(2, line);
  }
}

// _Exit runs no static destructors or atexit handlers, which other threads might still depend on.
// The last line is not lost, as WriteAll uses no stdio buffer.
void Logger::ExitFatal() { std::_Exit(1); }

}  // namespace nalu::log
