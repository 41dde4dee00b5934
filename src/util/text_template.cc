/*
 * Parses and runs a small template language whose {{...}} actions print a value, branch with if
 * and else, or loop with range. Parsing first cuts the source into text and action items, then
 * builds a tree of Nodes by recursive descent. Execution walks that tree with a current value, the
 * dot, and appends to one output string. Values sit in a variant that the code addresses by index,
 * with lists, records and functions behind shared pointers to const. Errors carry positions
 * computed from source offsets, so a parsed Template keeps its source text.
 */
#include "util/text_template.h"

#include <algorithm>

#include "util/format.h"

namespace nalu::tmpl {

// ---------------------------------------------------------------------------
// Value

Value Value::FromList(List items) {
  Value v;
  v.v_ = std::make_shared<const List>(std::move(items));
  return v;
}

Value Value::Map(Fields fields) {
  Value v;
  // The empty type name is what marks a plain map. Truthy, Text, TypeName and Field all test it to
  // tell maps from structs.
  v.v_ = std::make_shared<const Record>(Record{"", std::move(fields), std::nullopt});
  return v;
}

Value Value::Struct(std::string type_name, Fields fields) {
  Value v;
  v.v_ =
      std::make_shared<const Record>(Record{std::move(type_name), std::move(fields), std::nullopt});
  return v;
}

Value Value::StructWithText(std::string type_name, Fields fields, std::string text) {
  Value v;
  // The given text replaces the usual rendering in Text(), while the fields stay reachable through
  // Field().
  v.v_ = std::make_shared<const Record>(
      Record{std::move(type_name), std::move(fields), std::move(text)});
  return v;
}

Value Value::Func(Callable fn) {
  Value v;
  v.v_ = std::make_shared<const Callable>(std::move(fn));
  return v;
}

// Decides which branch an {{if}} takes. No value, empty text, false, zero, an empty list and a map
// without fields count as false. A function counts as true and is not called for the test.
bool Value::Truthy() const {
  // The case numbers are positions in the variant v_. Reordering its alternatives means changing
  // this switch, those in Text and TypeName, and the index checks in AsList and Field.
  switch (v_.index()) {
    case 0:
      return false;
    case 1:
      return !std::get<1>(v_).empty();
    case 2:
      return std::get<2>(v_);
    case 3:
      return std::get<3>(v_) != 0;
    case 4:
      return std::get<4>(v_) != 0.0;
    case 5:
      return !std::get<5>(v_)->empty();
    case 6: {
      const auto& rec = *std::get<6>(v_);
      return !rec.type_name.empty() || !rec.fields.empty();  // a struct is always true
    }
    case 8:
      return std::get<8>(v_) != 0;
    default:
      return true;
  }
}

// Renders the value as an action prints it, calling itself for nested values. A list of 1 and 2
// gives "[1 2]"; a map with a=1 and b=2 gives "map[a:1 b:2]", while a struct with the same fields
// shows only the values, "{1 2}".
std::string Value::Text() const {
  switch (v_.index()) {
    case 0:
      return "<no value>";
    case 1:
      return std::get<1>(v_);
    case 2:
      return std::get<2>(v_) ? "true" : "false";
    case 3:
      return std::to_string(std::get<3>(v_));
    case 4:
      return format_internal::ToText(std::get<4>(v_));
    case 5: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : *std::get<5>(v_)) {
        if (!first) out += ' ';
        first = false;
        out += item.Text();
      }
      return out + "]";
    }
    case 6: {
      const auto& rec = *std::get<6>(v_);
      if (rec.text) return *rec.text;
      std::string out = rec.type_name.empty() ? "map[" : "{";
      bool first = true;
      for (const auto& [k, v] : rec.fields) {
        if (!first) out += ' ';
        first = false;
        out += rec.type_name.empty() ? k + ":" + v.Text() : v.Text();
      }
      return out + (rec.type_name.empty() ? "]" : "}");
    }
    case 8:
      return std::to_string(std::get<8>(v_));
    // Index 7, the function, is called anew each time the value is rendered; an empty one renders
    // as nothing.
    default: {
      const auto& fn = *std::get<7>(v_);
      return fn ? fn() : std::string();
    }
  }
}

std::string Value::TypeName() const {
  switch (v_.index()) {
    case 0:
      return "no value";
    case 1:
      return "text";
    case 2:
      return "boolean";
    case 3:
      return "integer";
    case 4:
      return "number";
    case 5:
      return "list";
    case 6: {
      const auto& rec = *std::get<6>(v_);
      return rec.type_name.empty() ? "record" : rec.type_name;
    }
    case 8:
      return "integer";
    default:
      return "text function";
  }
}

