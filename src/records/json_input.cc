/*
 * Turns a request body into JSON that can be handed to simdjson, and supplies the key, number and
 * message helpers used while reading it. FirstValue bounds and checks the leading value with
 * Scanner, Pad copies that slice into a padded buffer, and Parse runs the on-demand parser over
 * the copy. ValueAt and RawValue run Scanner again to find where a nested value ends. RawKey and
 * Hex4 read without bounds checks and depend on the earlier scan. Parse and ReleaseParserMemory
 * share one parser per thread, so a document must be finished with before either is called again
 * there.
 */
#include "records/json_input.h"

#include <charconv>
#include <cstring>
#include <vector>

#include "util/escape.h"
#include "util/format.h"
#include "util/hex.h"

namespace nalu::records::json {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The lead byte carries the top bits and each later byte six more: U+20AC becomes E2 82 AC.
// Surrogates are not checked here; Unescape replaces them before the call.
void AppendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// A byte as syntax errors show it: 'x' for printable ASCII, '\n', '\r' and
// '\t' for those, 0xNN for any other byte.
std::string QuoteChar(unsigned char c) {
  switch (c) {
    case '\n':
      return R"('\n')";
    case '\r':
      return R"('\r')";
    case '\t':
      return R"('\t')";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  std::string out = "0x";
  AppendHexByte(out, c);
  return out;
}

Error Unexpected() { return Error("unexpected EOF", ErrorKind::kEndOfInput); }

// The open containers of a value being scanned: shallow nesting (the usual
// case, scanned once per element of a long list) allocates nothing.
class DepthStack {
 public:
  void push_back(char c) {
    // The first 32 entries live in inline_, and the vector holds just those above them.
    if (n_ < kInline) {
      inline_[n_] = c;
    } else {
      overflow_.push_back(c);
    }
    ++n_;
  }
  void pop_back() {
    --n_;
    // After the decrement n_ is the index of the removed entry: going from 33 to 32 pops the
    // vector, going from 32 to 31 leaves it alone.
    if (n_ >= kInline) overflow_.pop_back();
  }
  // Needs a non-empty stack, as n_ - 1 would wrap at zero. With 32 entries the top is inline_[31],
  // with 33 it is the vector's last.
  char back() const { return n_ <= kInline ? inline_[n_ - 1] : overflow_.back(); }
  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }

 private:
  static constexpr size_t kInline = 32;
  char inline_[kInline];
  size_t n_ = 0;
  std::vector<char> overflow_;
};

// Validates the JSON value that starts at s[pos] (no leading white space).
// On success `pos` is just past it.
class Scanner {
 public:
  // Keeps a view, so the text must outlive the scanner.
  explicit Scanner(std::string_view s) : s_(s) {}

  // Loops instead of recursing, so deep input cannot exhaust the call stack. The outer loop reads
  // the start of a value, the inner one what follows it. In [1,{}] the '[' is pushed, 1 is
  // scanned, the comma leads back to the outer loop, {} is pushed and popped at once, and ']'
  // empties the stack with pos at 6. On an error pos is left somewhere inside the value.
  Status Value(size_t& pos) {
    DepthStack stack;  // '{' or '[' per open container
    while (true) {
      // A value begins here.
      if (pos >= s_.size()) return Unexpected();
      char c = s_[pos];
      bool opened = false;
      if (c == '{' || c == '[') {
        // Tested before the push, so exactly kMaxDepth open containers are accepted; an empty
        // container counts as a level too.
        if (stack.size() >= kMaxDepth) {
          return Error(Format("nesting deeper than %v levels at offset %v", kMaxDepth, pos),
                       ErrorKind::kInvalidInput);
        }
        stack.push_back(c);
        ++pos;
        SkipSpace(pos);
        if (pos >= s_.size()) return Unexpected();
        char close = c == '{' ? '}' : ']';
        // A closing bracket is accepted here only right after the opening one. After a comma the
        // scan goes to the outer loop or to Key, which is why [1,] and {"a":1,} are refused.
        if (s_[pos] == close) {
          stack.pop_back();
          ++pos;
        } else if (c == '{') {
          if (auto st = Key(pos); !st.ok()) return st;
          continue;
        } else {
          continue;  // the first element
        }
        // The empty container was a whole value, but c still holds its opening bracket, which the
        // scalar branches below would reject.
        opened = true;
      }
      if (!opened) {
        Status st;
        if (c == '"') {
          st = String(pos);
        } else if (c == '-' || IsDigit(c)) {
          st = Number(pos);
        } else if (c == 't') {
          st = Literal(pos, "true");
        } else if (c == 'f') {
          st = Literal(pos, "false");
        } else if (c == 'n') {
          st = Literal(pos, "null");
        } else {
          return Invalid(pos, "looking for beginning of value");
        }
        if (!st.ok()) return st;
      }
      // A value ended: close containers or move to the next element.
      while (true) {
        // Tested before any white space is skipped, so pos stays right behind the outermost value
        // and the bytes after it are not looked at.
        if (stack.empty()) return {};
        SkipSpace(pos);
        if (pos >= s_.size()) return Unexpected();
        char n = s_[pos];
        if (stack.back() == '{') {
          if (n == ',') {
            ++pos;
            SkipSpace(pos);
            if (auto st = Key(pos); !st.ok()) return st;
            break;
          }
          if (n != '}') return Invalid(pos, "after object key:value pair");
        } else {
          if (n == ',') {
            ++pos;
            SkipSpace(pos);
            break;
          }
          if (n != ']') return Invalid(pos, "after array element");
        }
        // The closed container is itself a finished value, so the loop goes round again to see
        // what follows it in its parent.
        stack.pop_back();
        ++pos;
      }
    }
  }

