/*
 * Converts the 20-byte `ID` to and from hexadecimal text, JSON string tokens and database values.
 * The reading paths meet in `FromHex`, except for raw 20-byte database values, which are copied
 * directly. `UnmarshalJSON` and `Scan` assign to the object only after the whole input has been
 * accepted, which keeps the old content on failure.
 */
#include "records/id.h"

#include "util/format.h"
#include "util/hex.h"

namespace nalu::records {
namespace {

constexpr size_t kHexLength = 2 * ID::kSize;

// Callers check that half the length is 20. An odd length is refused by `HexDecode`, so the loop
// finds exactly 20 bytes.
Result<ID> FromHex(std::string_view digits) {
  auto bytes = HexDecode(digits);
  if (!bytes.ok()) return bytes.error();
  std::array<uint8_t, ID::kSize> raw{};
  for (size_t i = 0; i < ID::kSize; ++i) raw[i] = static_cast<uint8_t>((*bytes)[i]);
  return ID(raw);
}

}  // namespace

Result<ID> IDFromHexString(std::string_view s) {
  // The division rounds down: 39 digits give 19 and fail here, while 41 give 20 and get the
  // decoder's own message.
  if (s.size() / 2 != ID::kSize) {
    return Error(Format("cannot decode resource id, expected value of size %v but got %v: %v",
                        kHexLength, s.size(), s),
                 ErrorKind::kInvalidInput);
  }
  return FromHex(s);
}

std::string ID::String() const {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()));
}

std::string ID::PathString() const {
  std::string t = String();
  return t.substr(0, 3) + "/" + t.substr(3, 3) + "/" + t.substr(6);
}

std::string ID::MarshalJSON() const { return "\"" + String() + "\""; }

Status ID::UnmarshalJSON(std::string_view raw) {
  // Two bytes are needed for the quotes; with fewer, the length below would wrap around.
  if (raw.size() < 2) {
    return Error(Format("invalid id: %s", raw), ErrorKind::kInvalidInput);
  }
  std::string_view inner = raw.substr(1, raw.size() - 2);
  if (inner.size() / 2 != kSize) {
    return Error(Format("cannot decode resource id, expected value of size %v but got %v: %s",
                        kHexLength, inner.size(), inner),
                 ErrorKind::kInvalidInput);
  }
  auto id = FromHex(inner);
  if (!id.ok()) return id.error();
  *this = *id;
  return {};
}

std::string ID::Value() const {
  return std::string(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
}

Status ID::Scan(const DBValue& v) {
  Result<ID> id = ID();
  switch (v.kind()) {
    case DBValue::Kind::kNull:
      return Error("resource-id is nil", ErrorKind::kInvalidInput);
    case DBValue::Kind::kText:
      id = IDFromHexString(v.data());
      break;
    case DBValue::Kind::kBytes:
      // The length alone decides: 20 bytes are raw even if they look like hexadecimal digits.
      if (v.data().size() == kSize) {
        std::array<uint8_t, kSize> raw{};
        for (size_t i = 0; i < kSize; ++i) raw[i] = static_cast<uint8_t>(v.data()[i]);
        id = ID(raw);
      } else {
        id = IDFromHexString(v.data());
      }
      break;
    default:
      return Error(Format("incompatible type %v for resource id, cannot parse", v.TypeName()),
                   ErrorKind::kInvalidInput);
  }
  if (!id.ok()) return id.error();
  *this = *id;
  return {};
}

bool ID::IsInitialized() const {
  for (uint8_t b : bytes_) {
    if (b != 0) return true;
  }
  return false;
}

}  // namespace nalu::records
