/*
 * Creates a randomly named PostgreSQL database over libpq and drops it again. It holds two
 * connections: server_ runs CREATE and DROP, conn_ runs the test's own SQL. Create fills the
 * members step by step, so when a step fails the destructor gets a partly built object and cleans
 * up by what is set. Exec and ExecOnServer share ExecOn, while Query and QueryAs share QueryOn,
 * which returns rows. QueryAs and ExecAs open a connection for one call and close it before they
 * return.
 */
#include "storage/testing/test_database.h"

#include <boost/url.hpp>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "storage/pg/errors.h"
#include "util/hex.h"

namespace nalu::storage::testing {
namespace {

// `n` random bytes as hexadecimal digits.
std::string RandomHex(size_t n) {
  // Seeded once per thread, so calls on different threads share no generator state.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string bytes;
  for (size_t i = 0; i < n; ++i) bytes += static_cast<char>(rng() & 0xff);
  return HexEncode(bytes);
}

Error ConnError(PGconn* conn) {
  return Error(pg::LibpqMessage(PQerrorMessage(conn)), ErrorKind::kConnection);
}

Error ResultError(PGresult* res) {
  Error e(pg::LibpqMessage(PQresultErrorMessage(res)), ErrorKind::kDatabase);
  // The field is null for errors libpq raises itself, such as a lost connection; the error then
  // carries no SQLSTATE.
  if (const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE)) e.set_sqlstate(state);
  return e;
}

// The caller owns the returned connection and ends it with PQfinish.
Result<PGconn*> Connect(const std::string& uri) {
  PGconn* conn = PQconnectdb(uri.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    // The message belongs to the connection, so it is read before PQfinish, which a failed
    // connection needs too.
    Error e = ConnError(conn);
    PQfinish(conn);
    return e;
  }
  // Notices (e.g. "does not exist, skipping") are noise in test output.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  return conn;
}

// Drops any rows and keeps only success or the error. Statements sent together run as one
// transaction unless they control it themselves, so CREATE DATABASE and DROP DATABASE, which
// refuse to run inside one, are sent alone.
Status ExecOn(PGconn* conn, std::string_view sql) {
  PGresult* res = PQexec(conn, std::string(sql).c_str());
  ExecStatusType st = PQresultStatus(res);
  Status out;
  // An empty query counts as success. A null result reads as a fatal error, and PQclear accepts
  // it.
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY) {
    out = ResultError(res);
  }
  PQclear(res);
  return out;
}

// Swaps the path of `dsn` for `db` and keeps its query parameters. An empty `user` keeps the
// credentials of `dsn`; otherwise both user and password are replaced, even by an empty password.
// `dsn` must parse, as value() throws otherwise; Create checks this before it stores the DSN.
std::string WithDatabase(const std::string& dsn, std::string_view db, std::string_view user,
                         std::string_view password) {
  boost::urls::url u = boost::urls::parse_uri(dsn).value();
  u.set_path("/" + std::string(db));
  if (!user.empty()) {
    u.set_user(user);
    u.set_password(password);
  }
  return std::string(u.buffer());
}

Result<std::vector<Row>> QueryOn(PGconn* conn, std::string_view sql,
                                 const std::vector<std::optional<std::string>>& params);
std::vector<Row> RowsOf(PGresult* res);

}  // namespace

Result<std::unique_ptr<TestDatabase>> TestDatabase::Create() {
  const char* dsn = std::getenv("PG_TEST_DSN");
  if (!dsn || !*dsn) return Error("PG_TEST_DSN is not set");
  auto parsed = boost::urls::parse_uri(dsn);
  if (!parsed) return Error("PG_TEST_DSN is not a URI");

  std::unique_ptr<TestDatabase> db(new TestDatabase());
  db->server_dsn_ = dsn;
  db->user_ = parsed->user();
  // Eight bytes become 16 hexadecimal digits, so the name needs no quotes where it is joined into
  // SQL.
  db->name_ = "nalu_test_" + RandomHex(8);
  db->uri_ = WithDatabase(dsn, db->name_, "", "");

  auto server = Connect(dsn);
  if (!server.ok()) return server.error().Wrap("failed to connect to PG_TEST_DSN");
  db->server_ = *server;
  // From here on an early return destroys db, whose destructor drops the database; IF EXISTS there
  // covers a CREATE that failed.
  if (Status s = ExecOn(db->server_, "CREATE DATABASE " + db->name_); !s.ok()) {
    return s.error().Wrap("failed to create test database");
  }
  auto conn = Connect(db->uri_);
  if (!conn.ok()) return conn.error().Wrap("failed to connect to test database");
  db->conn_ = *conn;
  return db;
}

