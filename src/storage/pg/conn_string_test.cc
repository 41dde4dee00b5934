/*
 * Table-driven checks of reading, taking and dropping settings in both forms of connection string.
 * Each case gives an input and the exact text expected back, so a separator left behind or removed
 * once too often shows up as a difference.
 */
#include "storage/pg/conn_string.h"

#include <gtest/gtest.h>

#include <string>

namespace nalu::pg {
namespace {

// Flattens the settings to "key=[value]" joined by blanks, so one comparison covers their order,
// keys and decoded values. The brackets make an empty value or a stray blank visible.
std::string Params(std::string_view s) {
  std::string out;
  for (const ConnParam& p : ConnParams(s)) {
    if (!out.empty()) out += " ";
    out += p.key + "=[" + ConnParamValue(s, p) + "]";
  }
  return out;
}

// The first case has ':' both before the password and before the ports, and its "%40" must come
// back as '@'. Others check that a '#' ends the query and that a user info password precedes a
// parameter of the same name.
TEST(ConnStringTest, ReadsBothFormsAsLibpqWritesThem) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"postgresql://u:p%40ss@h1:5432,h2:5433/db?target_session_attrs=read-write&sslmode=disable",
       "password=[p@ss] target_session_attrs=[read-write] sslmode=[disable]"},
      {"postgres://u@h/db", ""},
      {"postgres://h/db?password=a%26b#frag", "password=[a&b]"},
      {"postgres://u:x@h/db?user=v&password=q", "password=[x] user=[v] password=[q]"},
      {"host=h1,h2 port=1,2 password = 'it\\'s a \\\\ secret'  dbname=x",
       "host=[h1,h2] port=[1,2] password=[it's a \\ secret] dbname=[x]"},
      {"host=db mypassword=keep", "host=[db] mypassword=[keep]"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Params(c.in), c.want) << c.in;
}

// A setting with another after it takes the separator behind it along, while the last one in a URI
// takes the '?' or '&' before it. In the key=value form the blank before a last setting stays,
// hence "host=h ". Keys must match whole.
TEST(ConnStringTest, TakesOneSettingOutWithItsSeparator) {
  struct Case {
    const char* in;
    const char* key;
    const char* value;
    const char* rest;
  } cases[] = {
      {"postgresql://u@h/db?pool_max_conns=7&sslmode=disable", "pool_max_conns", "7",
       "postgresql://u@h/db?sslmode=disable"},
      {"postgresql://u@h1,h2/db?sslmode=disable&pool_max_conns=2", "pool_max_conns", "2",
       "postgresql://u@h1,h2/db?sslmode=disable"},
      {"postgresql://u@h/db?pool_max_conns=2", "pool_max_conns", "2", "postgresql://u@h/db"},
      {"host=h pool_max_conns=9 dbname=x", "pool_max_conns", "9", "host=h dbname=x"},
      {"host=h pool_max_conns = '9'", "pool_max_conns", "9", "host=h "},
      {"host=h xpool_max_conns=9", "pool_max_conns", "", "host=h xpool_max_conns=9"},
      // The user info's password is not a parameter to take.
      {"postgresql://u:pw@h/db", "password", "", "postgresql://u:pw@h/db"},
  };
  for (const Case& c : cases) {
    // A copy, since the call edits its argument in place.
    std::string s = c.in;
    EXPECT_EQ(TakeConnParam(s, c.key), c.value) << c.in;
    EXPECT_EQ(s, c.rest) << c.in;
  }
}

TEST(ConnStringTest, DropsEveryCopyOfASettingEmptyOnesToo) {
  // libpq takes the last copy of a setting: a replacement appended after
  // dropping must not be overridden by one that was left, even an empty one
  // (which a loop over TakeConnParam's "" would stop at).
  struct Case {
    const char* in;
    const char* key;
    size_t dropped;
    const char* rest;
  } cases[] = {
      {"host=h password='' user=u password=x", "password", 2, "host=h user=u "},
      {"password='' host=h", "password", 1, "host=h"},
      // As libpq reads it, "host=h" is the password's value here.
      {"password= host=h", "password", 1, ""},
      {"host=h user=u", "password", 0, "host=h user=u"},
      {"postgresql://h/db?connect_timeout=3&sslmode=disable&connect_timeout=", "connect_timeout", 2,
       "postgresql://h/db?sslmode=disable"},
  };
  // In the first case one round leaves "host=h user=u password=x" and the next "host=h user=u ",
  // which makes the count 2.
  for (const Case& c : cases) {
    std::string s = c.in;
    EXPECT_EQ(DropConnParams(s, c.key), c.dropped) << c.in;
    EXPECT_EQ(s, c.rest) << c.in;
  }
}

}  // namespace
}  // namespace nalu::pg
