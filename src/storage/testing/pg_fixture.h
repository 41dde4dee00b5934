// The fixture of tests against a real PostgreSQL server: each test gets a
// database of its own, made on the server named by PG_TEST_DSN and dropped
// when the test ends.
//
//   class MyTest : public storage::testing::PgTest {};
//   TEST_F(MyTest, X) { ASSERT_TRUE(db_->Exec("...").ok()); }
//
// SetUp skips the test when PG_TEST_DSN is unset and fails it when the
// database cannot be made. A fixture that adds its own SetUp calls
// PgTest::SetUp() first and returns when `Ready()` is false. Calling SetUp
// again inside a test replaces the database by a fresh one.
//
// `cancels_` serves the pools and connections a test opens: a member of the
// base fixture, it outlives the derived fixture's members and the test body.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "storage/pg/cancel_sender.h"
#include "storage/testing/test_database.h"

namespace nalu::storage::testing {

class PgTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // False when SetUp skipped or failed the test.
  bool Ready() const { return db_ != nullptr && !IsSkipped() && !HasFatalFailure(); }

  pg::CancelSender cancels_;
  std::unique_ptr<TestDatabase> db_;
};

}  // namespace nalu::storage::testing
