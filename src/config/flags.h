// A command-line flag set with the usual single/double-dash rules.
//
// Flags are written -name or --name; a value follows as the next argument
// or after "=" (-address :9000, --address=:9000). A boolean flag alone means
// true and takes a value only after "=" (-migrate=false). Processing stops at
// the first argument that is not a flag, at a lone "-", or after "--".
// -h, -help and --help ask for the usage summary unless a flag of that name
// is defined.
//
// Each flag is bound to a variable owned by the caller, which must outlive
// the set. Not thread-safe: build and parse it on one thread at start-up.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/logging.h"
#include "util/result.h"

namespace nalu::config {

// Reads the boolean words "1", "t", "T", "TRUE", "true", "True" and "0", "f",
// "F", "FALSE", "false", "False"; nothing for any other text.
std::optional<bool> ParseBoolWord(std::string_view s);

// One flag's binding: how its text is read and shown.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // The current value as text, in the form Set reads back.
  virtual std::string String() const = 0;
  // Reads `text` into the bound variable; the error text is the reason only.
  virtual Status Set(std::string_view text) = 0;
  // True when the flag alone (without a value) means "true".
  virtual bool IsBoolFlag() const { return false; }
  // The type word of the usage summary ("" for none).
  virtual std::string TypeName() const = 0;
  // The text of the type's zero value; a default equal to it is not shown.
  virtual std::string ZeroText() const = 0;
  // Whether the usage summary shows the default in double quotes.
  virtual bool QuoteDefault() const { return false; }
};

// How a flag reads and shows a variable of type T.
template <class T>
struct FlagForm {
  std::string type_name;  // the type word of the usage summary ("" for none)
  std::string zero_text;  // the zero value's text; a default equal to it is not shown
  Result<T> (*parse)(std::string_view text);  // the error text is the reason only
  std::string (*format)(const T& value);      // the text `parse` reads back
  bool is_bool = false;                       // the flag alone means "true"
  bool quote_default = false;                 // the default is shown in double quotes
};

// The forms of the basic flags: text as written; the boolean words of
// ParseBoolWord; durations as "1m30s"; log levels by name, where any name
// outside the level table reads as trace. Bad booleans and durations are a
// "parse error".
const FlagForm<std::string>& StringForm();
const FlagForm<bool>& BoolForm();
const FlagForm<std::chrono::nanoseconds>& DurationForm();
const FlagForm<log::Level>& LevelForm();

// A flag bound to `*p` through `form`; `*p` must outlive the flag.
template <class T>
class BoundValue : public FlagValue {
 public:
  BoundValue(T* p, const FlagForm<T>& form) : p_(p), form_(form) {}
  std::string String() const override { return form_.format(*p_); }
  Status Set(std::string_view text) override {
    Result<T> v = form_.parse(text);
    if (!v.ok()) return v.error();
    *p_ = std::move(*v);
    return {};
  }
  bool IsBoolFlag() const override { return form_.is_bool; }
  std::string TypeName() const override { return form_.type_name; }
  std::string ZeroText() const override { return form_.zero_text; }
  bool QuoteDefault() const override { return form_.quote_default; }

 private:
  T* p_;
  FlagForm<T> form_;
};

class FlagSet {
 public:
  // How a parse ended.
  enum class Outcome {
    kOk,     // all flags read; `args` holds the remaining arguments
    kHelp,   // -h/-help: `output` holds the usage summary
    kError,  // `error` says why; `output` holds it and the usage summary
  };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    std::string error;              // without a trailing line feed
    std::string output;             // what the exiting parse writes to stderr
    std::vector<std::string> args;  // arguments after the flags
  };

  // `name` is the program name shown in "Usage of <name>:".
  explicit FlagSet(std::string name);

  // Registers flags bound to `*p`; `*p` is set to `def`, which is also the
  // default shown in the usage summary. A name defined twice aborts.
  void StringVar(std::string* p, std::string_view name, std::string def, std::string_view usage);
  void BoolVar(bool* p, std::string_view name, bool def, std::string_view usage);
  void DurationVar(std::chrono::nanoseconds* p, std::string_view name, std::chrono::nanoseconds def,
                   std::string_view usage);
  // A log level; any name outside the level table reads as trace.
  void LevelVar(log::Level* p, std::string_view name, log::Level def, std::string_view usage);
  // Registers a custom binding; its current String() is the default.
  void Var(std::unique_ptr<FlagValue> value, std::string_view name, std::string_view usage);

  // Reads flags from `args` (the arguments after the program name). Sets
  // the bound variables of the flags read before any error.
  ParseResult Parse(const std::vector<std::string>& args);
  // As Parse, but on help writes the summary to stderr and exits 0, on an
  // error writes the error and the summary to stderr and exits 2.
  // Returns the remaining arguments.
  std::vector<std::string> ParseOrExit(const std::vector<std::string>& args);

  // "Usage of <name>:" and every flag in lexical order of names, each with
  // its type word, help text and non-zero default.
  std::string Usage() const;

  const std::string& name() const { return name_; }

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string def_value;
    std::unique_ptr<FlagValue> value;
  };

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;  // ordered by name
};

}  // namespace nalu::config
