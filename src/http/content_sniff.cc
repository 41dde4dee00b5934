/*
 * Tries its tests in a fixed order over the first 512 bytes: HTML tags, an XML declaration, exact
 * signatures, masked signatures, then a scan for binary bytes. The first hit decides the answer,
 * so moving a stage or a table entry can change results. Only the HTML and XML tests skip leading
 * whitespace; signatures must start at byte 0. The tables hold views of literals, so nothing is
 * allocated and the returned view stays valid for the whole program.
 */
#include "http/content_sniff.h"

#include <array>
#include <cstdint>

namespace nalu::http {

namespace {

constexpr size_t kSniffLen = 512;

bool IsWhitespace(uint8_t b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

size_t SkipWhitespace(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && IsWhitespace(static_cast<uint8_t>(d[i]))) ++i;
  return i;
}

// An HTML tag start such as "<HTML": matched case-insensitively after
// leading whitespace, and followed by a space or ">".
bool MatchHTMLTag(std::string_view d, std::string_view tag) {
  d.remove_prefix(SkipWhitespace(d));
  // The extra byte is the terminator read below, so input that ends right after the tag, such as
  // "<html" alone, is no match.
  if (d.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    char c = d[i];
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). Only letters of the tag are folded: '<'
    // (0x3C) would become 0x1C and never match.
    if (tag[i] >= 'A' && tag[i] <= 'Z') c = static_cast<char>(c & 0xDF);
    if (c != tag[i]) return false;
  }
  char next = d[tag.size()];
  return next == ' ' || next == '>';
}

// `pattern` compared byte for byte, '?' positions in `mask` match anything.
bool MatchMasked(std::string_view d, std::string_view pattern, std::string_view mask) {
  if (d.size() < pattern.size()) return false;
  // `mask` is read at each index of `pattern`, so it must be at least as long.
  for (size_t i = 0; i < pattern.size(); ++i)
    if (mask[i] != '?' && d[i] != pattern[i]) return false;
  return true;
}

// substr stops at the end of `d`, so data shorter than `p` compares unequal instead of being read
// past its end.
bool HasPrefix(std::string_view d, std::string_view p) { return d.substr(0, p.size()) == p; }

// Tab, line feed, form feed, carriage return and escape (0x1B) count as text, and so do bytes from
// 0x80 up, which keeps UTF-8 text from being taken for binary.
bool IsBinaryByte(uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

struct Exact {
  std::string_view sig;
  std::string_view type;
};

using namespace std::string_view_literals;

// The sv suffix keeps zero bytes in the length. Without it a signature that starts with a zero
// byte would become an empty view, which is a prefix of everything.
constexpr std::array kExact = {
    Exact{"%PDF-"sv, "application/pdf"sv},
    Exact{"%!PS-Adobe-"sv, "application/postscript"sv},
    Exact{"\xFE\xFF"sv, "text/plain; charset=utf-16be"sv},
    Exact{"\xFF\xFE"sv, "text/plain; charset=utf-16le"sv},
    Exact{"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"sv},
    Exact{"\x00\x00\x01\x00"sv, "image/x-icon"sv},
    Exact{"\x00\x00\x02\x00"sv, "image/x-icon"sv},
    Exact{"BM"sv, "image/bmp"sv},
    Exact{"GIF87a"sv, "image/gif"sv},
    Exact{"GIF89a"sv, "image/gif"sv},
    Exact{"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv},
    Exact{"\xFF\xD8\xFF"sv, "image/jpeg"sv},
    Exact{"ID3"sv, "audio/mpeg"sv},
    Exact{"OggS\x00"sv, "application/ogg"sv},
    Exact{"MThd\x00\x00\x00\x06"sv, "audio/midi"sv},
    Exact{"\x1A\x45\xDF\xA3"sv, "video/webm"sv},
    Exact{"\x00\x01\x00\x00"sv, "font/ttf"sv},
    Exact{"OTTO"sv, "font/otf"sv},
    Exact{"ttcf"sv, "font/collection"sv},
    Exact{"wOFF"sv, "font/woff"sv},
    Exact{"wOF2"sv, "font/woff2"sv},
    Exact{"\x1F\x8B\x08"sv, "application/x-gzip"sv},
    Exact{"PK\x03\x04"sv, "application/zip"sv},
    Exact{"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
    Exact{"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
    Exact{"\x00\x61\x73\x6D"sv, "application/wasm"sv},
};

struct Masked {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

constexpr std::array kMasked = {
    Masked{"RIFF\0\0\0\0WEBPVP"sv, "xxxx????xxxxxx"sv, "image/webp"sv},
    Masked{"FORM\0\0\0\0AIFF"sv, "xxxx????xxxx"sv, "audio/aiff"sv},
    Masked{"RIFF\0\0\0\0AVI "sv, "xxxx????xxxx"sv, "video/avi"sv},
    Masked{"RIFF\0\0\0\0WAVE"sv, "xxxx????xxxx"sv, "audio/wave"sv},
};

// Letters must be upper case here, because MatchHTMLTag folds the input only at those positions.
// "<B" does not catch "<BODY>", since a space or ">" must follow the tag.
constexpr std::array kHTMLTags = {
    "<!DOCTYPE HTML"sv,
    "<HTML"sv,
    "<HEAD"sv,
    "<SCRIPT"sv,
    "<IFRAME"sv,
    "<H1"sv,
    "<DIV"sv,
    "<FONT"sv,
    "<TABLE"sv,
    "<A"sv,
    "<STYLE"sv,
    "<TITLE"sv,
    "<B"sv,
    "<BODY"sv,
    "<BR"sv,
    "<P"sv,
    "<!--"sv,
};

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  for (auto tag : kHTMLTags)
    if (MatchHTMLTag(data, tag)) return "text/html; charset=utf-8";
  if (HasPrefix(data.substr(SkipWhitespace(data)), "<?xml")) return "text/xml; charset=utf-8";
  for (const auto& e : kExact)
    if (HasPrefix(data, e.sig)) return e.type;
  for (const auto& m : kMasked)
    if (MatchMasked(data, m.pattern, m.mask)) return m.type;
  // This scan has to come last: a PNG signature, for one, holds the binary byte 0x1A. Empty input
  // matches nothing above and has no byte to find here, so it ends as plain text.
  for (char c : data)
    if (IsBinaryByte(static_cast<uint8_t>(c))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace nalu::http
