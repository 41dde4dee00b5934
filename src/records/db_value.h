// A value as the database layer hands it to a record's `Scan`: SQL NULL,
// text, a byte string, a 64-bit integer, or some other kind known only by
// its type name. Plain value; safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace nalu::records {

class DBValue {
 public:
  enum class Kind { kNull, kText, kBytes, kInt64, kOther };

  // SQL NULL.
  DBValue() = default;
  static DBValue Text(std::string s) { return DBValue(Kind::kText, std::move(s), 0); }
  static DBValue Bytes(std::string b) { return DBValue(Kind::kBytes, std::move(b), 0); }
  static DBValue Int64(int64_t v) { return DBValue(Kind::kInt64, {}, v); }
  // A value of another kind, named by its type ("double precision", ...).
  static DBValue Other(std::string type_name) {
    return DBValue(Kind::kOther, std::move(type_name), 0);
  }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  // The text, the bytes, or (kOther) the type name.
  const std::string& data() const { return data_; }
  int64_t int64() const { return int_; }

  // The name of the value's type: "null", "text", "bytes", "int64" or the
  // name given to Other.
  std::string TypeName() const {
    switch (kind_) {
      case Kind::kNull:
        return "null";
      case Kind::kText:
        return "text";
      case Kind::kBytes:
        return "bytes";
      case Kind::kInt64:
        return "int64";
      case Kind::kOther:
        return data_;
    }
    return data_;
  }

 private:
  DBValue(Kind kind, std::string data, int64_t v) : kind_(kind), data_(std::move(data)), int_(v) {}

  Kind kind_ = Kind::kNull;
  std::string data_;
  int64_t int_ = 0;
};

}  // namespace nalu::records
