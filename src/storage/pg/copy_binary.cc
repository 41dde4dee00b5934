#include "storage/pg/copy_binary.h"

#include <algorithm>
#include <cstring>

#include "util/format.h"

namespace nalu::pg {

namespace {

constexpr std::string_view kSignature("PGCOPY\n\377\r\n\0", 11);
// Flag bits 0-15 mark changes a reader must not ignore; bit 16 says OIDs
// are included, which this reader never asks for. Bits 17-31 may be ignored.
constexpr uint32_t kFlagsKnownMask = 0x1FFFF;

uint32_t Get32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

uint16_t Get16(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

}  // namespace

Result<std::string> CopyRow::String(int col) const {
  if (IsNull(col)) return Error(Format("cannot scan NULL into string (column %s)", names_[col]));
  return std::string(Bytes(col));
}

Result<int64_t> CopyRow::Int64(int col) const {
  if (IsNull(col)) return Error(Format("cannot scan NULL into int64 (column %s)", names_[col]));
  std::string_view b = Bytes(col);
  if (b.size() != 8) {
    return Error(Format("cannot scan %v bytes into int64 (column %s)", b.size(), names_[col]));
  }
  uint64_t v = (uint64_t{Get32(b.data())} << 32) | Get32(b.data() + 4);
  return static_cast<int64_t>(v);
}

Result<std::string> CopyRow::JSON(int col) const {
  if (IsNull(col)) return std::string();
  std::string_view b = Bytes(col);
  if (b.empty() || b[0] != 1) {
    return Error(Format("cannot scan jsonb of version %v (column %s)",
                        b.empty() ? -1 : static_cast<int>(static_cast<unsigned char>(b[0])),
                        names_[col]));
  }
  return std::string(b.substr(1));
}

CopyBinaryReader::CopyBinaryReader(std::span<const std::string_view> columns) : columns_(columns) {}

void CopyBinaryReader::Feed(std::string_view data) {
  if (pos_ < cur_.size()) {
    // The unread end of the last data is a tuple's beginning.
    if (cur_.data() == rest_.data()) {
      rest_.erase(0, pos_);
    } else {
      rest_.assign(cur_.substr(pos_));
    }
    rest_.append(data);
    cur_ = rest_;
  } else {
    rest_.clear();
    cur_ = data;
  }
  pos_ = 0;
}

Error CopyBinaryReader::Fail(std::string_view what) {
  state_ = State::kFailed;
  error_ = Format("malformed binary COPY data: %s", what);
  return Error(error_);
}

Result<bool> CopyBinaryReader::Next(CopyRow& row) {
  while (true) {
    switch (state_) {
      case State::kFailed:
        return Error(error_);
      case State::kEnded:
        if (pos_ < cur_.size()) return Fail("data after the trailer");
        return false;
      case State::kHeader: {
        auto header = Header();
        if (!header.ok() || !*header) return header;
        state_ = State::kTuples;
        break;
      }
      case State::kTuples:
        return Tuple(row);
    }
  }
}

Result<bool> CopyBinaryReader::Header() {
  const size_t left = cur_.size() - pos_;
  const char* p = cur_.data() + pos_;
  const size_t fixed = kSignature.size() + 8;
  if (std::memcmp(p, kSignature.data(), std::min(left, kSignature.size())) != 0) {
    return Fail("no signature");
  }
  if (left < fixed) return false;
  const uint32_t flags = Get32(p + kSignature.size());
  if ((flags & kFlagsKnownMask) != 0) return Fail(Format("flags %v", flags & kFlagsKnownMask));
  const uint32_t extension = Get32(p + kSignature.size() + 4);
  if (left - fixed < extension) return false;
  pos_ += fixed + extension;
  return true;
}

Result<bool> CopyBinaryReader::Tuple(CopyRow& row) {
  const size_t left = cur_.size() - pos_;
  const char* p = cur_.data() + pos_;
  if (left < 2) return false;
  const auto count = static_cast<int16_t>(Get16(p));
  if (count == -1) {
    pos_ += 2;
    state_ = State::kEnded;
    if (pos_ < cur_.size()) return Fail("data after the trailer");
    return false;
  }
  if (count < 0 || static_cast<size_t>(count) != columns_.size()) {
    return Fail(Format("a tuple of %v fields, want %v", count, columns_.size()));
  }
  // Sized once; the fields are only filled in when the whole tuple is there.
  row.names_ = columns_;
  row.fields_.resize(columns_.size());
  size_t at = 2;
  for (auto& field : row.fields_) {
    if (left - at < 4) return false;
    const auto len = static_cast<int32_t>(Get32(p + at));
    at += 4;
    if (len == -1) {
      field = {nullptr, 0};
      continue;
    }
    if (len < 0) return Fail(Format("a field of length %v", len));
    if (left - at < static_cast<size_t>(len)) return false;
    field = {p + at, static_cast<size_t>(len)};
    at += static_cast<size_t>(len);
  }
  pos_ += at;
  return true;
}

}  // namespace nalu::pg
