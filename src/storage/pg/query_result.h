// Statement parameters and results of the PostgreSQL client layer.
//
// `Params` holds text-format parameters with their type OIDs for
// PQsendQueryParams. `QueryResult` owns one PGresult (PQclear on
// destruction); `Row` is a view of one of its rows. Values are plain data:
// safe to move between threads, not to share for writing.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace nalu::pg {

// Type OIDs of the server's built-in types (pg_type.oid).
namespace oid {
inline constexpr Oid kUnknown = 0;  // let the server infer the type
inline constexpr Oid kBool = 16;
inline constexpr Oid kInt8 = 20;
inline constexpr Oid kInt4 = 23;
inline constexpr Oid kText = 25;
inline constexpr Oid kJson = 114;
inline constexpr Oid kFloat8 = 701;
inline constexpr Oid kTextArray = 1009;
inline constexpr Oid kVarcharArray = 1015;
inline constexpr Oid kInt8Array = 1016;
inline constexpr Oid kVarchar = 1043;
inline constexpr Oid kTimestamptz = 1184;
inline constexpr Oid kTimestamptzArray = 1185;
inline constexpr Oid kInterval = 1186;
inline constexpr Oid kJsonb = 3802;
inline constexpr Oid kJsonbArray = 3807;
}  // namespace oid

class Params {
 public:
  // A parameter in text form with its type (kUnknown: inferred by the server).
  Params& Text(std::string_view value, Oid type = oid::kText);
  // SQL NULL of the given type.
  Params& Null(Oid type = oid::kUnknown);
  Params& Int8(int64_t value);
  Params& Bool(bool value);

  int size() const { return static_cast<int>(values_.size()); }
  // Arrays for PQsendQueryParams; valid until the next change.
  const Oid* types() const { return types_.data(); }
  std::vector<const char*> values() const;

 private:
  std::vector<Oid> types_;
  std::vector<std::optional<std::string>> values_;
};

class QueryResult;

// One row of a result; valid while its QueryResult lives.
class Row {
 public:
  Row(const QueryResult* result, int row) : result_(result), row_(row) {}
  int size() const;
  bool IsNull(int col) const;
  // The value's text form ("" for NULL).
  std::string_view Text(int col) const;
  // Reads a text column; NULL is an error.
  Result<std::string> String(int col) const;
  // Reads an integer column; NULL or a malformed value is an error.
  Result<int64_t> Int64(int col) const;
  // Reads a non-negative integer column; NULL, a negative or a malformed
  // value is an error.
  Result<uint64_t> Uint64(int col) const;
  // Reads a boolean column ("t"/"f"); NULL is an error.
  Result<bool> Bool(int col) const;

 private:
  const QueryResult* result_;
  int row_;
};

class QueryResult {
 public:
  QueryResult() = default;
  explicit QueryResult(PGresult* res) : res_(res, &PQclear) {}

  int rows() const { return res_ ? PQntuples(res_.get()) : 0; }
  int columns() const { return res_ ? PQnfields(res_.get()) : 0; }
  Row row(int i) const { return Row(this, i); }
  // Column name (PQfname).
  std::string ColumnName(int col) const;
  // Command tag such as "INSERT 0 3" (PQcmdStatus).
  std::string CommandTag() const;
  // Rows affected by an INSERT/UPDATE/DELETE (PQcmdTuples), 0 otherwise.
  int64_t RowsAffected() const;
  PGresult* native() const { return res_.get(); }

 private:
  std::shared_ptr<PGresult> res_;
};

}  // namespace nalu::pg
