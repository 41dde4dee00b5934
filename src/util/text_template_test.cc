/*
 * Drives the template engine from outside through Template::Parse and then Template::Execute,
 * using tables of cases that one loop per test walks. The first test compares whole rendered
 * outputs, the second covers texts that Parse must refuse, and the third covers texts that parse
 * but fail once they meet their data. Error messages are compared in full, so the wording, the
 * line and the column are all part of what is pinned down. Config supplies the struct-like data
 * that many of the cases share.
 */
#include "util/text_template.h"

#include <gtest/gtest.h>

namespace nalu::tmpl {
namespace {

// Builds a struct and not a map, because a lookup of an absent field must then fail and name
// DBConfig, where a map would yield nil. Enabled is fixed to false, so conditions on it take their
// else path.
Value Config(std::string admin, std::string runtime) {
  return Value::Struct(
      "DBConfig",
      {{"Enabled", false}, {"AdminUser", std::move(admin)}, {"RuntimeUser", std::move(runtime)}});
}

// Each row carries its own data, so a case can be read and changed without looking at its
// neighbours.
struct RenderCase {
  const char* name;
  const char* text;
  Value data;
  const char* want;
};

TEST(TextTemplateTest, Renders) {
  // The elements are maps, and inside the range the dot is one of them, so .Date and .Tokens
  // resolve against the element and not against the outer record.
  Value days = Value::FromList({Value::Map({{"Date", "2024-01-01"}, {"Tokens", 3}}),
                                Value::Map({{"Date", "2024-01-02"}, {"Tokens", 5}})});
  // The expected texts also fix the white space: a newline straight after an action is kept, so a
  // false condition must drop the newlines inside its body as well, giving "AB".
  const RenderCase cases[] = {
      {"plain text passes unchanged", "SELECT 1; -- {not an action}", Config("a", ""),
       "SELECT 1; -- {not an action}"},
      {"fields with and without blanks",
       "OWNER TO {{ .AdminUser }}; TO {{.RuntimeUser }};{{.AdminUser}}", Config("admin", "r1"),
       "OWNER TO admin; TO r1;admin"},
      {"if with runtime user", "A{{ if .RuntimeUser }}\nGRANT TO {{ .RuntimeUser }};\n{{ end }}B",
       Config("a", "r1"), "A\nGRANT TO r1;\nB"},
      {"if without runtime user",
       "A{{ if .RuntimeUser }}\nGRANT TO {{ .RuntimeUser }};\n{{ end }}B", Config("a", ""), "AB"},
      {"else branch", "{{ if .Enabled }}on{{ else }}off{{ end }}", Config("a", ""), "off"},
      {"else if chain", "{{ if .Enabled }}1{{ else if .RuntimeUser }}2{{ else }}3{{ end }}",
       Config("a", "r"), "2"},
      {"nested if", "{{ if .AdminUser }}[{{ if .RuntimeUser }}r{{ end }}]{{ end }}",
       Config("a", ""), "[]"},
      {"range with nested fields", "{{ range .Days }}{{ .Date }}={{ .Tokens }};{{ end }}",
       Value::Map({{"Days", days}}), "2024-01-01=3;2024-01-02=5;"},
      {"range else on empty list", "{{ range .Days }}x{{ else }}none{{ end }}",
       Value::Map({{"Days", Value::FromList({})}}), "none"},
      {"range over texts prints dot", "{{ range .L }}<{{ . }}>{{ end }}",
       Value::Map({{"L", Value::FromList({"a", "b"})}}), "<a><b>"},
      {"trim markers", "a  {{- .X -}}  \n b", Value::Map({{"X", "1"}}), "a1b"},
      {"comment", "a{{/* note {{ }} */}}b{{- /* x */ -}} c", Value::Map({}), "abc"},
      {"missing map key prints no value", "{{ .Nope }}", Value::Map({}), "<no value>"},
      {"nested record", "{{ .A.B }}", Value::Map({{"A", Value::Map({{"B", 7}})}}), "7"},
      {"callable and bool printing", "{{ .F }} {{ .B }} {{ .L }}",
       Value::Map({{"F", Value::Func([] { return std::string("called"); })},
                   {"B", true},
                   {"L", Value::FromList({1, 2})}}),
       "called true [1 2]"},
      {"falsy values",
       "{{ if .Z }}z{{ end }}{{ if .E }}e{{ end }}{{ if .N }}n{{ end }}{{ if .U }}u{{ end }}",
       Value::Map({{"Z", 0}, {"E", Value::FromList({})}, {"U", uint64_t{0}}}), ""},
      {"unsigned counts beyond the signed range", "{{ .Max }} {{ if .One }}one{{ end }}",
       Value::Map({{"Max", UINT64_MAX}, {"One", uint64_t{1}}}), "18446744073709551615 one"},
      {"struct with its own text keeps its fields",
       "{{ range .Days }}{{ .Date }}|{{ .Date.UnixMilli }};{{ end }}",
       Value::Map(
           {{"Days", Value::FromList({Value::Struct(
                         "Day", {{"Date", Value::StructWithText(
                                              "Time", {{"UnixMilli", int64_t{1679270400000}}},
                                              "2023-03-20 00:00:00 +0000 UTC")}})})}}),
       "2023-03-20 00:00:00 +0000 UTC|1679270400000;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Template::Parse("t", c.text);
    // A fatal check, since the next step dereferences t. It leaves the whole test, so later rows
    // do not run after a row that fails to parse.
    ASSERT_TRUE(t.ok()) << t.error().message();
    auto out = t->Execute(c.data);
    ASSERT_TRUE(out.ok()) << out.error().message();
    // A non-fatal check: a wrong output is reported under the case name and the remaining rows
    // still run.
    EXPECT_EQ(*out, c.want);
  }
}

// Unknown functions and variables are refused here, before any data exists. The template name
// contains dots and must appear unchanged at the start of the message.
TEST(TextTemplateTest, ParseErrors) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"{{ if .RuntimeUser }}\nGRANT\n", "template: 0_x.up.sql:3: unexpected EOF"},
      {"a\n{{ range .L }}{{ else }}", "template: 0_x.up.sql:2: unexpected EOF"},
      {"line\n{{ foo }}", "template: 0_x.up.sql:2: function \"foo\" not defined"},
      {"{{ .X | html }}", "template: 0_x.up.sql:1: function \"html\" not defined"},
      {"{{ .AdminUser ", "template: 0_x.up.sql:1: unclosed action"},
      {"x{{ end }}", "template: 0_x.up.sql:1: unexpected {{end}}"},
      {"{{ else }}", "template: 0_x.up.sql:1: unexpected {{else}}"},
      {"{{ if }}{{ end }}", "template: 0_x.up.sql:1: missing value for if"},
      {"{{ .A .B }}", "template: 0_x.up.sql:1: can't give argument to non-function .A"},
      {"{{ $x }}", "template: 0_x.up.sql:1: undefined variable \"$x\""},
      {"{{ .A..B }}", "template: 0_x.up.sql:1: bad character in field .A..B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Template::Parse("0_x.up.sql", c.text);
    // Has to stop the test on an unexpected success, because error() is read next.
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), c.want);
  }
}

