// The resource identifier `ID`: exactly 20 opaque bytes, written as 40
// lower-case hexadecimal digits. The all-zero value means "no ID set".
// Plain value; safe to copy between threads.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "records/db_value.h"
#include "util/result.h"

namespace nalu::records {

class ID {
 public:
  static constexpr size_t kSize = 20;

  ID() = default;
  explicit ID(const std::array<uint8_t, kSize>& bytes) : bytes_(bytes) {}

  // 40 lower-case hexadecimal digits, high half of each byte first.
  std::string String() const;
  // The text form cut 3/3/34 and joined by "/": 012/345/6789...
  std::string PathString() const;
  // The text form in double quotes.
  std::string MarshalJSON() const;
  // Reads a JSON string token (quotes included, not checked). On failure
  // the ID keeps its previous content.
  Status UnmarshalJSON(std::string_view raw);
  // The database parameter: the 20 raw bytes.
  std::string Value() const;
  // Reads a database value: text (hex), 20 raw bytes, or other byte strings
  // as hex text. On failure the ID keeps its previous content.
  Status Scan(const DBValue& v);
  // True as soon as one byte is not zero.
  bool IsInitialized() const;

  const std::array<uint8_t, kSize>& bytes() const { return bytes_; }
  friend bool operator==(const ID&, const ID&) = default;

 private:
  std::array<uint8_t, kSize> bytes_{};
};

// Parses 40 hexadecimal digits (either case). Fails with the size message
// unless the length halved is 20, else with the hexadecimal decoder's error.
Result<ID> IDFromHexString(std::string_view s);

}  // namespace nalu::records