// The pointer is borrowed from the shared list, so the caller must keep a Value that holds the
// list alive while using it.
const Value::List* Value::AsList() const {
  if (v_.index() != 5) return nullptr;
  return std::get<5>(v_).get();
}

// An absent name has two outcomes: a map answers with a default Value, while a struct, or a value
// that is no record, gives nullopt, which Eval reports as an error. The first field with a
// matching name wins.
std::optional<Value> Value::Field(std::string_view name) const {
  if (v_.index() != 6) return std::nullopt;
  const auto& rec = *std::get<6>(v_);
  for (const auto& [k, v] : rec.fields) {
    if (k == name) return v;
  }
  if (rec.type_name.empty()) return Value();
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Parse tree

// The single operand of an action: `.`, a field chain or a bool literal.
struct Operand {
  enum class Kind { kDot, kField, kBool } kind = Kind::kDot;
  // The names of a chain in order: .a.b gives "a" and "b".
  std::vector<std::string> fields;
  bool literal = false;
  std::string text;  // as written, for error messages
  size_t pos = 0;    // offset in the source
};

// One step of the template. Text nodes use only `text`; the other kinds use `operand`. For if and
// range, `list` is the body and `else_list` runs when the condition is false or there is nothing
// to iterate over.
struct Node {
  enum class Kind { kText, kAction, kIf, kRange } kind = Kind::kText;
  std::string text;
  Operand operand;
  std::vector<Node> list;
  std::vector<Node> else_list;
};

namespace {

constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Lines count from 1: the result is one more than the number of line feeds before `pos`.
int LineOf(std::string_view src, size_t pos) {
  pos = std::min(pos, src.size());
  return 1 + static_cast<int>(std::count(src.begin(), src.begin() + static_cast<long>(pos), '\n'));
}

// Columns count bytes from 0. The search for the previous line feed starts at pos - 1, so that a
// line feed at `pos` itself belongs to the line it ends. In "ab\ncd", offset 4 finds the line feed
// at 2 and gives 4 - 2 - 1 = 1.
int ColumnOf(std::string_view src, size_t pos) {
  pos = std::min(pos, src.size());
  size_t nl = src.rfind('\n', pos == 0 ? 0 : pos - 1);
  if (pos == 0 || nl == std::string_view::npos) return static_cast<int>(pos);
  return static_cast<int>(pos - nl - 1);
}

struct Word {
  std::string text;
  size_t pos;
};

// One lexed piece: text, or an action split into words.
struct Item {
  bool is_action = false;
  std::string text;
  std::vector<Word> words;
  size_t pos = 0;
};

// Works in two passes: Lex fills items_, then ParseList and ParseBranches consume them through the
// shared cursor next_. Run is good for one call per parser, since it neither clears items_ nor
// resets next_ and moves the text out. The name and source are views and must outlive the parser.
class Parser {
 public:
  Parser(std::string_view name, std::string_view src) : name_(name), src_(src) {}

  Result<std::vector<Node>> Run() {
    auto lexed = Lex();
    if (!lexed.ok()) return lexed.error();
    std::vector<Node> root;
    auto end = ParseList(root);
    if (!end.ok()) return end.error();
    // At the top level no if or range is open, so the list may end only with the input.
    if (end->kind != Stop::Kind::kEOF) {
      return Fail(end->pos,
                  end->kind == Stop::Kind::kEnd ? "unexpected {{end}}" : "unexpected {{else}}");
    }
    return root;
  }

 private:
  enum class StopKind { kEOF, kEnd, kElse, kElseIf };
  // Tells the caller of ParseList what ended the list; the caller decides whether that ending is
  // allowed where it stands.
  struct Stop {
    using Kind = StopKind;
    Kind kind;
    size_t pos;
    Operand operand;  // for else if
  };

  Error Fail(size_t pos, std::string_view msg) const {
    return Error(Format("template: %s:%d: %s", name_, LineOf(src_, pos), msg),
                 ErrorKind::kInvalidInput);
  }

  // Alternates between the text up to the next {{ and the action up to its }}. A minus inside a
  // delimiter trims white space from the neighbouring text: "a {{- .x -}} b" gives the text "a",
  // the action .x and the text "b". Comments, and text that is empty after trimming, produce no
  // item.
  Status Lex() {
    size_t i = 0;
    bool trim_next = false;
    while (i <= src_.size()) {
      size_t open = src_.find(kLeftDelim, i);
      std::string text(
          src_.substr(i, open == std::string_view::npos ? std::string_view::npos : open - i));
      if (trim_next) {
        size_t k = 0;
        while (k < text.size() && IsSpace(text[k])) ++k;
        text.erase(0, k);
      }
      bool trim_left = false;
      if (open != std::string_view::npos) {
        size_t after = open + kLeftDelim.size();
        // The minus is a trim marker only with white space after it. In {{-.x}} it stays part of
        // the word, which ParseOperand then rejects.
        trim_left = after + 1 < src_.size() && src_[after] == '-' && IsSpace(src_[after + 1]);
      }
      if (trim_left) {
        while (!text.empty() && IsSpace(text.back())) text.pop_back();
      }
      if (!text.empty()) items_.push_back(Item{false, std::move(text), {}, i});
      if (open == std::string_view::npos) break;

      // A trim marker takes two characters, the minus and the white space after it.
      size_t start = open + kLeftDelim.size() + (trim_left ? 2 : 0);
      size_t body_begin = start;
      while (body_begin < src_.size() && IsSpace(src_[body_begin])) ++body_begin;
      size_t search_from = start;
      bool comment = src_.compare(body_begin, 2, "/*") == 0;
      if (comment) {
        size_t close = src_.find("*/", body_begin + 2);
        if (close == std::string_view::npos) return Fail(open, "unclosed comment");
        // The closing delimiter is looked for after the comment's end, so a }} inside the comment
        // does not close the action.
        search_from = close + 2;
      }
      size_t close = src_.find(kRightDelim, search_from);
      if (close == std::string_view::npos) return Fail(open, "unclosed action");
      size_t body_end = close;
      // The closing marker likewise needs white space before its minus. The flag outlives this
      // pass of the loop and trims the start of the next text.
      trim_next =
          close >= 2 && src_[close - 1] == '-' && IsSpace(src_[close - 2]) && close - 1 >= start;
      if (trim_next) body_end = close - 1;
      if (comment) {
        for (size_t k = search_from; k < body_end; ++k) {
          if (!IsSpace(src_[k])) return Fail(open, "comment ends before closing delimiter");
        }
      } else {
        Item action{true, "", {}, open};
        if (auto st = SplitWords(start, body_end, action.words); !st.ok()) return st;
        items_.push_back(std::move(action));
      }
      i = close + kRightDelim.size();
      if (i > src_.size()) break;
      if (i == src_.size()) break;
    }
    return {};
  }

  // Cuts an action's body at white space and makes each bar a word of its own, so ".a|f" gives
  // ".a", "|" and "f". Offsets refer to the whole source, ready for error messages.
  Status SplitWords(size_t begin, size_t end, std::vector<Word>& out) const {
    size_t k = begin;
    while (k < end) {
      char c = src_[k];
      if (IsSpace(c)) {
        ++k;
      } else if (c == '|') {
        out.push_back(Word{"|", k++});
      } else if (c == '"' || c == '`' || c == '\'') {
        return Fail(k, "string and character constants are not supported");
      } else {
        size_t s = k;
        while (k < end && !IsSpace(src_[k]) && src_[k] != '|') ++k;
        out.push_back(Word{std::string(src_.substr(s, k - s)), s});
      }
    }
    return {};
  }

  // Reads the one operand at words[first] and fails if anything follows it. When the operand is
  // missing there is no word to point at, so the error uses `action_pos`, and `keyword` names the
  // action. Variables and functions do not exist here, so their names are reported as undefined.
  Result<Operand> ParseOperand(const std::vector<Word>& words, size_t first, size_t action_pos,
                               std::string_view keyword) const {
    if (first >= words.size()) {
      return Fail(action_pos, keyword.empty() ? std::string("missing value for command")
                                              : Format("missing value for %s", keyword));
    }
    const Word& w = words[first];
    Operand op;
    op.text = w.text;
    op.pos = w.pos;
    if (w.text == ".") {
      op.kind = Operand::Kind::kDot;
    } else if (w.text[0] == '.') {
      op.kind = Operand::Kind::kField;
      size_t k = 1;
      // The bound includes size() so that a trailing dot is caught: for ".a." the second pass
      // starts at k = 3, finds an empty name and fails.
      while (k <= w.text.size()) {
        size_t dot = w.text.find('.', k);
        std::string field =
            w.text.substr(k, dot == std::string::npos ? std::string::npos : dot - k);
        if (field.empty() || !std::all_of(field.begin(), field.end(), IsIdentChar)) {
          return Fail(w.pos, Format("bad character in field %s", w.text));
        }
        op.fields.push_back(std::move(field));
        if (dot == std::string::npos) break;
        k = dot + 1;
      }
    } else if (w.text == "true" || w.text == "false") {
      op.kind = Operand::Kind::kBool;
      op.literal = w.text == "true";
    } else if (w.text[0] == '$') {
      return Fail(w.pos, Format("undefined variable \"%s\"", w.text));
    } else if (std::all_of(w.text.begin(), w.text.end(), IsIdentChar)) {
      return Fail(w.pos, Format("function \"%s\" not defined", w.text));
    } else {
      return Fail(w.pos, Format("unexpected \"%s\" in operand", w.text));
    }
    // Any further word is an error; the branches below only choose the message.
    if (first + 1 < words.size()) {
      const Word& next = words[first + 1];
      if (next.text == "|") {
        if (first + 2 < words.size() &&
            std::all_of(words[first + 2].text.begin(), words[first + 2].text.end(), IsIdentChar)) {
          return Fail(next.pos, Format("function \"%s\" not defined", words[first + 2].text));
        }
        return Fail(next.pos, "missing command in pipeline");
      }
      return Fail(next.pos, Format("can't give argument to non-function %s", w.text));
    }
    return op;
  }

  // Parses items into `out` until {{end}}, {{else}} or the end of input.
  Result<Stop> ParseList(std::vector<Node>& out) {
    while (next_ < items_.size()) {
      // The cursor moves on before any nested call, because ParseBranches re-enters ParseList and
      // continues from next_. The reference stays valid, as items_ does not grow after Lex.
      Item& it = items_[next_++];
      if (!it.is_action) {
        Node n;
        n.kind = Node::Kind::kText;
        n.text = std::move(it.text);
        out.push_back(std::move(n));
        continue;
      }
      const auto& w = it.words;
      if (w.empty()) return Fail(it.pos, "missing value for command");
      const std::string& kw = w[0].text;
      if (kw == "end") {
        if (w.size() > 1) return Fail(it.pos, Format("unexpected \"%s\" in end", w[1].text));
        return Stop{Stop::Kind::kEnd, it.pos, {}};
      }
      if (kw == "else") {
        if (w.size() > 1 && w[1].text == "if") {
          auto op = ParseOperand(w, 2, it.pos, "if");
          if (!op.ok()) return op.error();
          // The condition travels in the Stop, and ParseBranches builds the nested if from it.
          return Stop{Stop::Kind::kElseIf, it.pos, std::move(*op)};
        }
        if (w.size() > 1) return Fail(it.pos, Format("unexpected \"%s\" in else", w[1].text));
        return Stop{Stop::Kind::kElse, it.pos, {}};
      }
      if (kw == "if" || kw == "range") {
        auto op = ParseOperand(w, 1, it.pos, kw);
        if (!op.ok()) return op.error();
        Node n;
        n.kind = kw == "if" ? Node::Kind::kIf : Node::Kind::kRange;
        n.operand = std::move(*op);
        if (auto st = ParseBranches(n, kw == "if"); !st.ok()) return st.error();
        out.push_back(std::move(n));
        continue;
      }
      // Without this check these words would reach ParseOperand and be reported as undefined
      // functions.
      if (kw == "with" || kw == "define" || kw == "template" || kw == "block" || kw == "break" ||
          kw == "continue") {
        return Fail(it.pos, Format("unsupported action \"%s\"", kw));
      }
      auto op = ParseOperand(w, 0, it.pos, "");
      if (!op.ok()) return op.error();
      Node n;
      n.kind = Node::Kind::kAction;
      n.operand = std::move(*op);
      out.push_back(std::move(n));
    }
    return Stop{Stop::Kind::kEOF, src_.size(), {}};
  }

  // After {{if x}} or {{range x}}: the body, an optional else part, {{end}}.
  Status ParseBranches(Node& n, bool allow_else_if) {
    auto stop = ParseList(n.list);
    if (!stop.ok()) return stop.error();
    if (stop->kind == Stop::Kind::kEOF) return Fail(src_.size(), "unexpected EOF");
    if (stop->kind == Stop::Kind::kEnd) return {};
    if (stop->kind == Stop::Kind::kElseIf) {
      if (!allow_else_if) return Fail(stop->pos, "unexpected {{else if}} in range");
      // {{else if y}} ... {{end}} is {{else}}{{if y}} ... {{end}}{{end}}.
      Node inner;
      inner.kind = Node::Kind::kIf;
      inner.operand = std::move(stop->operand);
      // The nested call consumes the single {{end}} that closes the whole chain, so the outer node
      // must not look for another.
      if (auto st = ParseBranches(inner, true); !st.ok()) return st;
      n.else_list.push_back(std::move(inner));
      return {};
    }
    auto end = ParseList(n.else_list);
    if (!end.ok()) return end.error();
    if (end->kind == Stop::Kind::kEOF) return Fail(src_.size(), "unexpected EOF");
    // Once an else part has begun, a second else or an else if is an error.
    if (end->kind != Stop::Kind::kEnd) return Fail(end->pos, "expected end; found {{else}}");
    return {};
  }

  std::string_view name_;
  std::string_view src_;
  std::vector<Item> items_;
  size_t next_ = 0;
};

// Runs a parsed tree. It changes no state of its own; output goes only to the string passed to
// Walk. It refers to the name and source without owning them, so both must outlive it.
class Executor {
 public:
  Executor(const std::string& name, std::string_view src) : name_(name), src_(src) {}

  // Appends the output of `list` to `out`, with `dot` as the current value. It stops at the first
  // error and leaves the partial output in `out`, which Execute then discards.
  Status Walk(const std::vector<Node>& list, const Value& dot, std::string& out) const {
    for (const Node& n : list) {
      switch (n.kind) {
        case Node::Kind::kText:
          out += n.text;
          break;
        case Node::Kind::kAction: {
          auto v = Eval(n.operand, dot);
          if (!v.ok()) return v.error();
          out += v->Text();
          break;
        }
        case Node::Kind::kIf: {
          auto v = Eval(n.operand, dot);
          if (!v.ok()) return v.error();
          auto st = Walk(v->Truthy() ? n.list : n.else_list, dot, out);
          if (!st.ok()) return st;
          break;
        }
        case Node::Kind::kRange: {
          auto v = Eval(n.operand, dot);
          if (!v.ok()) return v.error();
          // Nil takes the else part just as an empty list does; any other value that is not a list
          // is an error.
          if (v->IsNil()) {
            if (auto st = Walk(n.else_list, dot, out); !st.ok()) return st;
            break;
          }
          const Value::List* items = v->AsList();
          if (!items) return Fail(n.operand, Format("range can't iterate over %s", v->Text()));
          if (items->empty()) {
            if (auto st = Walk(n.else_list, dot, out); !st.ok()) return st;
            break;
          }
          // Each item becomes the dot inside the body, where the outer value is out of reach. `v`
          // owns a share of the list and so keeps `items` valid throughout the loop.
          for (const Value& item : *items) {
            if (auto st = Walk(n.list, item, out); !st.ok()) return st;
          }
          break;
        }
      }
    }
    return {};
  }

 private:
  Error Fail(const Operand& op, std::string_view msg) const {
    return Error(Format("template: %s:%d:%d: executing \"%s\" at <%s>: %s", name_,
                        LineOf(src_, op.pos), ColumnOf(src_, op.pos), name_, op.text, msg),
                 ErrorKind::kInvalidInput);
  }

  // Follows a field chain one step at a time from the dot: .a.b looks up a, then b in the result.
  // If a map lacks a, then .a alone yields nil and prints "<no value>", but .a.b fails at b.
  Result<Value> Eval(const Operand& op, const Value& dot) const {
    switch (op.kind) {
      case Operand::Kind::kDot:
        return dot;
      case Operand::Kind::kBool:
        return Value(op.literal);
      case Operand::Kind::kField:
        break;
    }
    Value cur = dot;
    for (const std::string& field : op.fields) {
      if (cur.IsNil()) return Fail(op, Format("field %s of a missing value", field));
      auto found = cur.Field(field);
      if (!found) {
        return Fail(op, Format("no field %s in a %s", field, cur.TypeName()));
      }
      // `found` holds its own Value, so replacing `cur` is fine even if that drops the last
      // reference to the record it came from.
      cur = std::move(*found);
    }
    return cur;
  }

  const std::string& name_;
  std::string_view src_;
};

}  // namespace

Result<Template> Template::Parse(std::string name, std::string_view text) {
  Parser parser(name, text);
  auto root = parser.Run();
  if (!root.ok()) return root.error();
  Template t;
  // The parser only views `name`, so the move has to wait until parsing is over and any error
  // message has been built.
  t.name_ = std::move(name);
  // Operand offsets point into this copy, which lets Execute report line and column after the
  // caller's text is gone.
  t.source_ = std::make_shared<const std::string>(text);
  t.root_ = std::make_shared<const std::vector<Node>>(std::move(*root));
  return t;
}

// Returns either the complete output or the first error. The tree is only read, so one Template
// can be executed repeatedly with different data.
Result<std::string> Template::Execute(const Value& data) const {
  std::string out;
  Executor ex(name_, *source_);
  if (auto st = ex.Walk(*root_, data, out); !st.ok()) return st.error();
  return out;
}

}  // namespace nalu::tmpl
