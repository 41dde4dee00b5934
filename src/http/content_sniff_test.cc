/*
 * Runs DetectContentType over a table of short bodies and compares the full returned type,
 * printing the case name on a mismatch.
 */
#include "http/content_sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace nalu::http {
namespace {

TEST(DetectContentTypeTest, Signatures) {
  using namespace std::string_literals;
  struct Case {
    std::string name, data, want;
  };
  // Bodies with zero bytes need the s suffix, or the string would end at the first zero. The
  // "binary" literal is split because \x00 would otherwise take the following "cd" as more hex
  // digits. In the last case the zero sits at index 512, the first byte beyond the sniffed part.
  const Case cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"zip", "PK\x03\x04\x14\x00\x08\x00"s, "application/zip"},
      {"gzip", "\x1f\x8b\x08\x00\x00\x00"s, "application/x-gzip"},
      {"png", "\x89PNG\r\n\x1a\n\x00\x00"s, "image/png"},
      {"gif", "GIF89a...", "image/gif"},
      {"jpeg", "\xff\xd8\xff\xe0"s, "image/jpeg"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"html after whitespace, any case", "\n  <!doctype html><p>", "text/html; charset=utf-8"},
      {"html tag needs a terminator", "<html>", "text/html; charset=utf-8"},
      {"not a tag", "<htmlx>", "text/plain; charset=utf-8"},
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"text", "a,b\n1,2\n", "text/plain; charset=utf-8"},
      {"json", "{\"a\":1}", "text/plain; charset=utf-8"},
      {"binary",
       "ab\x00"
       "cd"s,
       "application/octet-stream"},
      {"binary after 512 bytes is not seen", std::string(512, 'a') + "\x00"s,
       "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.name;
}

}  // namespace
}  // namespace nalu::http
