#include "config/setting_values.h"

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
  const bool neg = util::TakeSign(s);
  int base = 10;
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

Status CheckCostEntry(int64_t features, int64_t cost) {
  if (features == 0) return Invalid("a feature value of 0 matches no feature");
  if (cost < 0) return Invalid(Format("cost %v is below 0", cost));
  return {};
}

Result<records::CostTable> ParseCostTable(std::string_view text) {
  records::CostTable table;
  if (util::Trim(text).empty()) return Invalid("the cost table is empty");
  while (true) {
    size_t comma = text.find(',');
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
    table.Features.emplace_back(*features);
    table.Costs.push_back(*cost);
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

}  // namespace nalu::config
