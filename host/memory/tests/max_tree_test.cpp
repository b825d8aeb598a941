#include "host/memory/max_tree.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace host {
namespace {

// Every answer of the tree against a plain scan of the same values, across updates that raise and
// lower slots (a lowered slot must stop answering, which a tree that only grows would miss), on
// row lengths that are and are not powers of two.
TEST(MaxTree, AgreesWithAScanOfTheSlots) {
  for (size_t slots : {size_t(1), size_t(2), size_t(7), size_t(64), size_t(1000)}) {
    MaxTree<uint64_t> tree(slots);
    std::vector<uint64_t> values(slots, 0);
    std::mt19937_64 random(slots);
    for (int step = 0; step < 4000; ++step) {
      const size_t slot = random() % slots;
      const uint64_t value = random() % 4 == 0 ? 0 : random() % 50;
      tree.Set(slot, value);
      values[slot] = value;
      const uint64_t want = random() % 52;
      size_t first = MaxTree<uint64_t>::kNone;
      for (size_t i = 0; i < slots && first == MaxTree<uint64_t>::kNone; ++i)
        if (values[i] >= want) first = i;
      ASSERT_EQ(tree.FindFirst(want), first) << slots << " slots, step " << step;
      const size_t limit = random() % (slots + 2);
      size_t last = MaxTree<uint64_t>::kNone;
      for (size_t i = 0; i < std::min(limit, slots); ++i)
        if (values[i] >= want) last = i;
      ASSERT_EQ(tree.FindLastBelow(limit, want), last) << slots << " slots, step " << step << ", limit " << limit;
      ASSERT_EQ(tree.Get(slot), value);
    }
  }
}

}  // namespace
}  // namespace host
