/*
 * Pins the defaults of a fresh Options and the connection text built from them. The second test
 * changes a default PostgresConnection through a small function per case and compares the whole
 * string, so the order of the parts and the separators are fixed too. Neither test reads a flag, a
 * variable or a file.
 */
#include "config/options.h"

#include <gtest/gtest.h>

namespace nalu::config {
namespace {

using namespace std::chrono_literals;

TEST(OptionsTest, Defaults) {
  Options o;
  EXPECT_EQ(o.address, "0.0.0.0:8200");
  EXPECT_EQ(o.log_level, log::Level::kInfo);
  EXPECT_EQ(o.tls_cert, "");
  EXPECT_EQ(o.tls_key, "");
  EXPECT_EQ(o.summary_update_interval, 60s);
  EXPECT_TRUE(o.migrate);
  EXPECT_EQ(o.postgres.runtime_user, "");
  EXPECT_EQ(o.postgres.runtime_password, "");
  // The empty password still leaves its colon, hence "naluvex:@".
  EXPECT_EQ(o.postgres.String(),
            "postgresql://naluvex:@localhost:5433/naluLicense?sslmode=disable");
}

TEST(OptionsTest, ConnectionString) {
  struct Case {
    const char* name;
    void (*set)(PostgresConnection&);  // applied to the defaults
    const char* want;
  } cases[] = {
      {"individual fields in order",
       [](PostgresConnection& pg) {
         pg.host = "db";
         pg.port = "6000";
         pg.db_name = "d";
         pg.user = "u";
         pg.password = "p";
         pg.ssl_mode = "require";
       },
       "postgresql://u:p@db:6000/d?sslmode=require"},
      {"no percent-encoding",
       [](PostgresConnection& pg) {
         pg.db_name = "a/b";
         pg.user = "u@x";
         // The reserved characters must appear in the result exactly as given, even where they
         // make the URI ambiguous.
         pg.password = "p:w#?";
       },
       "postgresql://u@x:p:w#?@localhost:5433/a/b?sslmode=disable"},
      {"all empty",
       [](PostgresConnection& pg) {
         // Separators stay when every part is empty, as the format string is fixed.
         pg.host = pg.port = pg.db_name = pg.user = pg.password = pg.ssl_mode = "";
       },
       "postgresql://:@:/?sslmode="},
      {"connection string replaces the fields",
       [](PostgresConnection& pg) {
         pg.host = "ignored";
         pg.password = "ignored";
         pg.connection_string = "postgres://a:b@c/d";
       },
       "postgres://a:b@c/d"},
      {"connection string is not checked",
       [](PostgresConnection& pg) { pg.connection_string = "not a uri"; }, "not a uri"},
  };
  for (const auto& c : cases) {
    PostgresConnection pg;
    // Fields a case leaves alone keep their defaults, such as localhost:5433.
    c.set(pg);
    EXPECT_EQ(pg.String(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace nalu::config
