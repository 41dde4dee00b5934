/*
 * Keeps fields in one list in the order they were added and finds them by a linear, case-blind
 * scan. Repeated names stay separate entries.
 */
#include "http/headers.h"

#include <algorithm>

#include "util/ascii.h"

namespace nalu::http {

// The view points into the stored text, so a later change to the list can invalidate it. Has tells
// an empty value from a missing one.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (util::EqualFold(f.first, name)) return f.second;
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (util::EqualFold(f.first, name)) return true;
  return false;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (util::EqualFold(f.first, name)) out.push_back(f.second);
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Runs before the append, so neither argument may view text held in this list.
  Del(name);
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return util::EqualFold(f.first, name); }),
                fields_.end());
}

}  // namespace nalu::http
