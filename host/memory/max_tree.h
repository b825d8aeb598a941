// A fixed row of slots, each holding a value, that finds the first slot holding at least a given
// value, or the last one below a given slot, in log(slots) steps: the memory allocator's index of
// its free gaps and of its pool chunks' room, so that a search never walks every allocation.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

namespace host {

template <typename Value>
class MaxTree {
 public:
  static constexpr size_t kNone = ~size_t(0);

  // The nodes are zeroed pages the kernel hands out on first touch: a row of a million slots
  // costs only the few pages a boot's allocations reach.
  explicit MaxTree(size_t slots) : slots_(slots) {
    while (leaves_ < slots) leaves_ <<= 1;
    nodes_ = static_cast<Value *>(std::calloc(2 * leaves_, sizeof(Value)));
    if (nodes_ == nullptr) throw std::bad_alloc();
  }
  ~MaxTree() { std::free(nodes_); }
  MaxTree(MaxTree &&other) noexcept : slots_(other.slots_), leaves_(other.leaves_), nodes_(other.nodes_) { other.nodes_ = nullptr; }
  MaxTree(const MaxTree &) = delete;
  MaxTree &operator=(const MaxTree &) = delete;
  MaxTree &operator=(MaxTree &&other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(leaves_, other.leaves_);
    std::swap(nodes_, other.nodes_);
    return *this;
  }

  Value Get(size_t slot) const { return nodes_[leaves_ + slot]; }

  void Set(size_t slot, Value value) {
    size_t i = leaves_ + slot;
    if (nodes_[i] == value) return;
    nodes_[i] = value;
    for (i >>= 1; i != 0; i >>= 1) {
      const Value larger = nodes_[2 * i] > nodes_[2 * i + 1] ? nodes_[2 * i] : nodes_[2 * i + 1];
      if (nodes_[i] == larger) break;  // nothing above changes either
      nodes_[i] = larger;
    }
  }

  // The lowest slot holding at least `value`, or kNone.
  size_t FindFirst(Value value) const {
    if (nodes_[1] < value) return kNone;
    size_t i = 1;
    while (i < leaves_) i = nodes_[2 * i] >= value ? 2 * i : 2 * i + 1;
    return i - leaves_;
  }

  // The highest slot below `limit` holding at least `value`, or kNone.
  size_t FindLastBelow(size_t limit, Value value) const {
    if (limit == 0) return kNone;
    if (limit > slots_) limit = slots_;
    size_t i = leaves_ + limit - 1;
    // Step left through the subtrees that tile [0, limit) from its right end, to the first that
    // holds a large enough value, then down its rightmost such path.
    while (nodes_[i] < value) {
      while ((i & 1) == 0) i >>= 1;
      if (i == 1) return kNone;
      --i;
    }
    while (i < leaves_) i = nodes_[2 * i + 1] >= value ? 2 * i + 1 : 2 * i;
    return i - leaves_;
  }

 private:
  size_t slots_ = 0;
  size_t leaves_ = 1;
  Value *nodes_ = nullptr;
};

}  // namespace host
