/*
 * Turns setting texts into values and back: times, counts, cost tables and browser origins. The
 * list parsers walk comma-separated text the same way: cut one entry, trim it, check it, append
 * it, and stop when no comma is left. The first fault ends the walk, so a caller gets a complete
 * list or an error, never part of a list. CheckCostEntry and CheckOrigin judge one entry apart
 * from the list syntax, and the two writers produce text in the form the parsers read.
 */
#include "config/setting_values.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "util/ascii.h"
#include "util/format.h"
#include "util/integer.h"

namespace nalu::config {

namespace {

// A signed 64-bit integer in decimal or with a 0x prefix in hexadecimal.
std::optional<int64_t> ParseInt64(std::string_view s) {
  // The sign is taken before the prefix test, which looks for 0x at the start of the text.
  const bool neg = util::TakeSign(s);
  int base = 10;
  // Needs a digit after the prefix, so a bare "0x" stays in base 10.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  auto value = util::SignedInteger(neg, s, base);
  if (!value.ok()) return std::nullopt;
  return *value;
}

Error Invalid(std::string msg) { return Error(std::move(msg), ErrorKind::kInvalidInput); }

// A whole decimal number of 0 or more; `expected` is the message otherwise.
Result<uint64_t> ParseWhole(std::string_view text, std::string_view expected) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end test refuses trailing text: "1.5" stops at the dot and "12 " at the space. A value
  // beyond 64 bits sets `ec`, and a leading minus or plus is not read for an unsigned number.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Invalid(std::string(expected));
  }
  return v;
}

}  // namespace

Result<Time> ParseSettingTime(std::string_view text) {
  auto t = Time::ParseRFC3339(text);
  if (!t.ok()) return Invalid("expected an RFC 3339 time such as 2024-01-01T00:00:00Z");
  return *t;
}

Result<uint64_t> ParseTokens(std::string_view text) {
  return ParseWhole(text, "expected a whole number of tokens, 0 or more");
}

Result<uint64_t> ParseCount(std::string_view text) {
  return ParseWhole(text, "expected a whole number, 0 or more");
}

// The messages leave out the entry, so that each caller can add its own context, as ParseCostTable
// does with the quoted entry.
Status CheckCostEntry(int64_t features, int64_t cost) {
  if (features == 0) return Invalid("a feature value of 0 matches no feature");
  if (cost < 0) return Invalid(Format("cost %v is below 0", cost));
  return {};
}

Result<records::CostTable> ParseCostTable(std::string_view text) {
  records::CostTable table;
  // Checked before the loop, which would otherwise report blank text as a malformed entry "".
  if (util::Trim(text).empty()) return Invalid("the cost table is empty");
  while (true) {
    size_t comma = text.find(',');
    // Without a comma, `comma` is npos and the substring is all that remains. In
    // "524288=10,1048576=15" the comma is at 9, so the first entry is "524288=10" and ten
    // characters are dropped below.
    std::string_view entry = util::Trim(text.substr(0, comma));
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      return Invalid(Format("entry %q: expected <feature bits>=<cost>", entry));
    }
    auto features = ParseInt64(util::Trim(entry.substr(0, eq)));
    if (!features) {
      return Invalid(Format("entry %q: feature bits %q are not an integer", entry,
                            util::Trim(entry.substr(0, eq))));
    }
    auto cost = ParseInt64(util::Trim(entry.substr(eq + 1)));
    if (!cost) {
      return Invalid(
          Format("entry %q: cost %q is not an integer", entry, util::Trim(entry.substr(eq + 1))));
    }
    if (Status st = CheckCostEntry(*features, *cost); !st.ok()) {
      return Invalid(Format("entry %q: %v", entry, st.error()));
    }
    // Both lists grow together, and only after the entry has passed every check, so their indexes
    // keep matching.
    table.Features.emplace_back(*features);
    table.Costs.push_back(*cost);
    // The end is decided by the missing comma and not by empty text, so "1=2," goes round once
    // more and is refused.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return table;
}

