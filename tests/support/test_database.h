// A fresh database on the test server named by PG_TEST_DSN, created with
// psql and dropped (forcibly) at the end. Not thread-safe.
#pragma once

#include <string>

namespace nalu::testing {

class TestDatabase {
 public:
  TestDatabase();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // False when PG_TEST_DSN is not set or the database could not be made.
  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }
  // The test server's URI naming this database.
  std::string Uri() const;
  // Runs SQL in this database through psql; returns its output (unaligned,
  // tuples only).
  std::string Psql(const std::string& sql, int* exit_code = nullptr) const;

 private:
  std::string admin_;
  std::string name_;
};

}  // namespace nalu::testing