 private:
  void SkipSpace(size_t& pos) const {
    while (pos < s_.size() && IsSpace(s_[pos])) ++pos;
  }

  // An object key, the colon and the white space before the member's value.
  Status Key(size_t& pos) {
    if (pos >= s_.size()) return Unexpected();
    if (s_[pos] != '"') return Invalid(pos, "looking for beginning of object key string");
    if (auto st = String(pos); !st.ok()) return st;
    SkipSpace(pos);
    if (pos >= s_.size()) return Unexpected();
    if (s_[pos] != ':') return Invalid(pos, "after object key");
    ++pos;
    SkipSpace(pos);
    return {};
  }

  Status String(size_t& pos) {
    ++pos;  // opening quote
    while (pos < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos]);
      if (c == '"') {
        ++pos;
        return {};
      }
      // The unsigned type matters: as a signed char, bytes from 0x80 up would be negative and fail
      // this test. They pass here even when they are not valid UTF-8, which Pad deals with later.
      if (c < 0x20) return Invalid(pos, "in string literal");
      if (c != '\\') {
        ++pos;
        continue;
      }
      if (++pos >= s_.size()) return Unexpected();
      char e = s_[pos];
      if (e == 'u') {
        // pos stays on the 'u' while the digits are checked, so pos + k is the offset of the
        // offending digit in the message.
        for (int k = 1; k <= 4; ++k) {
          if (pos + k >= s_.size()) return Unexpected();
          if (HexDigitValue(s_[pos + k]) < 0) {
            return Invalid(pos + k, "in \\u hexadecimal character escape");
          }
        }
        pos += 5;
        continue;
      }
      // strchr also finds the terminating NUL of its list, so a NUL byte after the backslash has
      // to be refused separately.
      if (!std::strchr("\"\\/bfnrt", e) || e == '\0') return Invalid(pos, "in string escape code");
      ++pos;
    }
    return Unexpected();
  }

  // Stops at the first byte that cannot continue the number and leaves judging it to the caller.
  // Value calls it on '-' or a digit, so the branches below have a digit to start from.
  Status Number(size_t& pos) {
    if (s_[pos] == '-') {
      ++pos;
      if (pos >= s_.size()) return Unexpected();
      if (!IsDigit(s_[pos])) return Invalid(pos, "in numeric literal");
    }
    // A leading zero is the whole integer part: 0123 ends after the 0, and in [01] the 1 is then
    // reported as wrong after an array element.
    if (s_[pos] == '0') {
      ++pos;
    } else {
      while (pos < s_.size() && IsDigit(s_[pos])) ++pos;
    }
    if (pos < s_.size() && s_[pos] == '.') {
      ++pos;
      if (pos >= s_.size()) return Unexpected();
      if (!IsDigit(s_[pos])) return Invalid(pos, "after decimal point in numeric literal");
      while (pos < s_.size() && IsDigit(s_[pos])) ++pos;
    }
    if (pos < s_.size() && (s_[pos] == 'e' || s_[pos] == 'E')) {
      ++pos;
      if (pos < s_.size() && (s_[pos] == '+' || s_[pos] == '-')) ++pos;
      if (pos >= s_.size()) return Unexpected();
      if (!IsDigit(s_[pos])) return Invalid(pos, "in exponent of numeric literal");
      while (pos < s_.size() && IsDigit(s_[pos])) ++pos;
    }
    return {};
  }

  Status Literal(size_t& pos, std::string_view word) {
    // Starts at 1 because Value chose the word by its first byte. Text that runs out while still
    // matching gives "unexpected EOF", a differing byte gives a syntax error.
    for (size_t k = 1; k < word.size(); ++k) {
      if (pos + k >= s_.size()) return Unexpected();
      if (s_[pos + k] != word[k]) {
        return Invalid(pos + k, Format("in literal %s (expecting %s)", word,
                                       QuoteChar(static_cast<unsigned char>(word[k]))));
      }
    }
    pos += word.size();
    return {};
  }

  // "invalid character 'x' at offset 7 <context>" for the byte s_[at].
  Error Invalid(size_t at, std::string_view context) const {
    // The byte at `at` is read back for the message, so callers test for the end of the text
    // first.
    return Error(Format("invalid character %s at offset %v %s",
                        QuoteChar(static_cast<unsigned char>(s_[at])), at, context),
                 ErrorKind::kInvalidInput);
  }

  std::string_view s_;
};

