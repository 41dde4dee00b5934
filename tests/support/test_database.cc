/*
 * Creates a randomly named database on the server given by PG_TEST_DSN, runs psql against it and
 * drops it with the object; name_ stays empty when the variable is unset or the creation fails,
 * and the destructor then does nothing.
 */
#include "support/test_database.h"

#include <cstdlib>
#include <random>

#include "support/server_process.h"

namespace nalu::testing {

namespace {
// Single-quotes a text for the shell.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}
}  // namespace

TestDatabase::TestDatabase() {
  const char* dsn = std::getenv("PG_TEST_DSN");
  if (dsn == nullptr) return;
  admin_ = dsn;
  std::random_device rd;
  std::string name = "proc_" + std::to_string(rd() % 1000000000u);
  int rc = 0;
  RunCommand("psql -X -q " + ShellQuote(admin_) + " -c 'CREATE DATABASE " + name + "' 2>&1", &rc);
  if (rc == 0) name_ = name;
}

TestDatabase::~TestDatabase() {
  if (name_.empty()) return;
  // FORCE ends sessions still open on the database, which would otherwise block the drop.
  RunCommand("psql -X -q " + ShellQuote(admin_) + " -c 'DROP DATABASE IF EXISTS " + name_ +
             " WITH (FORCE)' 2>&1");
}

std::string TestDatabase::Uri() const {
  std::string uri = admin_;
  auto q = uri.find('?');
  // Searching backwards from the '?' keeps a slash in the parameters from being taken for the one
  // before the database name: h/db?host=/tmp becomes h/proc_7?host=/tmp. Without a '?', the whole
  // string is searched.
  auto slash = uri.rfind('/', q);
  return uri.substr(0, slash + 1) + name_ + (q == std::string::npos ? "" : uri.substr(q));
}

std::string TestDatabase::Psql(const std::string& sql, int* exit_code) const {
  return RunCommand("psql -X -q -A -t -v ON_ERROR_STOP=1 " + ShellQuote(Uri()) + " -c " +
                        ShellQuote(sql) + " 2>&1",
                    exit_code);
}

}  // namespace nalu::testing
