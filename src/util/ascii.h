// ASCII text helpers for protocol texts (header names, tokens, settings):
// case is folded for A-Z only, whatever the locale, and blanks are spaces
// and tabs. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace nalu::util {

// `s` with A-Z made lower case.
std::string Lower(std::string_view s);

// Whether `a` and `b` are equal ignoring the case of A-Z.
bool EqualFold(std::string_view a, std::string_view b);

// `s` without leading and trailing characters of `blanks`.
std::string_view Trim(std::string_view s, std::string_view blanks = " \t");

}  // namespace nalu::util
