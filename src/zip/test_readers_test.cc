// The strict readers the other tests and the fuzz target rely on refuse
// what they claim to refuse; a reader that accepted anything would make
// those checks empty.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zip/testing/archive.h"
#include "zip/testing/csv_reader.h"
#include "zip/testing/zip_reader.h"

namespace nalu::zip {
namespace {

namespace zt = nalu::zip::testing;

TEST(StrictCSVReaderTest, AcceptsTheWriterFormsAndRefusesOthers) {
  struct Case {
    const char* text;
    std::vector<zt::CSVRecord> records;  // empty with ok false: refused
    bool ok;
  };
  const Case cases[] = {
      {"", {}, true},
      {"\n", {{""}}, true},
      {"a,,b\n\"x,\"\"y\"\"\n\",c\n", {{"a", "", "b"}, {"x,\"y\"\n", "c"}}, true},
      {"a,b", {}, false},         // no final line feed
      {"a,\"b\"c\n", {}, false},  // text after the closing quote
      {"a\"b\n", {}, false},      // quote in a bare field
      {"a\r\n", {}, false},       // carriage return in a bare field
      {"\"open\n", {}, false},    // quote never closed
      {"a,b\nc,", {}, false},     // last record cut after a comma
  };
  for (const Case& c : cases) {
    auto got = zt::ReadCSV(c.text);
    EXPECT_EQ(got.ok(), c.ok) << c.text;
    if (got.ok() && c.ok) {
      EXPECT_EQ(*got, c.records) << c.text;
    }
  }
}

TEST(StrictZipReaderTest, RefusesDamagedArchives) {
  auto archive = zt::WriteArchive({{{"a", "c", Time::FromUnix(1)}, "hello hello hello"}});
  ASSERT_TRUE(archive.ok());
  const std::string good = *archive;
  ASSERT_TRUE(zt::ReadZip(good).ok()) << zt::ReadZip(good).error().message();

  // Local header: 30 bytes, the name "a", 20 bytes of ZIP64 extra, 9 of
  // extended timestamp; then the data and the 24-byte descriptor.
  constexpr size_t kLocalFlags = 6, kLocalZip64Size = 30 + 1 + 4, kData = 30 + 1 + 29;
  size_t descriptor = good.find("PK\x07\x08");
  ASSERT_NE(descriptor, std::string::npos);
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* error;
  };
  const Case cases[] = {
      {"UTF-8 flag only in the local header", [&](std::string& a) { a[kLocalFlags + 1] |= 8; },
       "local flags differ"},
      {"size in the local ZIP64 extra", [&](std::string& a) { a[kLocalZip64Size] = 1; },
       "local ZIP64 extra field is not two zero sizes"},
      {"a data byte", [&](std::string& a) { a[kData + 2] ^= 0x55; }, "entry a"},
      {"size in the descriptor", [&](std::string& a) { a[descriptor + 16] ^= 1; },
       "data descriptor differs from the central record"},
      {"archive comment", [](std::string& a) { a += "x"; }, "no end record at the end"},
      {"bytes between the entry and the central directory",
       [&](std::string& a) { a.insert(descriptor + 24, "x"); }, "zip:"},
  };
  for (const Case& c : cases) {
    std::string damaged = good;
    c.damage(damaged);
    auto read = zt::ReadZip(damaged);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_NE(read.error().message().find(c.error), std::string::npos)
        << c.name << ": " << read.error().message();
  }
}

}  // namespace
}  // namespace nalu::zip
