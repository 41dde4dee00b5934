// Printf-style formatting with the verbs of this service's messages.
//
// %v, %s, %w and %d insert the plain text of the argument: a text unchanged,
// an integer in decimal, a bool as true/false, an Error by its message, a
// list of texts as "[a b c]", a duration in its h/m/s notation. %q inserts a
// double-quoted, backslash-escaped text; %% is a percent sign. A verb
// without an argument gives "%!v(MISSING)". Thread-safe (no shared state).
#pragma once

#include <charconv>
#include <chrono>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/result.h"

namespace nalu {

std::string FormatDuration(std::chrono::nanoseconds d);
std::string QuoteText(std::string_view s);

namespace format_internal {

inline std::string ToText(std::string_view s) { return std::string(s); }
inline std::string ToText(const std::string& s) { return s; }
inline std::string ToText(const char* s) { return s ? std::string(s) : std::string("<nil>"); }
inline std::string ToText(bool b) { return b ? "true" : "false"; }
inline std::string ToText(const Error& e) { return e.message(); }
template <class Rep, class Period>
std::string ToText(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}
template <class T>
requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>) std::string
    ToText(T v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
inline std::string ToText(char c) { return std::string(1, c); }
inline std::string ToText(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
template <class T>
std::string ToText(const std::vector<T>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += ToText(list[i]);
  }
  out += ']';
  return out;
}
// Types with a String() member (records, IDs, versions).
template <class T>
requires requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
}
std::string ToText(const T& t) { return t.String(); }

std::string Apply(std::string_view fmt, const std::vector<std::string>& args);

}  // namespace format_internal

template <class... Args>
std::string Format(std::string_view fmt, const Args&... args) {
  std::vector<std::string> texts;
  texts.reserve(sizeof...(Args));
  (texts.push_back(format_internal::ToText(args)), ...);
  return format_internal::Apply(fmt, texts);
}

// Builds an Error from a format; the kind is that of the first Error among
// the arguments (so a wrapped cancellation stays recognisable).
template <class... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  ErrorKind kind = ErrorKind::kOther;
  bool found = false;
  auto pick = [&](const auto& a) {
    if constexpr (std::is_same_v<std::decay_t<decltype(a)>, Error>) {
      if (!found) {
        kind = a.kind();
        found = true;
      }
    }
  };
  (pick(args), ...);
  return Error(Format(fmt, args...), kind);
}

}  // namespace nalu
