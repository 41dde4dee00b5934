/*
 * Builds the text parameters of a statement and reads result cells back as strings, integers and
 * booleans. A Row keeps no data: each read goes to the PGresult behind its QueryResult, so the
 * views from Text point into that result. The typed readers refuse NULL first, then take the
 * cell's text, and name the column in their errors.
 */
#include "storage/pg/query_result.h"

#include <charconv>

#include "util/format.h"

namespace nalu::pg {

Params& Params::Text(std::string_view value, Oid type) {
  // Both vectors grow together, so index i is the type and the value of the same parameter.
  types_.push_back(type);
  values_.emplace_back(std::string(value));
  return *this;
}

Params& Params::Null(Oid type) {
  types_.push_back(type);
  values_.emplace_back(std::nullopt);
  return *this;
}

Params& Params::Int8(int64_t value) { return Text(std::to_string(value), oid::kInt8); }

Params& Params::Bool(bool value) { return Text(value ? "t" : "f", oid::kBool); }

std::vector<const char*> Params::values() const {
  std::vector<const char*> out;
  out.reserve(values_.size());
  // libpq reads a null pointer as SQL NULL, while an empty string stays a pointer to "". The
  // pointers borrow from values_, so this object must outlive their use.
  for (const auto& v : values_) out.push_back(v ? v->c_str() : nullptr);
  return out;
}

int Row::size() const { return result_->columns(); }

bool Row::IsNull(int col) const { return PQgetisnull(result_->native(), row_, col) != 0; }

std::string_view Row::Text(int col) const {
  PGresult* r = result_->native();
  return std::string_view(PQgetvalue(r, row_, col), static_cast<size_t>(PQgetlength(r, row_, col)));
}

Result<std::string> Row::String(int col) const {
  if (IsNull(col)) {
    return Error(Format("cannot scan NULL into string (column %s)", result_->ColumnName(col)));
  }
  return std::string(Text(col));
}

Result<uint64_t> Row::Uint64(int col) const {
  if (IsNull(col)) {
    return Error(Format("cannot scan NULL into uint64 (column %s)", result_->ColumnName(col)));
  }
  std::string_view t = Text(col);
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars stops at the first character it cannot use, so the end is checked too: "12x" sets
  // no error code but leaves ptr at the x. A minus sign fails at once for an unsigned target.
  if (ec != std::errc() || ptr != t.data() + t.size()) {
    return Error(Format("cannot scan %q into uint64 (column %s)", t, result_->ColumnName(col)));
  }
  return v;
}

Result<int64_t> Row::Int64(int col) const {
  if (IsNull(col)) {
    return Error(Format("cannot scan NULL into int64 (column %s)", result_->ColumnName(col)));
  }
  std::string_view t = Text(col);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || ptr != t.data() + t.size()) {
    return Error(Format("cannot scan %q into int64 (column %s)", t, result_->ColumnName(col)));
  }
  return v;
}

Result<bool> Row::Bool(int col) const {
  if (IsNull(col)) {
    return Error(Format("cannot scan NULL into bool (column %s)", result_->ColumnName(col)));
  }
  std::string_view t = Text(col);
  if (t == "t") return true;
  if (t == "f") return false;
  return Error(Format("cannot scan %q into bool (column %s)", t, result_->ColumnName(col)));
}

std::string QueryResult::ColumnName(int col) const {
  const char* n = res_ ? PQfname(res_.get(), col) : nullptr;
  return n ? n : "";
}

std::string QueryResult::CommandTag() const { return res_ ? PQcmdStatus(res_.get()) : ""; }

int64_t QueryResult::RowsAffected() const {
  if (!res_) return 0;
  std::string_view t = PQcmdTuples(res_.get());
  int64_t v = 0;
  // A command without a row count gives an empty string, which leaves v at 0.
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

}  // namespace nalu::pg
