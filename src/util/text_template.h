// A small text template engine: the "{{" "}}" placeholder language of the
// migration files and the web page.
//
// Supported actions: `{{ .Name }}` and `{{ .A.B }}` (field lookup), `{{ . }}`
// (the current value), `{{ if .X }} ... {{ else if .Y }} ... {{ else }} ...
// {{ end }}`, `{{ range .List }} ... {{ else }} ... {{ end }}` (inside, `.`
// is the element), comments `{{/* ... */}}`, the literals true and false, and
// the trim markers `{{- ` / ` -}}` that remove the white space before or after
// the action. Every other identifier is a function, and no function is
// defined. Errors are values whose texts follow the usual form
// "template: <name>:<line>: ..." and, during execution,
// "template: <name>:<line>:<col>: executing "<name>" at <.X>: ...".
//
// A parsed `Template` is immutable: Execute may run on many threads at once.
// `Value`s are plain values (lists and records are shared immutably).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.h"

namespace nalu::tmpl {

// The data handed to a template: nil, text, bool, integer (signed or
// unsigned 64-bit), floating point, list, record (map or struct) or a
// callable that yields text when printed.
class Value {
 public:
  using List = std::vector<Value>;
  using Fields = std::vector<std::pair<std::string, Value>>;
  using Callable = std::function<std::string()>;

  Value() = default;                          // nil: printed as "<no value>", false in conditions
  Value(std::string s) : v_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}   // NOLINT
  Value(const char* s) : v_(std::string(s)) {}        // NOLINT
  Value(bool b) : v_(b) {}                            // NOLINT
  Value(int v) : v_(static_cast<int64_t>(v)) {}       // NOLINT
  Value(int64_t v) : v_(v) {}                         // NOLINT
  Value(uint32_t v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  Value(uint64_t v) : v_(v) {}                        // NOLINT
  Value(double v) : v_(v) {}                          // NOLINT

  static Value FromList(List items);
  // A map: a missing field is nil.
  static Value Map(Fields fields);
  // A struct: a missing field is an execution error naming `type_name`.
  static Value Struct(std::string type_name, Fields fields);
  // A struct that prints as `text` (an instant in its display form, say)
  // while its fields stay reachable: `{{ .T }}` prints the text,
  // `{{ .T.UnixMilli }}` a field.
  static Value StructWithText(std::string type_name, Fields fields, std::string text);
  static Value Func(Callable fn);

  bool IsNil() const { return v_.index() == 0; }
  // Empty text, false, zero, empty list or record, and nil are false.
  bool Truthy() const;
  // The printed form: text as is, bools as true/false, numbers in decimal,
  // lists as "[a b]", records as "map[k:v]" or "{v w}" (or their own text),
  // callables by their result.
  std::string Text() const;
  // The type name used in error messages ("string", "bool", a struct's name).
  std::string TypeName() const;
  // Elements of a list (empty for anything else).
  const List* AsList() const;

  // Field lookup: nullopt when this is no record or a struct lacks the
  // field; a map yields nil for a missing key.
  std::optional<Value> Field(std::string_view name) const;

 private:
  struct Record {
    std::string type_name;  // empty for a map
    Fields fields;
    std::optional<std::string> text;  // printed form, when not the fields
  };
  std::variant<std::monostate, std::string, bool, int64_t, double, std::shared_ptr<const List>,
               std::shared_ptr<const Record>, std::shared_ptr<const Callable>, uint64_t>
      v_;
};

struct Node;

class Template {
 public:
  // Parses `text`; `name` appears in every error message.
  static Result<Template> Parse(std::string name, std::string_view text);

  // Renders the template with `data` as the initial `.`.
  Result<std::string> Execute(const Value& data) const;

  const std::string& name() const { return name_; }

 private:
  Template() = default;
  std::string name_;
  std::shared_ptr<const std::string> source_;
  std::shared_ptr<const std::vector<Node>> root_;
};

}  // namespace nalu::tmpl
