/*
 * Checks redaction on literal connection strings, and the SQLSTATE rules on sample codes from
 * inside and outside each group.
 */
#include "storage/pg/errors.h"

#include <gtest/gtest.h>

namespace nalu::pg {
namespace {

TEST(RedactConnStringTest, RemovesEveryPasswordForm) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The cases cover the URI's user part, its query, both at once, and key=value strings. Only the
  // value changes: quotes and the blanks around "=" stay, and mypassword is kept because the whole
  // key must match.
  const Case cases[] = {
      {"postgres://admin:pw%40x@db:5432/lic?sslmode=disable",
       "postgres://admin:xxxxx@db:5432/lic?sslmode=disable"},
      {"postgresql://admin@db/lic", "postgresql://admin@db/lic"},
      {"postgres://db/lic?user=a&password=secret&sslmode=require",
       "postgres://db/lic?user=a&password=xxxxx&sslmode=require"},
      {"postgres://u:p@h/d?password=q", "postgres://u:xxxxx@h/d?password=xxxxx"},
      {"host=db user=a password=secret dbname=lic", "host=db user=a password=xxxxx dbname=lic"},
      {"host=db password = 'it\\'s a \\\\ secret' dbname=lic",
       "host=db password = 'xxxxx' dbname=lic"},
      {"host=db mypassword=keep dbname=lic", "host=db mypassword=keep dbname=lic"},
      {"postgresql://u:pw@h1:5432,h2:5433/lic?target_session_attrs=read-write",
       "postgresql://u:xxxxx@h1:5432,h2:5433/lic?target_session_attrs=read-write"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactConnString(c.in), c.want) << c.in;
  }
}

TEST(RedactConnStringTest, ScrubsEchoedStringsAndDecodedPasswords) {
  std::string dsn = "postgres://admin:pa%24%24word@db/lic?bogus=1";
  // The message quotes the whole connection string, so it is replaced by the redacted form, and
  // the rest of the URI stays readable.
  EXPECT_EQ(ScrubSecrets("invalid URI query parameter in \"" + dsn + "\"", dsn),
            "invalid URI query parameter in \"postgres://admin:xxxxx@db/lic?bogus=1\"");
  // Here only the decoded password appears: %24 stands for "$", so a search for the spelling in
  // the URI would find nothing.
  EXPECT_EQ(ScrubSecrets("password pa$$word rejected", dsn), "password xxxxx rejected");
  // A quoted key=value password is scrubbed as written and as libpq reads it.
  const std::string kv = "host=db password='it\\'s-secret'";
  EXPECT_EQ(ScrubSecrets("bad password it's-secret", kv), "bad password xxxxx");
  EXPECT_EQ(ScrubSecrets(kv, kv), "host=db password='xxxxx'");
}

TEST(SqlstateKindTest, MapsClasses) {
  // 08006 and 23505 are decided by their first two characters and 57014 by the whole code; 42P01
  // matches no rule and falls through to kDatabase.
  EXPECT_EQ(KindForSqlstate("08006"), ErrorKind::kConnection);
  EXPECT_EQ(KindForSqlstate("57014"), ErrorKind::kCancelled);
  EXPECT_EQ(KindForSqlstate("23505"), ErrorKind::kInvalidInput);
  EXPECT_EQ(KindForSqlstate("42P01"), ErrorKind::kDatabase);
}

TEST(SqlstateKindTest, EndsSessionForReadOnlyAndShutdownCodes) {
  for (const char* code : {"25006", "57P01", "57P02", "57P03"}) {
    EXPECT_TRUE(EndsSession(code)) << code;
  }
  // Errors of one statement leave the session usable.
  for (const char* code : {"", "25001", "25P02", "57014", "23505", "40001", "57P04"}) {
    // 57P04 differs from the listed codes in its last digit alone, and 25001 shares its class with
    // 25006, so a test by prefix would fail here. The empty code, no server report, does not count
    // either.
    EXPECT_FALSE(EndsSession(code)) << code;
  }
}

}  // namespace
}  // namespace nalu::pg
