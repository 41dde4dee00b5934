// A throw-away database for tests against a real PostgreSQL server.
//
// `Create` makes a database with a random name on the server named by the
// environment variable PG_TEST_DSN (a superuser connection URI), so tests
// never share data; the destructor drops it (closing any connection still
// open on it) together with the login roles made through it. SQL runs
// synchronously over libpq. One instance belongs to one thread.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace nalu::storage::testing {

// One row of a query result: the text of each column, nullopt for NULL.
using Row = std::vector<std::optional<std::string>>;

class TestDatabase {
 public:
  // Creates a new database. Fails when PG_TEST_DSN is unset or the server
  // cannot be reached or refuses.
  static Result<std::unique_ptr<TestDatabase>> Create();

  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;
  ~TestDatabase();

  // The database's name (lower case, a plain SQL identifier).
  const std::string& name() const { return name_; }
  // Connection URI of the database with the superuser of PG_TEST_DSN.
  const std::string& uri() const { return uri_; }
  // The superuser's role name (the user of PG_TEST_DSN).
  const std::string& user() const { return user_; }

  // Connection URI of the database for another role and password.
  std::string UriAs(std::string_view user, std::string_view password) const;

  // Creates a login role with a random name and password, dropped by the
  // destructor; returns its name. `UriFor(name)` connects as it.
  Result<std::string> CreateLoginRole();
  std::string UriFor(const std::string& role) const;

  // Runs `sql` (any number of statements, simple protocol) in the database.
  Status Exec(std::string_view sql);

  // Runs one statement with text parameters and returns all its rows.
  Result<std::vector<Row>> Query(std::string_view sql,
                                 const std::vector<std::optional<std::string>>& params = {});

  // Runs one statement in the database on a new connection as `role` (made
  // by CreateLoginRole) and returns all its rows.
  Result<std::vector<Row>> QueryAs(const std::string& role, std::string_view sql);

  // Runs `sql` (any number of statements, simple protocol) on a new
  // connection as `role` and returns the rows of its last statement.
  Result<std::vector<Row>> ExecAs(const std::string& role, std::string_view sql);

  // Runs `sql` on the server's maintenance database (roles are server-wide).
  Status ExecOnServer(std::string_view sql);

 private:
  TestDatabase() = default;

  std::string server_dsn_;
  std::string name_;
  std::string uri_;
  std::string user_;
  PGconn* server_ = nullptr;                                // maintenance database, for CREATE/DROP
  PGconn* conn_ = nullptr;                                  // the test database
  std::vector<std::pair<std::string, std::string>> roles_;  // name, password
};

// A ping of the summary tests: `offset` microseconds after a base time.
struct OffsetPing {
  std::string cluster;
  std::string instance;
  int64_t offset;
  int64_t mask;
};

// One INSERT of `pings` into nalu.session_features, their times `base`
// (a timestamptz literal) plus their offsets; session and component empty.
std::string InsertPingsSQL(const std::vector<OffsetPing>& pings, const std::string& base);

// The SQL literal of a bigint array: '{1,2,4}'::bigint[].
std::string BigintArray(const std::vector<int64_t>& values);

}  // namespace nalu::storage::testing