std::string CostTableText(const records::CostTable& table) {
  std::string out;
  for (size_t i = 0; i < table.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(table.Features[i].value) + "=" + std::to_string(table.Costs[i]);
  }
  return out;
}

namespace {

// Capitals are left out because CheckOrigin has already refused them.
bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

bool IsIPv6Char(char c) { return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == ':'; }

// Why `port` (the text after the host's colon) is no port a browser sends
// for a scheme whose default is `default_port`; "" when it is one.
std::string PortFault(std::string_view port, int default_port) {
  int value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The empty test must precede `port[0]`. A leading zero is refused even where the number is
  // fine, as in "08443".
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || port[0] == '0' ||
      value > 65535) {
    return Format("port %q is not a number from 1 to 65535", port);
  }
  if (value == default_port) {
    return Format("browsers leave out the default port %v; write the origin without it",
                  default_port);
  }
  return "";
}

}  // namespace

Status CheckOrigin(std::string_view origin) {
  auto fault = [&](std::string_view why) { return Invalid(Format("origin %q: %v", origin, why)); };
  // These two values get their own reasons here; further down they would only fail as lacking a
  // scheme.
  if (origin == "null") {
    return fault(
        "null is what sandboxed frames and local files send, which any page can make; it is "
        "never allowed");
  }
  if (origin == "*") return fault("list each origin; * is not allowed");
  int default_port = 0;
  std::string_view rest;
  if (origin.starts_with("https://")) {
    default_port = 443;
    rest = origin.substr(8);
  } else if (origin.starts_with("http://")) {
    default_port = 80;
    rest = origin.substr(7);
  } else {
    return fault("expected http:// or https:// and a host, such as https://billing.example.com");
  }
  if (rest.find_first_of("/?#") != std::string_view::npos) {
    return fault("an origin has no path, query or fragment, nor a trailing /");
  }
  if (rest.find('@') != std::string_view::npos) return fault("an origin has no user name");
  if (util::Lower(origin) != origin) {
    return fault("browsers send origins in lower case; write it so");
  }
  std::string_view host = rest;
  std::string_view port;
  bool has_port = false;
  // Brackets are handled first because an IPv6 address contains colons itself. "[::1]:8443" gives
  // the host "::1" and the port "8443".
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return fault("the host lacks its closing ]");
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fault("expected a : and a port after the host");
      port = after.substr(1);
      has_port = true;
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), IsIPv6Char)) {
      return fault("expected an IPv6 address between [ and ]");
    }
  } else {
    if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      has_port = true;
    }
    if (host.empty()) return fault("the host is missing");
    if (!std::all_of(host.begin(), host.end(), IsHostChar)) {
      return fault("a host holds only letters, digits, dots, hyphens and underscores");
    }
  }
  if (has_port) {
    if (std::string why = PortFault(port, default_port); !why.empty()) return fault(why);
  }
  return {};
}

Result<std::vector<std::string>> ParseOrigins(std::string_view text) {
  std::vector<std::string> origins;
  // Blank text is a valid empty list, unlike a blank cost table.
  if (util::Trim(text).empty()) return origins;
  while (true) {
    size_t comma = text.find(',');
    std::string_view entry = util::Trim(text.substr(0, comma));
    // Catches a doubled comma as well as one at the start or end.
    if (entry.empty()) return Invalid("an empty entry between commas");
    // Passed on unchanged, since CheckOrigin's message already quotes the origin.
    if (Status st = CheckOrigin(entry); !st.ok()) return st.error();
    origins.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return origins;
}

std::string OriginsText(const std::vector<std::string>& origins) {
  std::string out;
  for (const std::string& o : origins) {
    // Uses the text so far to tell the first entry, which works because ParseOrigins lets no empty
    // origin into a list.
    if (!out.empty()) out += ',';
    out += o;
  }
  return out;
}

}  // namespace nalu::config
