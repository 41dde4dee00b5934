// Comparing two Options setting by setting, over the settings table (the
// record has no equality of its own: nothing in the product compares them).
// For tests and fuzz targets.
#pragma once

#include <type_traits>
#include <variant>

#include "config/options.h"
#include "config/settings.h"

namespace nalu::config::testing {

inline bool SameOptions(Options a, Options b) {
  for (const Setting& s : Settings()) {
    const bool same = std::visit(
        [](auto* x, auto* y) {
          if constexpr (std::is_same_v<decltype(x), decltype(y)>) {
            return *x == *y;
          } else {
            return false;
          }
        },
        s.field(a), s.field(b));
    if (!same) return false;
  }
  return true;
}

}  // namespace nalu::config::testing
