/*
 * Tests the text, JSON and database forms of `ID` against one sample value and its exact bytes.
 * Tables of inputs pair a result with either success or a complete error message, which also fixes
 * the order in which the checks apply. The tests that read into an existing object also make sure
 * that a failed read leaves it as it was.
 */
#include "records/id.h"

#include <gtest/gtest.h>

namespace nalu::records {
namespace {

constexpr char kHex[] = "0123456789abcdef0123456789abcdef01234567";

// Takes the result without checking it, which holds because `kHex` has exactly 40 valid digits.
ID Sample() { return *IDFromHexString(kHex); }

TEST(IDTest, FromHexString) {
  struct Case {
    std::string in;
    const char* text;  // String() on success
    const char* err;
  };
  // Lengths 39, 42 and 0 fail the size check, as their halves are 19, 21 and 0. Length 41 halves
  // to 20 and gets through to the decoder, which complains about the odd count. Upper-case digits
  // are accepted but come back in lower case. In the bad-digit rows a printable character is
  // quoted, while a space, a newline and a byte above 0x7f are shown as hexadecimal numbers.
  const Case cases[] = {
      {kHex, kHex, nullptr},
      {"0123456789ABCDEF0123456789ABCDEF01234567", kHex, nullptr},
      {std::string(39, 'a'), nullptr,
       "cannot decode resource id, expected value of size 40 but got 39: "
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {std::string(42, 'a'), nullptr,
       "cannot decode resource id, expected value of size 40 but got 42: "
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"", nullptr, "cannot decode resource id, expected value of size 40 but got 0: "},
      {std::string(41, 'a'), nullptr, "odd number of hexadecimal digits: 41"},
      // A bad trailing character is reported before the odd length.
      {std::string(40, 'a') + "g", nullptr, "invalid hexadecimal digit 'g' at offset 40"},
      {"g" + std::string(39, '0'), nullptr, "invalid hexadecimal digit 'g' at offset 0"},
      {std::string(39, '0') + "g", nullptr, "invalid hexadecimal digit 'g' at offset 39"},
      {std::string(20, '0') + " " + std::string(19, '0'), nullptr,
       "invalid hexadecimal digit 0x20 at offset 20"},
      {std::string(20, '0') + "\n" + std::string(19, '0'), nullptr,
       "invalid hexadecimal digit 0x0a at offset 20"},
      {std::string(20, '0') + "\xe9" + std::string(19, '0'), nullptr,
       "invalid hexadecimal digit 0xe9 at offset 20"},
  };
  for (const auto& c : cases) {
    auto r = IDFromHexString(c.in);
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->String(), c.text);
    }
  }
}

TEST(IDTest, TextForms) {
  ID id = Sample();
  // The cuts fall after digits 3 and 6, leaving 34 digits in the last part.
  EXPECT_EQ(id.PathString(), "012/345/6789abcdef0123456789abcdef01234567");
  EXPECT_EQ(id.MarshalJSON(), std::string("\"") + kHex + "\"");
  EXPECT_EQ(id.Value(), std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab"
                                    "\xcd\xef\x01\x23\x45\x67",
                                    20));
  EXPECT_EQ(ID().String(), std::string(40, '0'));
  EXPECT_EQ(ID().PathString(), "000/000/" + std::string(34, '0'));
}

TEST(IDTest, IsInitialized) {
  EXPECT_FALSE(ID().IsInitialized());
  std::array<uint8_t, 20> last{};
  // Only the last byte is set, so the check must look through all 20 before it may answer no.
  last[19] = 1;
  EXPECT_TRUE(ID(last).IsInitialized());
  EXPECT_TRUE(Sample().IsInitialized());
}

TEST(IDTest, UnmarshalJSON) {
  struct Case {
    std::string raw;
    const char* err;  // nullptr: decodes to Sample()
  };
  // Dropping the first and last byte of null leaves `ul`, hence the size of 2 in its message. A
  // single quote and an empty input are too short to have both quotes, and get a different
  // message.
  const Case cases[] = {
      {std::string("\"") + kHex + "\"", nullptr},
      // The enclosing bytes are dropped without being checked.
      {std::string("x") + kHex + "y", nullptr},
      {"\"\"", "cannot decode resource id, expected value of size 40 but got 0: "},
      {"null", "cannot decode resource id, expected value of size 40 but got 2: ul"},
      {"\"", "invalid id: \""},
      {"", "invalid id: "},
      {"\"" + std::string(41, '0') + "\"", "odd number of hexadecimal digits: 41"},
      {"\"" + std::string(39, '0') + "z\"", "invalid hexadecimal digit 'z' at offset 39"},
  };
  for (const auto& c : cases) {
    // Starts as all zero, so any partial write on failure that set a nonzero byte would show up as
    // initialized.
    ID id;
    Status st = id.UnmarshalJSON(c.raw);
    if (c.err) {
      ASSERT_FALSE(st.ok()) << c.raw;
      EXPECT_EQ(st.error().message(), c.err);
      EXPECT_FALSE(id.IsInitialized()) << "failure must keep the old content";
    } else {
      ASSERT_TRUE(st.ok()) << st.error().message();
      EXPECT_EQ(id, Sample());
    }
  }
}

TEST(IDTest, Scan) {
  std::array<uint8_t, 20> raw{};
  // Gives the bytes F0 to FF followed by F0 to F3. None is a hexadecimal digit in ASCII, so the
  // value can only be accepted as raw bytes.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(0xF0 + i % 16);
  const std::string raw_bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
  struct Case {
    DBValue v;
    ID want;
    const char* err;
  };
  // Byte strings are covered at three lengths: 20 is taken raw, 40 is read as hexadecimal text,
  // and 3 fails with the same message as text would. In the rows with an error, the wanted `ID` is
  // only a filler that is not compared.
  const Case cases[] = {
      {DBValue::Text(kHex), Sample(), nullptr},
      {DBValue::Bytes(raw_bytes), ID(raw), nullptr},
      {DBValue::Bytes(kHex), Sample(), nullptr},
      // 20 bytes that happen to be hexadecimal digits are still taken raw.
      {DBValue::Bytes(std::string(20, 'a')),
       ID(std::array<uint8_t, 20>{'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a',
                                  'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a'}),
       nullptr},
      {DBValue(), ID(), "resource-id is nil"},
      {DBValue::Int64(7), ID(), "incompatible type int64 for resource id, cannot parse"},
      {DBValue::Other("double precision"), ID(),
       "incompatible type double precision for resource id, cannot parse"},
      {DBValue::Text("abc"), ID(),
       "cannot decode resource id, expected value of size 40 but got 3: abc"},
      {DBValue::Bytes("abc"), ID(),
       "cannot decode resource id, expected value of size 40 but got 3: abc"},
  };
  for (const auto& c : cases) {
    // Starts from the sample rather than zero, so a failure that cleared the object would be
    // noticed.
    ID id = Sample();
    Status st = id.Scan(c.v);
    if (c.err) {
      ASSERT_FALSE(st.ok()) << c.v.TypeName();
      EXPECT_EQ(st.error().message(), c.err);
      EXPECT_EQ(id, Sample()) << "failure must keep the old content";
    } else {
      ASSERT_TRUE(st.ok()) << st.error().message();
      EXPECT_EQ(id, c.want);
    }
  }
}

}  // namespace
}  // namespace nalu::records
