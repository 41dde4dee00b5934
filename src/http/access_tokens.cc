/*
 * Turns the text of a token file into a list of names, rights and hashes, and looks up presented
 * tokens in it. Load reads the file and hands it to Parse, which takes it line by line through
 * CheckName, ParseHash and ParseRights and gives up at the first bad line, so a caller gets a
 * complete set or an error. Find hashes what a client sent and compares it with the stored hashes.
 * MakeAccessToken goes the other way: it draws a token and writes a line that Parse accepts, using
 * the same checks and the same hash function.
 */
#include "http/access_tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "http/lower_first.h"
#include "util/ascii.h"
#include "util/format.h"
#include "util/hex.h"

namespace nalu::http {

namespace {

constexpr std::string_view kHashPrefix = "sha256:";
// Part of the token text and so of what is hashed. Neither Parse nor Find asks for it, so a token
// of another form works if its hash is in the file.
constexpr std::string_view kTokenPrefix = "nalu_";
// ParseRights accepts the rights listed here and RightsText writes them in this order. A right
// added to the enum but not here could not be granted by a file.
constexpr Right kAllRights[] = {Right::kRecord, Right::kRead};

using Digest = std::array<unsigned char, 32>;

// The result has 32 bytes whatever the length of the text, the empty text included, which lets
// Find compare digests of equal size.
Digest Sha256(std::string_view text) {
  Digest out{};
  unsigned int len = 0;
  // EVP_Digest fails only when OpenSSL cannot allocate; a broken crypto
  // library is no state to serve in.
  if (EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size())
    std::abort();
  return out;
}

// The allowed set also protects the line format: a blank would split the name into two fields, and
// a leading '#' would turn the line into a comment.
Status CheckName(std::string_view name) {
  if (name.empty()) return Error("empty token name", ErrorKind::kInvalidInput);
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok)
      return Error(Format("invalid token name %q: use letters, digits, '.', '_' and '-'", name),
                   ErrorKind::kInvalidInput);
  }
  return Status();
}

Result<Digest> ParseHash(std::string_view text) {
  auto bad = [] {
    return Error("invalid hash: expected \"sha256:\" and 64 hexadecimal digits",
                 ErrorKind::kInvalidInput);
  };
  if (!text.starts_with(kHashPrefix)) return bad();
  text.remove_prefix(kHashPrefix.size());
  // Checked before decoding, so that 64 digits give the 32 bytes that the memcpy below reads.
  if (text.size() != 64) return bad();
  auto bytes = HexDecode(text);
  if (!bytes.ok()) return bad();
  Digest d{};
  std::memcpy(d.data(), bytes->data(), d.size());
  return d;
}

// The blank-separated fields of a line.
std::vector<std::string_view> Fields(std::string_view line) {
  // The fields are views into the line and hold as long as its text does.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Trailing blanks end the inner loops with i == start; the test keeps them from adding an
    // empty field.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string_view RightName(Right r) {
  switch (r) {
    case Right::kRecord:
      return "record";
    case Right::kRead:
      return "read";
  }
  // Reached for a value that is no single right, such as both bits combined.
  return "?";
}

