// Lenient JSON input shared by the request decoders.
//
// Request bodies are read the forgiving way: only the first JSON value of a
// body counts (whatever follows it is ignored, even garbage), object keys
// match record fields without regard to letter case, unknown keys are
// skipped. `FirstValue` finds and fully validates that first value with a
// small scanner of its own, so the decoders can then hand exactly that slice
// to simdjson (which insists on a whole, valid document). Errors say what
// was wrong and where: "EOF" for an empty body, "unexpected EOF" for a value
// cut short, "invalid character 'x' at offset 3 looking for beginning of
// value", "field \"features\": expected a 64-bit integer, got a string".
// All functions are pure; `Parse` uses one parser per thread.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace nalu::records::json {

// Nesting deeper than this is refused ("nesting deeper than 10000 levels
// at offset N").
inline constexpr size_t kMaxDepth = 10000;

// The first JSON value of `body`, without the white space around it. Errors:
// "EOF" (kEndOfInput) for a body of white space only, "unexpected EOF" for a
// value cut short, "invalid character ... at offset N ..." for a syntax error
// inside it.
Result<std::string_view> FirstValue(std::string_view body);

// The JSON value that starts at s[pos], which must begin a value that
// FirstValue accepted (as part of a larger one): its text, exactly.
std::string_view ValueAt(std::string_view s, size_t pos);

// A document ready for simdjson: the bytes of `value` (the result of
// FirstValue) with invalid UTF-8 bytes replaced by U+FFFD, plus padding.
simdjson::padded_string Pad(std::string_view value);

// Starts on-demand parsing of a padded document with this thread's parser.
// The document stays valid until the next call on the same thread. The
// parser's buffers grow with the largest document parsed.
simdjson::simdjson_result<simdjson::ondemand::document> Parse(const simdjson::padded_string& doc);

// Gives back the buffers of this thread's parser once they grew past a few
// pages for a large document; documents from Parse are invalid after it.
void ReleaseParserMemory();

// The raw text of the key of `field`, between its quotes, escapes kept.
std::string_view RawKey(simdjson::ondemand::field& field);

// `key` unescaped and folded for case-insensitive comparison with a
// lower-case field name (ASCII letters lowered; U+212A KELVIN SIGN and
// U+017F LATIN SMALL LETTER LONG S fold to k and s).
std::string FoldKey(std::string_view raw_key);

// Decodes the body of a JSON string literal (without its quotes): escapes
// resolved, a lone surrogate escape giving U+FFFD.
std::string Unescape(std::string_view body);

// The text of the value that `v` (a value of `doc`) stands at: the whole
// value, byte for byte, without trailing white space, nested objects and
// arrays included. Does not consume the value.
std::string_view RawValue(simdjson::ondemand::value& v, const simdjson::padded_string& doc);

// Parses a JSON number token as int64: only an optional minus and digits,
// within range; nullopt otherwise (fraction, exponent, overflow).
std::optional<int64_t> ParseInt64(std::string_view token);

// The kind of a JSON value as messages name it: "an object", "an array",
// "a string", "a number", "a boolean" or "null".
std::string_view KindOf(simdjson::ondemand::json_type type);
// The same, from the first byte of a validated value.
std::string_view KindOf(std::string_view value);

// What a signed 64-bit integer field expects.
inline constexpr std::string_view kInt64 = "a 64-bit integer";

// "expected <want>, got <got>", such as "expected an array of feature
// reports, got an object" (kInvalidInput).
Error Mismatch(std::string_view want, std::string_view got);
// A number token that is not an integer in 64 bits: "expected a 64-bit
// integer, got the number 1.0".
Error NotAnInt64(std::string_view token);
// `cause` inside the object member `key`: "field \"features\": <cause>".
Error InField(std::string_view key, const Error& cause);
// A simdjson failure on a document that FirstValue accepted (not expected).
Error ParserError(simdjson::error_code code);

}  // namespace nalu::records::json
