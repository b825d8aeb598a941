// Any bytes as HvxHddKmipListId: the walk hands out only whole records, in order, each inside the
// list, and ends at the first record that would cross its end.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "boot/storagekeys/kestrune.h"

namespace {

struct Seen {
  const UINT8 *base;
  size_t size;
  UINTN next = 0;
};

bool Check(void *context, std::span<const UINT8> identity, std::span<const UINT8> identifier, UINTN offset, UINTN size) {
  auto *s = static_cast<Seen *>(context);
  if (offset != s->next || size != 25 + identifier.size() || offset + size > s->size) std::abort();
  if (identity.data() != s->base + offset || identity.size() != 24 || identifier.data() != s->base + offset + 25) std::abort();
  if (s->base[offset + 24] != identifier.size()) std::abort();
  s->next = offset + size;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<UINT8> list(data, data + size);
  Seen seen{list.data(), list.size()};
  storagekeys::WalkKmipKeyList(list, Check, &seen);
  // What is left after the last whole record cannot hold another one.
  if (seen.next < size) {
    const size_t left = size - seen.next;
    if (left >= 25 && left >= size_t(25) + list[seen.next + 24]) std::abort();
  }
  return 0;
}
