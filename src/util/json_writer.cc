/*
 * Builds compact JSON by appending to a string. Each value and each key first passes through
 * BeforeValue, which decides on the comma from a stack with one flag per open container. Keys and
 * strings are escaped from plain text, whereas raw JSON is copied token by token and keeps the
 * escapes it already has. Nothing here validates the call sequence or the raw text.
 */
#include "util/json_writer.h"

#include <charconv>

#include "util/escape.h"

namespace nalu {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  AppendEscaped(out, s, EscapeStyle::kJSON);
  out += '"';
}

void AppendCompactJSON(std::string& out, std::string_view json) {
  size_t i = 0;
  while (i < json.size()) {
    char c = json[i];
    if (IsSpace(c)) {
      ++i;
      continue;
    }
    if (c != '"') {
      out += c;
      ++i;
      continue;
    }
    // A string literal: copy it with its escapes, re-escaping what HTML
    // cannot carry.
    size_t end = i + 1;
    while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
    // `end` can pass the size when the text stops inside a literal or just after a backslash; the
    // min keeps the length within the text.
    std::string_view body = json.substr(i + 1, std::min(end, json.size()) - i - 1);
    out += '"';
    // `start` is the first byte not yet copied, so unchanged runs are appended in one piece.
    size_t start = 0;
    for (size_t k = 0; k < body.size(); ++k) {
      char b = body[k];
      if (b == '\\') {
        // Skipping the escaped character keeps an escaped quote or backslash from being examined
        // on its own.
        ++k;  // an escape is copied as it is
        continue;
      }
      if (b == '<' || b == '>' || b == '&' ||
          (static_cast<unsigned char>(b) == 0xE2 && k + 2 < body.size() &&
           static_cast<unsigned char>(body[k + 1]) == 0x80 &&
           (static_cast<unsigned char>(body[k + 2]) & 0xFE) == 0xA8)) {
        out.append(body.data() + start, k - start);
        if (static_cast<unsigned char>(b) == 0xE2) {
          // U+2028 and U+2029 end in the bytes A8 and A9, so the low bit of the third byte selects
          // between them: A9 & 1 = 1 gives 0x2029.
          AppendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(body[k + 2]) & 1));
          k += 2;
        } else {
          AppendUnicodeEscape(out, static_cast<unsigned char>(b));
        }
        start = k + 1;
      }
    }
    out.append(body.data() + start, body.size() - start);
    out += '"';
    i = end + 1;
  }
}

// A value right after a key takes no comma, because Key has already placed the one for the whole
// member. Otherwise the innermost container's flag decides: in [1,2] the 1 finds it false and sets
// it, and the 2 finds it true. At the top level no separator is written.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_member_.empty()) {
    if (has_member_.back()) out_ += ',';
    has_member_.back() = true;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  has_member_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  // The parent's flag was set when this container was opened, so the next sibling gets its comma.
  // A container must be open here, as the stack may not be empty.
  has_member_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  has_member_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  has_member_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view name) {
  BeforeValue();
  AppendJSONString(out_, name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJSONString(out_, s);
  return *this;
}

template <class T>
JsonWriter& JsonWriter::Number(T v) {
  BeforeValue();
  // The longest outputs, the smallest int64_t and the largest uint64_t, take 20 characters, so the
  // conversion cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) { return Number(v); }

JsonWriter& JsonWriter::Uint(uint64_t v) { return Number(v); }

JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  if (json.empty()) {
    out_ += "null";
  } else {
    AppendCompactJSON(out_, json);
  }
  return *this;
}

JsonWriter& JsonWriter::Newline() {
  // BeforeValue is left out on purpose: a line feed is not a value and must not affect commas.
  out_ += '\n';
  return *this;
}

}  // namespace nalu
