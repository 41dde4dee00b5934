// Protocol versions: `Version` (major.minor), the lists `Versions`, the two
// built-in lists and the support rule used by the /version handshake.
// Plain values; the built-in lists are immutable and thread-safe.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace nalu::usage {

struct Version {
  int64_t Major = 0;
  int64_t Minor = 0;

  // Ordered by Major, then Minor.
  friend auto operator<=>(const Version&, const Version&) = default;

  // "<major>.<minor>".
  std::string String() const;
  // {"major":<n>,"minor":<n>} without white space or line feed.
  std::string MarshalJSON() const;
};

// A list of versions; never empty where it is used.
using Versions = std::vector<Version>;

// Caller versions the service supports: 3.5, 3.6, 3.7.
const Versions& SupportedCallers();
// Versions the service itself speaks (the highest is announced): 23.1.
const Versions& SupportedServers();

// True when `v` equals an element of `list`, else IsNewer(list, v).
bool IsSupported(const Versions& list, const Version& v);
// True when `v` is strictly greater than the greatest element of `list`.
// An empty list is a programming error and aborts the process.
bool IsNewer(const Versions& list, const Version& v);
// The greatest element (the first of equal greatest ones); aborts on an
// empty list.
const Version& Greatest(const Versions& list);

// Decodes the first JSON value of `body` leniently: keys in any letter
// case, other keys ignored, absent keys and null leaving 0, a top-level null
// giving 0.0. A number with fraction or exponent, a quoted number or any
// other kind of value is an error; so is an empty body ("EOF").
Result<Version> DecodeVersion(std::string_view body);

}  // namespace nalu::usage
