// The one reader of PostgreSQL connection strings in this layer, for the
// two things libpq cannot do for us: taking out a setting of our own
// (pool_max_conns, which libpq would refuse) and finding every password
// so that no message shows it.
//
// Both forms are read as libpq writes them: the URI form
// ("postgres[ql]://user:password@host1:port1,host2/db?key=value&..."; the
// host list may name several hosts, which general URL parsers refuse) and
// the key=value form ("host=h password = 'it\'s' ..."). Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nalu::pg {

// One setting in a connection string, located in its text.
struct ConnParam {
  std::string key;
  // The value as written: percent-encoded in a URI, without the quotes of
  // a quoted key=value value (escapes kept).
  size_t value_begin = 0;
  size_t value_end = 0;
  // What removing the setting removes (with one separator); empty for the
  // password of a URI's user info, which is not a parameter.
  size_t erase_begin = 0;
  size_t erase_end = 0;
};

// Whether `s` is of the URI form.
bool IsConnURI(std::string_view s);

// Every setting of `s`, in order. A URI's user-info password comes first,
// with the key "password"; a malformed tail is left unread (libpq reports
// it when it parses the string).
std::vector<ConnParam> ConnParams(std::string_view s);

// The value of `p` in `s` as libpq reads it: percent-decoded in a URI,
// unescaped in a quoted key=value value.
std::string ConnParamValue(std::string_view s, const ConnParam& p);

// Removes the first setting `key` from `s` and returns its value (as
// ConnParamValue reads it); "" when there is none.
std::string TakeConnParam(std::string& s, std::string_view key);

// Removes every setting `key` from `s`, empty values included, and returns
// how many there were.
size_t DropConnParams(std::string& s, std::string_view key);

}  // namespace nalu::pg
