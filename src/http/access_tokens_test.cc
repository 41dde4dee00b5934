// The access-token file: its format and the refusal of each kind of bad
// line, finding a token by its hash, and tokens made by MakeAccessToken.
#include "http/access_tokens.h"

#include <gtest/gtest.h>

#include <string>

#include "util/testing/temp_dir.h"

namespace nalu::http {
namespace {

// SHA-256 of "secret-a" and "secret-b".
constexpr const char* kHashA =
    "sha256:8766b9cb08e6040b704f1e3ee1e186efccf2635b1d2634d6525333007e6aeae1";
// Both constants include the "sha256:" prefix, so they can serve as the second field of a line as
// they are.
constexpr const char* kHashB =
    "sha256:ff492ef788c89b555e6f738b33d2422f57dbb6656af2402155672c5f123a90af";

// The text mixes what the format tolerates: comments, an empty line, leading blanks, a tab, a
// carriage return and a last line without a line feed.
TEST(AccessTokensTest, FindsEachTokenByItsHashAndNothingElse) {
  const std::string text = std::string("# tokens of the product\n\n") + "  instances\t" + kHashA +
                           "  record \r\n" + "   # finance below\n" + "finance.team " + kHashB +
                           " read,record";  // no final line feed
  auto tokens = AccessTokens::Parse(text, "tokens");
  ASSERT_TRUE(tokens.ok()) << tokens.error().message();
  EXPECT_EQ(tokens->Names(), (std::vector<std::string>{"instances", "finance.team"}));

  // Find hashes the exact bytes, so a trailing blank or another letter case makes a different
  // token. The empty text is hashed like any other and matches nothing.
  struct Case {
    const char* presented;
    const char* name;  // nullptr: not found
    Rights rights;
  } cases[] = {
      {"secret-a", "instances", RightBit(Right::kRecord)},
      {"secret-b", "finance.team", RightBit(Right::kRecord) | RightBit(Right::kRead)},
      {"secret-a ", nullptr, 0},
      {"Secret-a", nullptr, 0},
      {"", nullptr, 0},
      // The stored hash itself is no token.
      {kHashA, nullptr, 0},
  };
  for (const auto& c : cases) {
    const AccessToken* t = tokens->Find(c.presented);
    if (c.name == nullptr) {
      EXPECT_EQ(t, nullptr) << c.presented;
      continue;
    }
    // Fatal, because t is dereferenced next.
    ASSERT_NE(t, nullptr) << c.presented;
    EXPECT_EQ(t->name, c.name);
    EXPECT_EQ(t->rights, c.rights) << c.presented;
  }
}

TEST(AccessTokensTest, BadLinesAreRefusedNamingTheLine) {
  const std::string a = std::string("a ") + kHashA + " read\n";
  // Most cases break one rule each. kHashB + 7 skips the seven characters of the prefix; 63 'a'
  // and a 'g' have the right length, so the digits themselves must be refused. The last two cases
  // separate the duplicate checks: the same name with another hash, then another name with the
  // same hash. A '#' after the rights starts no comment and adds fields.
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "t.txt: no access token in the file"},
      {"# only a comment\n\n", "t.txt: no access token in the file"},
      {a + "b " + kHashB + " write\n", "t.txt:2: unknown right \"write\" (known: record, read)"},
      {a + "b " + kHashB + " read,\n", "t.txt:2: unknown right \"\" (known: record, read)"},
      {a + "b " + kHashB + " Read\n", "t.txt:2: unknown right \"Read\" (known: record, read)"},
      {a + "\nb " + kHashB + "\n",
       "t.txt:3: expected 3 fields (name, sha256:<hash>, rights), found 2"},
      {a + "b " + kHashB + " read # note\n",
       "t.txt:2: expected 3 fields (name, sha256:<hash>, rights), found 5"},
      {"b sha256:abc read\n",
       "t.txt:1: invalid hash: expected \"sha256:\" and 64 hexadecimal digits"},
      {std::string("b ") + (kHashB + 7) + " read\n",
       "t.txt:1: invalid hash: expected \"sha256:\" and 64 hexadecimal digits"},
      {"b sha256:" + std::string(63, 'a') + "g read\n",
       "t.txt:1: invalid hash: expected \"sha256:\" and 64 hexadecimal digits"},
      {"b/c " + std::string(kHashB) + " read\n",
       "t.txt:1: invalid token name \"b/c\": use letters, digits, '.', '_' and '-'"},
      {a + "a " + kHashB + " record\n", "t.txt:2: token name \"a\" already used on line 1"},
      {a + "b " + kHashA + " record\n", "t.txt:2: the same token as on line 1"},
  };
  for (const auto& c : cases) {
    auto tokens = AccessTokens::Parse(c.text, "t.txt");
    ASSERT_FALSE(tokens.ok()) << c.text;
    EXPECT_EQ(tokens.error().message(), c.error) << c.text;
  }
}

