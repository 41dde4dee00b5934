// Fuzzes the version decoder: it must never crash, and every version it
// accepts must read back equal from its own JSON form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "usage/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto v = nalu::usage::DecodeVersion(body);
  if (!v.ok()) return 0;
  (void)nalu::usage::IsSupported(nalu::usage::SupportedCallers(), *v);
  auto again = nalu::usage::DecodeVersion(v->MarshalJSON());
  if (!again.ok() || *again != *v) std::abort();
  return 0;
}
