// `Grant`: a stored grant as the storage layer returns it. It has no JSON
// form. Plain value.
#pragma once

#include <cstdint>
#include <string>

namespace nalu::records {

struct Grant {
  std::string Feature;
  std::string LicenseID;
  std::string ServiceID;
  std::string ProductID;
  std::string Issuer;     // left empty by the storage layer
  int64_t IssuedAt = 0;   // check-out time, seconds since 1970-01-01 UTC
  int64_t ExpiresAt = 0;  // expiry time, seconds since 1970-01-01 UTC

  friend bool operator==(const Grant&, const Grant&) = default;
};

}  // namespace nalu::records
