// Compact JSON output.
//
// `JsonWriter` appends values to one text: no white space between tokens,
// commas and colons placed by the writer, strings escaped so that the text
// is safe to embed in HTML ("<", ">", "&", U+2028 and U+2029 as \u escapes,
// invalid UTF-8 as \ufffd). The caller is responsible for a well-formed
// sequence of calls (a Key before each object member, balanced Begin/End).
// A writer is a plain value used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nalu {

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The name of the next object member.
  JsonWriter& Key(std::string_view name);

  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // A JSON text taken as one value, compacted (white space between tokens
  // removed, strings escaped as above); an empty text is written as null.
  // The text must be valid JSON.
  JsonWriter& Raw(std::string_view json);

  // Appends one line feed (the end of a document).
  JsonWriter& Newline();

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  // Int and Uint: the integer in decimal.
  template <class T>
  JsonWriter& Number(T v);

  std::string out_;
  std::vector<bool> has_member_;  // per open container: something was written
  bool after_key_ = false;
};

// Appends `s` as a JSON string literal (with quotes), escaped as above.
void AppendJSONString(std::string& out, std::string_view s);
// Appends valid JSON text `json` without insignificant white space.
void AppendCompactJSON(std::string& out, std::string_view json);

}  // namespace nalu