// Execution errors add a column to the line. It counts from zero and points at the field's dot: in
// "  TO {{ .Runtime }}" eight characters come before the dot, hence 2:8.
TEST(TextTemplateTest, ExecutionErrorsNamePositionAndField) {
  struct Case {
    const char* text;
    Value data;
    const char* want;
  };
  // A map forgives only the last step of a path: .M alone would be nil, but asking nil for X is an
  // error.
  const Case cases[] = {
      {"GRANT\n  TO {{ .Runtime }};", Config("a", "r"),
       "template: t:2:8: executing \"t\" at <.Runtime>: no field Runtime in a DBConfig"},
      {"{{ if .AdminUser.Len }}{{ end }}", Config("a", "r"),
       "template: t:1:6: executing \"t\" at <.AdminUser.Len>: no field Len in a text"},
      {"{{ .M.X }}", Value::Map({}),
       "template: t:1:3: executing \"t\" at <.M.X>: field X of a missing value"},
      {"{{ range .S }}{{ end }}", Value::Map({{"S", "abc"}}),
       "template: t:1:9: executing \"t\" at <.S>: range can't iterate over abc"},
      {"{{ .T.Year }}", Value::Map({{"T", Value::StructWithText("Time", {}, "today")}}),
       "template: t:1:3: executing \"t\" at <.T.Year>: no field Year in a Time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Template::Parse("t", c.text);
    // These texts must parse, as their faults depend on the data alone.
    ASSERT_TRUE(t.ok()) << t.error().message();
    auto out = t->Execute(c.data);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), c.want);
  }
}

}  // namespace
}  // namespace nalu::tmpl