TestDatabase::~TestDatabase() {
  // Order matters: the own connection closes first, then the database goes, then the roles,
  // because PostgreSQL refuses to drop a role that still owns objects or holds privileges in a
  // database.
  if (conn_) PQfinish(conn_);
  if (!server_) return;
  if (!name_.empty()) {
    // FORCE ends sessions that a test left open, which would otherwise block the drop. A failure
    // is only printed, as a destructor has no result to return.
    Status s = ExecOn(server_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    if (!s.ok())
      std::fprintf(stderr, "dropping %s: %s\n", name_.c_str(), s.error().message().c_str());
  }
  for (const auto& [role, _] : roles_) {
    Status s = ExecOn(server_, "DROP ROLE IF EXISTS " + role);
    if (!s.ok())
      std::fprintf(stderr, "dropping role %s: %s\n", role.c_str(), s.error().message().c_str());
  }
  PQfinish(server_);
}

std::string TestDatabase::UriAs(std::string_view user, std::string_view password) const {
  return WithDatabase(server_dsn_, name_, user, password);
}

Result<std::string> TestDatabase::CreateLoginRole() {
  std::string role = "nalu_role_" + RandomHex(6);
  std::string password = RandomHex(12);
  if (Status s = ExecOn(server_, "CREATE ROLE " + role + " LOGIN PASSWORD '" + password + "'");
      !s.ok()) {
    return s.error().Wrap("failed to create role");
  }
  // Recorded only after the role exists, so the destructor drops just the roles made here, and
  // UriFor can find the password.
  roles_.emplace_back(role, password);
  return role;
}

std::string TestDatabase::UriFor(const std::string& role) const {
  for (const auto& [name, password] : roles_) {
    if (name == role) return UriAs(name, password);
  }
  // A role not made here gets an empty password, so a refusal shows up only when connecting.
  return UriAs(role, "");
}

Status TestDatabase::Exec(std::string_view sql) { return ExecOn(conn_, sql); }

Status TestDatabase::ExecOnServer(std::string_view sql) { return ExecOn(server_, sql); }

Result<std::vector<Row>> TestDatabase::QueryAs(const std::string& role, std::string_view sql) {
  auto conn = Connect(UriFor(role));
  if (!conn.ok()) return conn.error();
  auto rows = QueryOn(*conn, sql, {});
  PQfinish(*conn);
  return rows;
}

// Uses PQexec because the parameter protocol behind QueryAs accepts a single statement. A failing
// statement stops the ones after it, and its error is the result.
Result<std::vector<Row>> TestDatabase::ExecAs(const std::string& role, std::string_view sql) {
  auto conn = Connect(UriFor(role));
  if (!conn.ok()) return conn.error();
  // Stays empty when the last statement returns no rows, such as an INSERT, or when `sql` is
  // empty.
  Result<std::vector<Row>> rows = std::vector<Row>();
  PGresult* res = PQexec(*conn, std::string(sql).c_str());
  ExecStatusType st = PQresultStatus(res);
  if (st == PGRES_TUPLES_OK) {
    rows = RowsOf(res);
  } else if (st != PGRES_COMMAND_OK && st != PGRES_EMPTY_QUERY) {
    rows = ResultError(res);
  }
  PQclear(res);
  PQfinish(*conn);
  return rows;
}

Result<std::vector<Row>> TestDatabase::Query(
    std::string_view sql, const std::vector<std::optional<std::string>>& params) {
  return QueryOn(conn_, sql, params);
}

namespace {

Result<std::vector<Row>> QueryOn(PGconn* conn, std::string_view sql,
                                 const std::vector<std::optional<std::string>>& params) {
  std::vector<const char*> values;
  // The pointers refer into `params`, which outlives the call; a null pointer is sent as SQL NULL.
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  PGresult* res = PQexecParams(conn, std::string(sql).c_str(), static_cast<int>(values.size()),
                               nullptr, values.data(), nullptr, nullptr, 0);
  // Unlike in ExecOn, an empty statement is an error here.
  if (PQresultStatus(res) != PGRES_TUPLES_OK && PQresultStatus(res) != PGRES_COMMAND_OK) {
    Error e = ResultError(res);
    PQclear(res);
    return e;
  }
  std::vector<Row> rows = RowsOf(res);
  PQclear(res);
  return rows;
}

std::vector<Row> RowsOf(PGresult* res) {
  std::vector<Row> rows(PQntuples(res));
  for (int r = 0; r < PQntuples(res); ++r) {
    for (int c = 0; c < PQnfields(res); ++c) {
      // PQgetvalue gives an empty string for NULL as well, so this check is what keeps the two
      // apart.
      if (PQgetisnull(res, r, c)) {
        rows[r].emplace_back(std::nullopt);
      } else {
        rows[r].emplace_back(std::string(PQgetvalue(res, r, c), PQgetlength(res, r, c)));
      }
    }
  }
  return rows;
}

}  // namespace

// Strings go between quotes unescaped, so they must hold no single quote, and `pings` must not be
// empty. A ping {"c", "i", 5, 3} gives ('c','i',3,'<base>'::timestamptz + 5 * interval '1
// microsecond','',''): the mask comes before the offset, unlike in the struct.
std::string InsertPingsSQL(const std::vector<OffsetPing>& pings, const std::string& base) {
  std::string sql =
      "INSERT INTO nalu.session_features "
      "(cluster_id, app_instance_id, feature_mask, time, session_id, component) VALUES ";
  for (size_t i = 0; i < pings.size(); ++i) {
    const OffsetPing& p = pings[i];
    sql += (i ? "," : "") + std::string("('") + p.cluster + "','" + p.instance + "'," +
           std::to_string(p.mask) + ",'" + base + "'::timestamptz + " + std::to_string(p.offset) +
           " * interval '1 microsecond','','')";
  }
  return sql;
}

// An empty vector gives '{}'::bigint[], a valid empty array.
std::string BigintArray(const std::vector<int64_t>& values) {
  std::string s = "'{";
  for (size_t i = 0; i < values.size(); ++i) s += (i ? "," : "") + std::to_string(values[i]);
  return s + "}'::bigint[]";
}

}  // namespace nalu::storage::testing
