// Storage for the header fields of one request at a time, kept by a
// connection's parser: Beast's fields take one block per field and one for
// the request line, and the blocks of an ordinary request come from here
// without a call to the heap. A block that does not fit comes from the heap
// and goes back to it when freed, so a large header block leaves nothing
// behind once its fields are gone.
//
// Blocks are cut one after the other; a freed block is taken back only
// when it is the last one cut. Reset starts over, and may be called only
// when every block cut since the last Reset has been freed. Not
// thread-safe; an arena outlives every allocator made from it.
#pragma once

#include <cstddef>
#include <new>

namespace nalu::http {

class FieldArena {
 public:
  // Bytes kept in place: a request line and a dozen ordinary fields.
  static constexpr size_t kSize = 1024;

  FieldArena() = default;
  FieldArena(const FieldArena&) = delete;
  FieldArena& operator=(const FieldArena&) = delete;

  // `n` bytes aligned to `align` (a power of two); never null.
  void* Allocate(size_t n, size_t align) {
    const size_t start = (used_ + align - 1) & ~(align - 1);
    if (align <= alignof(std::max_align_t) && start <= kSize && n <= kSize - start) {
      used_ = start + n;
      return buf_ + start;
    }
    return ::operator new(n, std::align_val_t(align));
  }

  // Frees a block of `n` bytes that Allocate(n, align) returned.
  void Deallocate(void* p, size_t n, size_t align) {
    auto* b = static_cast<std::byte*>(p);
    if (b >= buf_ && b < buf_ + kSize) {
      if (b + n == buf_ + used_) used_ = static_cast<size_t>(b - buf_);
      return;
    }
    ::operator delete(p, std::align_val_t(align));
  }

  // Starts over with the whole arena free.
  void Reset() { used_ = 0; }

  // Bytes of the arena in use (heap blocks not counted).
  size_t used() const { return used_; }

  // A standard allocator over an arena.
  template <class T>
  class Allocator {
   public:
    using value_type = T;

    explicit Allocator(FieldArena& arena) : arena_(&arena) {}
    template <class U>
    Allocator(const Allocator<U>& other) : arena_(other.arena()) {}  // NOLINT: rebinding

    T* allocate(size_t n) { return static_cast<T*>(arena_->Allocate(n * sizeof(T), alignof(T))); }
    void deallocate(T* p, size_t n) { arena_->Deallocate(p, n * sizeof(T), alignof(T)); }

    FieldArena* arena() const { return arena_; }
    template <class U>
    bool operator==(const Allocator<U>& other) const {
      return arena_ == other.arena();
    }

   private:
    FieldArena* arena_;
  };

 private:
  alignas(std::max_align_t) std::byte buf_[kSize];
  size_t used_ = 0;
};

}  // namespace nalu::http
