/*
 * Compares the JSON writer's output byte for byte with expected texts. The two append functions
 * are driven from tables, one for escaping plain text and one for compacting existing JSON, and a
 * single chained document then covers the writer's commas, nesting and number limits.
 */
#include "util/json_writer.h"

#include <gtest/gtest.h>

namespace nalu {
namespace {

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80\""},
      // Each invalid byte becomes one replacement character.
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonWriterTest, CompactRaw) {
  struct Case {
    const char* in;
    const char* out;
  };
  // In the row with "\\" the literal ends in an escaped backslash, so the next quote closes it and
  // the spaces after it must go. Treating that quote as escaped would keep them.
  const Case cases[] = {
      {" { \"a\" : [ 1 , 2 ] ,\n\t\"b\" : null } ", R"({"a":[1,2],"b":null})"},
      {R"("keep  spaces \" inside")", R"("keep  spaces \" inside")"},
      {R"({"x":"\\"  })", R"({"x":"\\"})"},
      {R"({"h":"<b>&amp;"})", R"({"h":"\u003cb\u003e\u0026amp;"})"},
      {"\"\xe2\x80\xa8\"", R"("\u2028")"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    // A fresh string for each row is needed because the function appends.
    std::string out;
    AppendCompactJSON(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonWriterTest, StructureAndValues) {
  JsonWriter w;
  w.BeginObject()
      .Key("s")
      .String("x")
      .Key("i")
      .Int(-9223372036854775807 - 1)
      .Key("u")
      .Uint(18446744073709551615u)
      .Key("b")
      .Bool(false)
      .Key("n")
      .Null()
      .Key("raw")
      .Raw(" [ 1 ] ")
      .Key("empty")
      .Raw("")
      .Key("list")
      .BeginArray();
  // These are elements of the open list. The empty object and array must each leave the list's own
  // flag set, so that commas appear between them and before the 3.
  w.BeginObject().EndObject().BeginArray().EndArray().Int(3);
  w.EndArray().EndObject().Newline();
  // The line feed stands in an ordinary literal because a raw one would keep the backslash and the
  // n as two characters.
  EXPECT_EQ(w.str(), R"({"s":"x","i":-9223372036854775808,"u":18446744073709551615,"b":false,)"
                     R"("n":null,"raw":[1],"empty":null,"list":[{},[],3]})"
                     "\n");
}

}  // namespace
}  // namespace nalu
