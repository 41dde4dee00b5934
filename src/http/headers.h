// HTTP header fields: ordered, multi-valued, names compared without regard
// to case. Plain value; not synchronised.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nalu::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // First value of `name`, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every value of `name` by `value`.
  void Set(std::string_view name, std::string_view value);
  // Appends one more value of `name`.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Removes every field (keeps the storage for reuse).
  void Clear() { fields_.clear(); }
  // Removes every field and gives back their texts; the list keeps its
  // slots for reuse while it has at most `kept_slots` of them, and gives
  // them back too otherwise. Returns the bytes of slots given back.
  size_t Release(size_t kept_slots) {
    if (fields_.capacity() <= kept_slots) {
      fields_.clear();
      return 0;
    }
    const size_t bytes = fields_.capacity() * sizeof(Field);
    std::vector<Field>().swap(fields_);
    return bytes;
  }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace nalu::http
