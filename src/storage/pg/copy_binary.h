// Reading the rows of `COPY ... TO STDOUT (FORMAT binary)` as they arrive.
//
// The stream is the signature "PGCOPY\n\377\r\n\0", a 32-bit flags word, a
// header extension (a 32-bit length and that many bytes, skipped), then one
// tuple per row (a 16-bit field count, and per field a 32-bit length, -1 for
// NULL, followed by that many bytes), then the 16-bit trailer -1. Integers
// are big-endian. The server sends it in CopyData messages that need not
// match tuples (the header shares the first row's message), so the reader
// takes the bytes as they come and keeps a tuple cut in two until the rest
// arrives.
//
// `CopyRow` reads one tuple's fields as the text-format `Row` does, with the
// same messages (the column names are the caller's, as COPY sends none).
//
// Thread-safety: plain values; one reader per stream.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace nalu::pg {

// One tuple: a view of its fields, valid until the reader is fed again.
class CopyRow {
 public:
  int size() const { return static_cast<int>(fields_.size()); }
  bool IsNull(int col) const { return fields_[col].data == nullptr; }
  // The field's bytes ("" for NULL).
  std::string_view Bytes(int col) const {
    const Field& f = fields_[col];
    return f.data == nullptr ? std::string_view() : std::string_view(f.data, f.size);
  }
  // A text field (varchar, text); NULL is an error.
  Result<std::string> String(int col) const;
  // An int8 field; NULL is an error.
  Result<int64_t> Int64(int col) const;
  // A jsonb field as its JSON text; NULL gives "". A version of the
  // binary form other than 1 is an error.
  Result<std::string> JSON(int col) const;

 private:
  friend class CopyBinaryReader;
  struct Field {
    const char* data;  // nullptr for NULL
    size_t size;
  };
  std::span<const std::string_view> names_;
  std::vector<Field> fields_;
};

class CopyBinaryReader {
 public:
  // `columns` names the fields for error messages (cannot scan NULL into
  // string (column ...)); it must outlive the reader.
  explicit CopyBinaryReader(std::span<const std::string_view> columns);

  // Hands over the next bytes of the stream; the rows read from them point
  // into `data`, which must stay valid until the next Feed.
  void Feed(std::string_view data);

  // The next complete tuple into `row`: true when there was one, false when
  // more bytes are needed or the trailer was read. A stream that is not the
  // binary COPY format (a bad signature, flags this reader does not know, a
  // tuple with another number of fields than `columns`, anything after the
  // trailer) is an error, and stays one.
  Result<bool> Next(CopyRow& row);

  // True once the trailer was read.
  bool ended() const { return state_ == State::kEnded; }
  // True when every byte fed so far was read into the header, a tuple or
  // the trailer: at the end of the data, the stream was cut short unless
  // this holds and ended() too.
  bool idle() const { return pos_ == cur_.size(); }

 private:
  enum class State { kHeader, kTuples, kEnded, kFailed };

  // Parses the header or a tuple at pos_; false when cur_ holds too little.
  Result<bool> Header();
  Result<bool> Tuple(CopyRow& row);
  Error Fail(std::string_view what);

  std::span<const std::string_view> columns_;
  State state_ = State::kHeader;
  // A tuple cut in two: its first bytes wait here, and the next data is
  // appended to them.
  std::string rest_;
  std::string_view cur_;  // what is parsed now: the fed data, or rest_
  size_t pos_ = 0;        // in cur_
  std::string error_;
};

}  // namespace nalu::pg