// The value of the four hexadecimal digits at s[i] (checked by the scanner).
uint32_t Hex4(std::string_view s, size_t i) {
  uint32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) v = (v << 4) | static_cast<uint32_t>(HexDigitValue(s[k]));
  return v;
}

}  // namespace

Result<std::string_view> FirstValue(std::string_view body) {
  size_t pos = 0;
  while (pos < body.size() && IsSpace(body[pos])) ++pos;
  if (pos == body.size()) return Error("EOF", ErrorKind::kEndOfInput);
  size_t start = pos;
  Scanner scanner(body);
  if (auto st = scanner.Value(pos); !st.ok()) return st.error();
  // A view into body, valid only as long as the caller keeps body alive.
  return body.substr(start, pos - start);
}

simdjson::padded_string Pad(std::string_view value) {
  if (simdjson::validate_utf8(value)) return simdjson::padded_string(value);
  std::string clean;
  // Each replaced byte grows the text by two, so the 16 spare bytes cover eight replacements
  // before the string may have to grow.
  clean.reserve(value.size() + 16);
  for (size_t i = 0; i < value.size();) {
    size_t n = ValidUTF8RuneLength(value, i);
    // Zero marks a byte that starts no valid sequence; it is replaced alone and the scan resumes
    // at the next one. Two bad bytes between quotes thus turn 4 bytes into 8. In a value that
    // passed FirstValue such bytes occur only inside strings, so the structure is unchanged.
    if (n == 0) {
      clean += "\xEF\xBF\xBD";
      ++i;
    } else {
      clean.append(value.substr(i, n));
      i += n;
    }
  }
  return simdjson::padded_string(clean);
}

namespace {

// Capacity (bytes of document) that a thread's parser keeps between
// requests; larger buffers are given back after use.
constexpr size_t kKeptParserCapacity = 64 * 1024;

simdjson::ondemand::parser FreshParser() {
  simdjson::ondemand::parser p;
  // Room for the nesting FirstValue admits; capacity grows on demand.
  // On failure iterate() allocates with the default depth instead.
  if (p.allocate(4096, kMaxDepth + 1) != simdjson::SUCCESS) return simdjson::ondemand::parser();
  return p;
}

simdjson::ondemand::parser& ThreadParser() {
  // Built on the first use in each thread, so threads need no lock.
  thread_local simdjson::ondemand::parser parser = FreshParser();
  return parser;
}

}  // namespace

simdjson::simdjson_result<simdjson::ondemand::document> Parse(const simdjson::padded_string& doc) {
  // The document reads from `doc` while it is iterated, so the padded string must outlive it.
  return ThreadParser().iterate(doc);
}

void ReleaseParserMemory() {
  auto& parser = ThreadParser();
  // Assigning a fresh parser drops the grown buffers while references from ThreadParser stay
  // valid. A capacity of exactly 65536 is kept.
  if (parser.capacity() > kKeptParserCapacity) parser = FreshParser();
}

std::string_view ValueAt(std::string_view s, size_t pos) {
  Scanner scanner(s);
  size_t end = pos;
  // Falls back to everything from pos onward instead of reporting an error.
  if (!scanner.Value(end).ok()) return s.substr(pos);  // not a validated value
  return s.substr(pos, end - pos);
}

