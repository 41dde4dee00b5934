// The access-token file: the tokens that may call the service, each with a
// name and the rights it grants, stored as the SHA-256 of the token.
//
// One token per line, three fields separated by blanks:
//
//   <name> sha256:<64 hexadecimal digits> <right>[,<right>...]
//
// The name ([A-Za-z0-9._-], unique in the file) is what logs show; the
// hash is that of the whole token text; the rights are "record" and
// "read". Blank lines and lines whose first non-blank character is '#' are
// skipped. Tokens are random (MakeAccessToken draws 256 bits), so a plain
// SHA-256 is enough to keep the file from revealing them.
//
// An AccessTokens is immutable once parsed and may be read from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace nalu::http {

// One right a token may grant; a set of rights is a bit mask of them.
enum class Right : unsigned {
  kRecord = 1,  // POST /usage/features
  kRead = 2,    // summaries, listings, the export, the grant report, the page
};
using Rights = unsigned;

inline constexpr Rights RightBit(Right r) { return static_cast<Rights>(r); }

// "record" or "read".
std::string_view RightName(Right r);

// Reads a comma-separated list of right names ("record,read"). Errors:
// "no rights given", "unknown right \"write\" (known: record, read)".
Result<Rights> ParseRights(std::string_view text);

// The names of the rights in `rights`, comma-separated, record first.
std::string RightsText(Rights rights);

// What a token that was found grants.
struct AccessToken {
  std::string name;
  Rights rights = 0;
};

class AccessTokens {
 public:
  // Parses the text of a token file; errors name `source` and the line:
  // "tokens.txt:3: unknown right \"write\" (known: record, read)". A file
  // without any token is an error too.
  static Result<AccessTokens> Parse(std::string_view text, std::string_view source);
  // Reads and parses the file at `path`; an unreadable file gives
  // "open <path>: <reason>".
  static Result<AccessTokens> Load(const std::string& path);

  // The entry of `presented` (the token as a client sent it), or nullptr.
  // The token is hashed and compared with every entry in constant time,
  // whether or not an earlier one matched. Thread-safe.
  const AccessToken* Find(std::string_view presented) const;

  // The entries' names, in file order (never the hashes).
  std::vector<std::string> Names() const;
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    AccessToken token;
    std::array<unsigned char, 32> hash;
  };
  std::vector<Entry> entries_;
};

// A new random token and the line of the token file that admits it.
struct NewAccessToken {
  std::string token;  // "nalu_" and 64 hexadecimal digits
  std::string line;   // "<name> sha256:<hex> <rights>"
};

// Draws a token of 256 random bits for `name` with the rights in
// `rights_text` ("record,read"). Errors: an invalid name, the errors of
// ParseRights, or a failing random source.
Result<NewAccessToken> MakeAccessToken(std::string_view name, std::string_view rights_text);

}  // namespace nalu::http
