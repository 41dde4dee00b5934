// Fuzzes the YAML configuration reader: any text is decoded into Options
// from the defaults. Beyond not crashing: a failure is an error value whose
// text starts as the reader promises; a document that decodes is decoded
// to the same Options again when applied to its own result (each key sets
// its field from its value alone), and one whose top level holds no key
// the reader knows leaves the defaults as they were.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config_file.h"
#include "config/settings.h"
#include "config/testing/same_options.h"

namespace {

using nalu::config::DecodeConfigYAML;
using nalu::config::Options;
using nalu::config::testing::SameOptions;

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Whether `text` mentions any top-level key of the reader at all: the key
// of a top-level setting or the section of a nested one, from the settings
// table, so that a new setting is known here as soon as it exists.
bool MentionsAKey(std::string_view text) {
  for (const nalu::config::Setting& s : nalu::config::Settings()) {
    const std::string_view top = s.section.empty() ? s.key : s.section;
    if (!top.empty() && text.find(top) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Options once;
  auto st = DecodeConfigYAML(once, text);
  if (!st.ok()) {
    const std::string& msg = st.error().message();
    if (!(msg == "EOF" || StartsWith(msg, "yaml: line ") ||
          StartsWith(msg, "values that do not fit their settings:\n  line "))) {
      std::abort();
    }
    return 0;
  }
  Options twice = once;
  if (!DecodeConfigYAML(twice, text).ok() || !SameOptions(once, twice)) std::abort();
  // A null document empties everything, keys or not; escapes and aliases
  // can spell a key without its letters, so only plain mentions count.
  if (!MentionsAKey(text) && text.find('\\') == std::string_view::npos &&
      text.find('*') == std::string_view::npos && text.find('!') == std::string_view::npos &&
      text.find('%') == std::string_view::npos) {
    Options defaults;
    Options null_doc;
    (void)DecodeConfigYAML(null_doc, "~");
    if (!SameOptions(once, defaults) && !SameOptions(once, null_doc)) std::abort();
  }
  return 0;
}
