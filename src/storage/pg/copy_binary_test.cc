/*
 * Encodes COPY streams by hand and checks what the reader makes of them. Encode turns a sample
 * tuple into bytes, Stream puts all the samples between a header and the trailer, and ReadAll
 * feeds the pieces in turn and copies out each row before the next Feed. The tests vary where the
 * stream is cut, damage it, or read single fields through CopyRow's typed getters.
 */
#include "storage/pg/copy_binary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nalu::pg {
namespace {

using ::testing::HasSubstr;
using Tuple = std::vector<std::optional<std::string>>;

// Three names make three the only field count the reader accepts here. The array is static, so it
// outlives each reader that keeps a span of it.
constexpr std::string_view kColumns[] = {"name", "count", "stats"};

// Writes the highest byte first by shifting 24, 16, 8 and 0 bits: 0x10000000 becomes the bytes 10
// 00 00 00.
void Put32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
}
void Put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v & 0xFF);
}
std::string Int8(int64_t v) {
  std::string s;
  // The value goes to unsigned before the shift, so no sign bits are drawn in; the smallest int64
  // comes out as 80 and seven zero bytes.
  Put32(s, static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
  Put32(s, static_cast<uint32_t>(v));
  return s;
}

std::string Header(uint32_t flags = 0, std::string extension = "") {
  // The length is given because the signature's eleventh byte is a NUL, at which a string built
  // from the pointer alone would stop.
  std::string s("PGCOPY\n\377\r\n\0", 11);
  Put32(s, flags);
  Put32(s, static_cast<uint32_t>(extension.size()));
  return s + extension;
}
std::string Encode(const Tuple& t) {
  std::string s;
  Put16(s, static_cast<uint16_t>(t.size()));
  for (const auto& f : t) {
    if (!f) {
      // NULL is the length -1 with no bytes after it, while an empty string is the length 0; the
      // two must stay distinct.
      Put32(s, 0xFFFFFFFF);
      continue;
    }
    Put32(s, static_cast<uint32_t>(f->size()));
    s += *f;
  }
  return s;
}
// The trailer stands where a tuple's field count would, as a 16-bit -1.
std::string Trailer() { return std::string("\xFF\xFF", 2); }

// Values a CSV writer has to take care of, and bytes a text format would
// escape: the binary form carries them as they are.
const std::vector<Tuple> kTuples = {
    {"plain", Int8(1), "\x01{}"},
    {"comma, \"quote\"\nnew line\\tab\t", Int8(-9223372036854775807 - 1), std::nullopt},
    {"", Int8(0), "\x01{\"k\": \"\xC3\xA4\xE2\x82\xAC\"}"},
    {std::nullopt, std::nullopt, std::nullopt},
    {std::string("nul\0byte", 8), Int8(9223372036854775807), "\x01null"},
};

std::string Stream() {
  std::string s = Header(0x10000000u, "ext");  // a bit from 17-31 and an extension: skipped
  for (const auto& t : kTuples) s += Encode(t);
  return s + Trailer();
}

// Reads `pieces` in turn; the tuples read, or the first error.
Result<std::vector<Tuple>> ReadAll(const std::vector<std::string>& pieces, bool* ended = nullptr) {
  CopyBinaryReader reader(kColumns);
  std::vector<Tuple> out;
  CopyRow row;
  for (const auto& p : pieces) {
    reader.Feed(p);
    while (true) {
      auto next = reader.Next(row);
      if (!next.ok()) return next.error();
      // False means that the piece is used up or the trailer was read; either way the next piece
      // is fed, so data after the trailer still reaches the reader.
      if (!*next) break;
      Tuple t;
      for (int i = 0; i < row.size(); ++i) {
        // The row only points into the fed data or the reader's buffer, so the bytes are copied.
        // IsNull is asked first, since Bytes gives "" for NULL and for an empty field alike.
        t.push_back(row.IsNull(i) ? std::nullopt : std::optional(std::string(row.Bytes(i))));
      }
      out.push_back(std::move(t));
    }
  }
  // Both are needed: ended() alone would also hold with unread bytes behind the trailer. After an
  // error `ended` keeps the caller's value.
  if (ended) *ended = reader.ended() && reader.idle();
  return out;
}

TEST(CopyBinaryReaderTest, ReadsTheSameTuplesWhereverTheDataIsCut) {
  const std::string all = Stream();
  std::vector<std::vector<std::string>> cuts = {{all}};
  // The cut runs from 0 to the full size, so the first or the second piece may be empty.
  for (size_t at = 0; at <= all.size(); ++at) cuts.push_back({all.substr(0, at), all.substr(at)});
  std::vector<std::string> bytes;
  // One byte per piece makes the reader resume inside each length, count and value.
  for (char c : all) bytes.emplace_back(1, c);
  cuts.push_back(bytes);
  for (const auto& pieces : cuts) {
    bool ended = false;
    auto got = ReadAll(pieces, &ended);
    ASSERT_TRUE(got.ok()) << got.error().message() << " (first piece " << pieces[0].size() << ")";
    EXPECT_EQ(*got, kTuples) << "first piece " << pieces[0].size();
    EXPECT_TRUE(ended) << "first piece " << pieces[0].size();
  }
}

TEST(CopyBinaryReaderTest, AStreamCutShortIsNotEnded) {
  const std::string all = Stream();
  // The header takes 22 bytes here (11 + 4 + 4 + 3), so a cut at 30 falls two bytes into "plain",
  // after the field count and the first length. A cut at 5 splits the signature, and the last one
  // splits the trailer.
  for (size_t at : {size_t{0}, size_t{5}, size_t{30}, all.size() - 1}) {
    // Starts as true so that the false expected below must come from ReadAll.
    bool ended = true;
    auto got = ReadAll({all.substr(0, at)}, &ended);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_FALSE(ended) << "cut at " << at;
  }
}

TEST(CopyBinaryReaderTest, RefusesWhatIsNotTheFormat) {
  const std::string tuple = Encode(kTuples[0]);
  struct Case {
    const char* name;
    std::string data;
    const char* error;
  };
  // Each stream is broken in one place. Bit 16 gives flags 65536, and the negative length is FF FF
  // FF FE, -2, because -1 would be a valid NULL.
  const Case cases[] = {
      {"text COPY", "plain\t1\t{}\n", "no signature"},
      {"signature cut and wrong", std::string("PGCOPY\n\377\r\n\1", 11), "no signature"},
      {"OIDs", Header(1u << 16) + tuple, "flags 65536"},
      {"an incompatible flag", Header(1u) + tuple, "flags 1"},
      {"too few fields", Header() + Encode({"a", Int8(1)}), "a tuple of 2 fields, want 3"},
      {"a negative length", Header() + std::string("\0\3\xFF\xFF\xFF\xFE", 6), "length -2"},
      {"data after the trailer", Header() + tuple + Trailer() + tuple, "data after the trailer"},
  };
  for (const auto& c : cases) {
    auto got = ReadAll({c.data});
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_THAT(got.error().message(), HasSubstr("malformed binary COPY data: ")) << c.name;
    EXPECT_THAT(got.error().message(), HasSubstr(c.error)) << c.name;
  }
  // A failed reader stays failed, whatever comes next.
  CopyBinaryReader reader(kColumns);
  CopyRow row;
  reader.Feed("junk");
  EXPECT_FALSE(reader.Next(row).ok());
  // This stream is well-formed by itself, so only the remembered failure can make the next call
  // fail.
  reader.Feed(Header() + tuple);
  EXPECT_FALSE(reader.Next(row).ok());
}

TEST(CopyRowTest, ReadsFieldsAsTheTextRowDoes) {
  CopyBinaryReader reader(kColumns);
  CopyRow row;
  // A named string, since the rows point into it until the end of the test. The last tuple has the
  // right number of fields but a two-byte count and a jsonb version of 2: Next accepts it, and
  // only the typed getters fail.
  std::string data = Header() + Encode(kTuples[1]) + Encode(kTuples[3]) + Encode(kTuples[2]) +
                     Encode({"x", "\1\2", "\2{}"}) + Trailer();
  reader.Feed(data);

  ASSERT_TRUE(*reader.Next(row));
  EXPECT_EQ(*row.String(0), "comma, \"quote\"\nnew line\\tab\t");
  EXPECT_EQ(*row.Int64(1), -9223372036854775807 - 1);
  EXPECT_EQ(*row.JSON(2), "");  // NULL stats read as empty

  ASSERT_TRUE(*reader.Next(row));
  EXPECT_EQ(row.String(0).error().message(), "cannot scan NULL into string (column name)");
  EXPECT_EQ(row.Int64(1).error().message(), "cannot scan NULL into int64 (column count)");

  ASSERT_TRUE(*reader.Next(row));
  EXPECT_EQ(*row.String(0), "");
  EXPECT_FALSE(row.IsNull(0));
  // The leading version byte 1 is not part of the JSON text.
  EXPECT_EQ(*row.JSON(2), "{\"k\": \"\xC3\xA4\xE2\x82\xAC\"}");

  ASSERT_TRUE(*reader.Next(row));
  EXPECT_EQ(row.Int64(1).error().message(), "cannot scan 2 bytes into int64 (column count)");
  EXPECT_EQ(row.JSON(2).error().message(), "cannot scan jsonb of version 2 (column stats)");

  // False alone could also mean that more bytes are needed; ended() tells the two apart.
  EXPECT_FALSE(*reader.Next(row));
  EXPECT_TRUE(reader.ended());
}

}  // namespace
}  // namespace nalu::pg