// Covers the two ways Load can fail here: a file that opens but does not parse, and one that
// cannot be opened.
TEST(AccessTokensTest, LoadReadsTheFileAndNamesAnUnreadableOne) {
  nalu::testing::TempDir dir;
  const std::string good = dir.Write("good", std::string("a ") + kHashA + " read\n");
  auto tokens = AccessTokens::Load(good);
  ASSERT_TRUE(tokens.ok()) << tokens.error().message();
  EXPECT_NE(tokens->Find("secret-a"), nullptr);

  // The full path must appear as the source in the parse error, since Load passes its path on to
  // Parse.
  const std::string bad = dir.Write("bad", "a sha256:00 read\n");
  auto refused = AccessTokens::Load(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            bad + ":1: invalid hash: expected \"sha256:\" and 64 hexadecimal digits");

  // This name was not written to the directory. The reason is the system's text with its first
  // letter lowered.
  auto missing = AccessTokens::Load(dir.path() + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + dir.path() + "/none: no such file or directory");
}

// The text read back need not equal the text given: order is normalized and repeats are folded, so
// "read,record" returns as "record,read" and "read,read" as "read".
TEST(AccessTokensTest, RightsReadAndWriteInOneOrder) {
  struct Case {
    const char* text;
    Rights want;
    const char* back;
  } cases[] = {
      {"record", RightBit(Right::kRecord), "record"},
      {"read", RightBit(Right::kRead), "read"},
      {"read,record", RightBit(Right::kRecord) | RightBit(Right::kRead), "record,read"},
      {"read,read", RightBit(Right::kRead), "read"},
  };
  for (const auto& c : cases) {
    auto r = ParseRights(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, c.want) << c.text;
    EXPECT_EQ(RightsText(*r), c.back);
  }
  // A blank does not separate rights, so "record read" is one unknown name; ",read" starts with an
  // empty name; "all" is no shorthand for both rights.
  for (const char* bad : {"", "record read", ",read", "all"}) {
    EXPECT_FALSE(ParseRights(bad).ok()) << bad;
  }
}

// Follows tokens from creation through a parsed file to Find, so the written line and the parser
// must agree on format and hash.
TEST(AccessTokensTest, AMadeTokenIsLetInByItsLineAndOnlyByIt) {
  auto one = MakeAccessToken("instances", "record");
  auto two = MakeAccessToken("finance", "read,record");
  ASSERT_TRUE(one.ok() && two.ok());
  // Equal tokens would mean the random bytes were not used; 256 random bits do not repeat by
  // chance in practice.
  EXPECT_NE(one->token, two->token);
  EXPECT_TRUE(one->token.starts_with("nalu_")) << one->token;
  EXPECT_EQ(one->token.size(), 5u + 64u);
  EXPECT_TRUE(two->line.starts_with("finance sha256:")) << two->line;
  // The rights were given as "read,record" and must be written record first.
  EXPECT_TRUE(two->line.ends_with(" record,read")) << two->line;
  EXPECT_EQ(one->line.find(one->token), std::string::npos) << "the line must not hold the token";

  // The made lines carry no line feed, so it is added here to keep them apart.
  auto tokens = AccessTokens::Parse(one->line + "\n" + two->line + "\n", "made");
  ASSERT_TRUE(tokens.ok()) << tokens.error().message();
  const AccessToken* found = tokens->Find(one->token);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name, "instances");
  EXPECT_EQ(found->rights, RightBit(Right::kRecord));
  EXPECT_EQ(tokens->Find(two->token)->name, "finance");
  // One missing character changes the whole hash, so a shortened token is not found.
  EXPECT_EQ(tokens->Find(one->token.substr(0, one->token.size() - 1)), nullptr);

  // The name and the rights go through the same checks as a file line, but the messages have no
  // source or line number in front, as there is no file.
  EXPECT_EQ(MakeAccessToken("a b", "read").error().message(),
            "invalid token name \"a b\": use letters, digits, '.', '_' and '-'");
  EXPECT_EQ(MakeAccessToken("a", "write").error().message(),
            "unknown right \"write\" (known: record, read)");
}

}  // namespace
}  // namespace nalu::http