Result<Rights> ParseRights(std::string_view text) {
  if (text.empty()) return Error("no rights given", ErrorKind::kInvalidInput);
  Rights rights = 0;
  // For "read,record" the first round sets 2 and the second adds 1, giving 3. A repeated name sets
  // the same bit again. After "read," the remaining text is empty and is refused as the unknown
  // right "".
  while (true) {
    size_t comma = text.find(',');
    std::string_view name = text.substr(0, comma);
    bool known = false;
    for (Right r : kAllRights) {
      if (name == RightName(r)) {
        rights |= RightBit(r);
        known = true;
      }
    }
    if (!known)
      return Error(Format("unknown right %q (known: record, read)", name),
                   ErrorKind::kInvalidInput);
    // Must come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would not end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return rights;
}

std::string RightsText(Rights rights) {
  std::string out;
  for (Right r : kAllRights) {
    if ((rights & RightBit(r)) == 0) continue;
    if (!out.empty()) out += ',';
    out += RightName(r);
  }
  return out;
}

Result<AccessTokens> AccessTokens::Parse(std::string_view text, std::string_view source) {
  AccessTokens tokens;
  // std::less<> allows a lookup by string_view without building a string.
  std::map<std::string, size_t, std::less<>> name_lines;
  // Runs parallel to tokens.entries_: element i is the line that entry i came from, for the
  // duplicate message.
  std::vector<size_t> hash_lines;
  size_t line_no = 0;
  while (!text.empty()) {
    // Counted before blank and comment lines are skipped, so that errors give the line an editor
    // shows.
    ++line_no;
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = util::Trim(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;

    auto fail = [&](const Error& e) {
      return Error(Format("%v:%v: %v", source, line_no, e.message()), ErrorKind::kInvalidInput);
    };
    std::vector<std::string_view> fields = Fields(trimmed);
    if (fields.size() != 3)
      return fail(Error(
          Format("expected 3 fields (name, sha256:<hash>, rights), found %v", fields.size())));
    if (Status st = CheckName(fields[0]); !st.ok()) return fail(st.error());
    auto hash = ParseHash(fields[1]);
    if (!hash.ok()) return fail(hash.error());
    auto rights = ParseRights(fields[2]);
    if (!rights.ok()) return fail(rights.error());
    if (auto it = name_lines.find(fields[0]); it != name_lines.end())
      return fail(Error(Format("token name %q already used on line %v", fields[0], it->second)));
    // A token listed twice would have two names and perhaps different rights, and Find could
    // return just one of them.
    for (size_t i = 0; i < tokens.entries_.size(); ++i) {
      if (tokens.entries_[i].hash == *hash)
        return fail(Error(Format("the same token as on line %v", hash_lines[i])));
    }
    name_lines.emplace(std::string(fields[0]), line_no);
    hash_lines.push_back(line_no);
    tokens.entries_.push_back(Entry{{std::string(fields[0]), *rights}, *hash});
  }
  if (tokens.entries_.empty())
    return Error(Format("%v: no access token in the file", source), ErrorKind::kInvalidInput);
  return tokens;
}

Result<AccessTokens> AccessTokens::Load(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Error("open " + path + ": " + LowerFirst(std::strerror(errno)));
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // fread returns 0 both at the end and on an error, for example when path is a directory on
  // Linux; ferror tells them apart. errno is saved because fclose may change it.
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) return Error("read " + path + ": " + LowerFirst(std::strerror(err)));
  return Parse(text, path);
}

const AccessToken* AccessTokens::Find(std::string_view presented) const {
  const Digest digest = Sha256(presented);
  // Every entry is compared; the index of a match is picked without a
  // branch, so the time taken says nothing about which entry matched.
  size_t found = entries_.size();
  for (size_t i = 0; i < entries_.size(); ++i) {
    const size_t same =
        CRYPTO_memcmp(digest.data(), entries_[i].hash.data(), digest.size()) == 0 ? 1 : 0;
    // With same = 1 this is ~0, all ones, and found takes i. With same = 0 the subtraction wraps
    // to all ones, the mask is 0 and found stays.
    const size_t mask = ~(same - 1);  // all ones when equal
    found = (found & ~mask) | (i & mask);
  }
  // Without a match found is still entries_.size(). The pointer leads into this object, so the
  // caller must keep the set alive while using it.
  return found < entries_.size() ? &entries_[found].token : nullptr;
}

std::vector<std::string> AccessTokens::Names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.token.name);
  return out;
}

Result<NewAccessToken> MakeAccessToken(std::string_view name, std::string_view rights_text) {
  if (Status st = CheckName(name); !st.ok()) return st.error();
  auto rights = ParseRights(rights_text);
  if (!rights.ok()) return rights.error();
  unsigned char random[32];
  // RAND_bytes returns 1 on success; on any other result the buffer must not become a token.
  if (RAND_bytes(random, sizeof random) != 1) return Error("cannot draw random bytes for a token");
  NewAccessToken out;
  out.token = std::string(kTokenPrefix) +
              HexEncode(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
  // Wipes the raw bytes in a way the optimizer may not drop, unlike a plain memset before the
  // buffer goes out of use.
  OPENSSL_cleanse(random, sizeof random);
  const Digest digest = Sha256(out.token);
  // The rights are written from the parsed mask, so "read,record" comes out as "record,read". The
  // line has no line feed; the caller adds it.
  out.line = Format(
      "%v %v%v %v", name, kHashPrefix,
      HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())),
      RightsText(*rights));
  return out;
}

}  // namespace nalu::http
