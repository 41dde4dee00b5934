/*
 * Splits off the query before decoding, so an escaped %3F stays part of the path and never starts
 * the query.
 */
#include "http/request_target.h"

#include "http/request.h"

namespace nalu::http {

bool SplitTarget(std::string_view target, std::string& path, std::string& query) {
  if (target == "*") {
    path = "*";
    query.clear();
    return true;
  }
  std::string_view rest = target;
  if (!target.starts_with('/')) {
    size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    rest = target.substr(scheme_end + 3);
    size_t slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  size_t q = rest.find('?');
  if (q == std::string_view::npos) {
    query.clear();
  } else {
    query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  return PercentDecode(rest, path, false);
}

}  // namespace nalu::http
