#include "records/id.h"

#include "util/format.h"

namespace nalu::records {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "U+0067 'g'": the byte as a code point, with the character when printable.
Error InvalidByte(unsigned char c) {
  std::string text = "encoding/hex: invalid byte: U+00";
  constexpr char kUpper[] = "0123456789ABCDEF";
  text += kUpper[c >> 4];
  text += kUpper[c & 0xF];
  bool printable = (c >= 0x20 && c < 0x7F) || (c > 0xA0 && c != 0xAD);
  if (printable) {
    text += " '";
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
    text += '\'';
  }
  return Error(text, ErrorKind::kInvalidInput);
}

constexpr size_t kHexLength = 2 * ID::kSize;

Result<ID> FromHex(std::string_view digits) {
  auto bytes = HexDecode(digits);
  if (!bytes.ok()) return bytes.error();
  std::array<uint8_t, ID::kSize> raw{};
  for (size_t i = 0; i < ID::kSize; ++i) raw[i] = static_cast<uint8_t>((*bytes)[i]);
  return ID(raw);
}

}  // namespace

Result<std::string> HexDecode(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 2);
  size_t j = 1;
  for (; j < src.size(); j += 2) {
    int a = HexValue(src[j - 1]);
    int b = HexValue(src[j]);
    if (a < 0) return InvalidByte(static_cast<unsigned char>(src[j - 1]));
    if (b < 0) return InvalidByte(static_cast<unsigned char>(src[j]));
    out += static_cast<char>((a << 4) | b);
  }
  if (src.size() % 2 == 1) {
    if (HexValue(src[j - 1]) < 0) return InvalidByte(static_cast<unsigned char>(src[j - 1]));
    return Error("encoding/hex: odd length hex string", ErrorKind::kInvalidInput);
  }
  return out;
}

Result<ID> IDFromHexString(std::string_view s) {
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

Status ID::Scan(const DbValue& v) {
  Result<ID> id = ID();
  switch (v.kind()) {
    case DbValue::Kind::kNull:
      return Error("resource-id is nil", ErrorKind::kInvalidInput);
    case DbValue::Kind::kText:
      id = IDFromHexString(v.data());
      break;
    case DbValue::Kind::kBytes:
      if (v.data().size() == kSize) {
        std::array<uint8_t, kSize> raw{};
        for (size_t i = 0; i < kSize; ++i) raw[i] = static_cast<uint8_t>(v.data()[i]);
        id = ID(raw);
      } else {
        id = IDFromHexString(v.data());
      }
      break;
    default:
      return Error(
          Format("incompatible type %v for resource id, cannot parse", v.TypeName()),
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
