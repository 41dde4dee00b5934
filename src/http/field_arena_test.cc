#include "http/field_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace nalu::http {
namespace {

struct Block {
  std::byte* p;
  size_t n;
  size_t align;
};

bool InArena(const FieldArena& arena, const void* p) {
  auto* b = static_cast<const std::byte*>(p);
  auto* self = reinterpret_cast<const std::byte*>(&arena);
  return b >= self && b < self + sizeof(FieldArena);
}

// Blocks of every size and alignment are aligned and never overlap,
// whether cut from the arena or taken from the heap once it is full; the
// last block cut is taken back when freed, and Reset makes the whole arena
// free again.
TEST(FieldArenaTest, BlocksAlignedDisjointAndTakenBack) {
  FieldArena arena;
  const std::pair<size_t, size_t> wants[] = {
      {1, 1}, {24, 8}, {3, 1}, {16, 16}, {200, 8}, {7, 4}, {700, 8}, {64, 8}, {5000, 8}, {8, 8},
  };
  std::vector<Block> blocks;
  for (const auto& [n, align] : wants) {
    auto* p = static_cast<std::byte*>(arena.Allocate(n, align));
    ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u) << n;
    std::memset(p, int(blocks.size()), n);
    blocks.push_back({p, n, align});
  }
  for (size_t i = 0; i < blocks.size(); ++i)
    for (size_t j = 0; j < blocks[i].n; ++j)
      ASSERT_EQ(blocks[i].p[j], std::byte(i)) << "block " << i << " overwritten at " << j;
  EXPECT_FALSE(InArena(arena, blocks[8].p)) << "5000 bytes cannot fit";
  EXPECT_TRUE(InArena(arena, blocks[9].p)) << "a small block after a large one still fits";

  // The last block cut comes back; one in the middle does not.
  const size_t before = arena.used();
  arena.Deallocate(blocks[5].p, blocks[5].n, blocks[5].align);
  EXPECT_EQ(arena.used(), before);
  arena.Deallocate(blocks[9].p, blocks[9].n, blocks[9].align);
  EXPECT_LT(arena.used(), before);
  // Blocks from the heap go back to it (a leak would show under ASan).
  for (const Block& b : blocks)
    if (!InArena(arena, b.p)) arena.Deallocate(b.p, b.n, b.align);

  arena.Reset();
  EXPECT_EQ(arena.used(), 0u);
  EXPECT_EQ(arena.Allocate(8, 8), blocks[0].p);
}

}  // namespace
}  // namespace nalu::http