std::string_view RawKey(simdjson::ondemand::field& field) {
  const char* start = field.key().raw();
  // A backslash takes the next byte with it, so the quote in a\"b does not end the key. There is
  // no length check: the closing quote must exist, as it does in a validated document.
  const char* p = start;
  while (*p != '"') p += *p == '\\' ? 2 : 1;
  return std::string_view(start, static_cast<size_t>(p - start));
}

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A backslash as the very last byte has nothing to escape and is copied as it is.
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      continue;
    }
    char e = s[++i];
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        if (i + 4 >= s.size()) {  // cut short: not produced by FirstValue
          out += "\xEF\xBF\xBD";
          i = s.size();
          break;
        }
        uint32_t r = Hex4(s, i + 1);
        // Leaves i on the last digit; the loop's own increment moves past it.
        i += 4;
        if (r >= 0xD800 && r < 0xDC00 && i + 6 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') {
          uint32_t lo = Hex4(s, i + 3);
          if (lo >= 0xDC00 && lo < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        if (r >= 0xD800 && r < 0xE000) r = 0xFFFD;
        AppendUTF8(out, r);
        break;
      }
      default:
        out += e;
        break;  // " \ /
    }
  }
  return out;
}

std::string FoldKey(std::string_view raw_key) {
  std::string key =
      raw_key.find('\\') == std::string_view::npos ? std::string(raw_key) : Unescape(raw_key);
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (static_cast<unsigned char>(c) < 0x80) {
      out += c;  // no other ASCII byte folds, nor starts a sign that does
    } else if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {  // KELVIN SIGN
      out += 'k';
      // Together with the loop's increment this passes all three bytes of the sign.
      i += 2;
    } else if (key.compare(i, 2, "\xC5\xBF") == 0) {  // LONG S
      out += 's';
      i += 1;
    } else {
      // Bytes of other non-ASCII characters are copied one by one, which keeps the character
      // intact.
      out += c;
    }
  }
  return out;
}

std::string_view RawValue(simdjson::ondemand::value& v, const simdjson::padded_string& doc) {
  std::string_view token = v.raw_json_token();
  // The token starts the value; the scanner finds where it ends (the value
  // is known to be valid, so this cannot fail).
  const char* start = token.data();
  // Runs to the end of the document without its padding. `v` must belong to `doc`, or the pointer
  // difference is meaningless.
  std::string_view rest(start, static_cast<size_t>(doc.data() + doc.size() - start));
  size_t pos = 0;
  Scanner scanner(rest);
  if (!scanner.Value(pos).ok()) return token;
  return rest.substr(0, pos);
}

std::optional<int64_t> ParseInt64(std::string_view token) {
  if (token.empty()) return std::nullopt;
  // Fractions and exponents are refused here. A lone "-" passes, since no byte is left to check,
  // and from_chars then rejects it.
  for (size_t i = token[0] == '-' ? 1 : 0; i < token.size(); ++i) {
    if (!IsDigit(token[i])) return std::nullopt;
  }
  int64_t v = 0;
  auto r = std::from_chars(token.data(), token.data() + token.size(), v);
  // Catches overflow as well: 9223372036854775808, one above the largest value, gives nullopt.
  if (r.ec != std::errc() || r.ptr != token.data() + token.size()) return std::nullopt;
  return v;
}

std::string_view KindOf(simdjson::ondemand::json_type type) {
  using simdjson::ondemand::json_type;
  switch (type) {
    case json_type::object:
      return "an object";
    case json_type::array:
      return "an array";
    case json_type::string:
      return "a string";
    case json_type::number:
      return "a number";
    case json_type::boolean:
      return "a boolean";
    case json_type::null:
      return "null";
  }
  // Reached only when `type` is none of the listed enumerators.
  return "a value";
}

std::string_view KindOf(std::string_view value) {
  if (value.empty()) return "a value";
  switch (value[0]) {
    case '{':
      return "an object";
    case '[':
      return "an array";
    case '"':
      return "a string";
    case 't':
    case 'f':
      return "a boolean";
    case 'n':
      return "null";
    // Validated text can only start with '-' or a digit here; other text would be called a number
    // too.
    default:
      return "a number";
  }
}

Error Mismatch(std::string_view want, std::string_view got) {
  return Error(Format("expected %s, got %s", want, got), ErrorKind::kInvalidInput);
}

Error NotAnInt64(std::string_view token) {
  return Mismatch(kInt64, Format("the number %s", token));
}

Error InField(std::string_view key, const Error& cause) {
  return cause.Wrap(Format("field %q", key));
}

Error ParserError(simdjson::error_code code) {
  return Error(Format("JSON parser failure: %s", simdjson::error_message(code)),
               ErrorKind::kInvalidInput);
}

}  // namespace nalu::records::json
