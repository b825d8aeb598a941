// The option and device lists: records, links, the three sort orders and the stable sort.
#include "boot/boot_option_list.h"

#include <new>

#include "boot/boot_options.h"
#include "boot/path_nodes.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "uefi/variable.h"

namespace boot {

namespace {

template <typename List, typename Record>
void Append(List &list, Record *record) {
  record->Next = nullptr;
  record->Prev = list.Last;
  if (list.Last != nullptr)
    list.Last->Next = record;
  else
    list.First = record;
  list.Last = record;
  ++list.Count;
}

template <typename List, typename Record>
void Unlink(List &list, Record *record) {
  if (record->Prev != nullptr)
    record->Prev->Next = record->Next;
  else
    list.First = record->Next;
  if (record->Next != nullptr)
    record->Next->Prev = record->Prev;
  else
    list.Last = record->Prev;
  record->Next = record->Prev = nullptr;
  --list.Count;
}

template <typename T>
INTN Order(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Merges the sorted runs [left, left + leftSize) and [right, right + rightSize) of a singly
// linked chain; equal elements are taken from the left run first. Returns the merged head and
// leaves *tail on its last element and *rest on what followed the right run.
BootOption *Merge(BootOption *left, UINTN leftSize, BootOption *right, UINTN rightSize, CompareBootOptions compare, BootOption **tail) {
  BootOption *head = nullptr;
  BootOption **link = &head;
  BootOption *last = nullptr;
  while (leftSize > 0 || (rightSize > 0 && right != nullptr)) {
    BootOption *taken;
    if (leftSize == 0) {
      taken = right;
      right = right->Next;
      --rightSize;
    } else if (rightSize == 0 || right == nullptr || compare(*left, *right) <= 0) {
      taken = left;
      left = left->Next;
      --leftSize;
    } else {
      taken = right;
      right = right->Next;
      --rightSize;
    }
    *link = taken;
    link = &taken->Next;
    last = taken;
  }
  if (last != nullptr) last->Next = right;
  *tail = last;
  return head;
}

}  // namespace

BootOption *NewBootOption(BootOptionList &list) {
  void *memory = AllocatePool(sizeof(BootOption));
  if (memory == nullptr) return nullptr;
  auto *option = new (memory) BootOption{};
  Append(list, option);
  return option;
}

void FreeBootOption(BootOptionList &list, BootOption *option) {
  if (option == nullptr) return;
  Unlink(list, option);
  FreePool(option->Description);
  FreePool(option->FilePathList);
  if (option->OptionalDataSize != 0) FreePool(option->OptionalData);
  FreePool(option);
}

void DeleteBootOption(BootOptionList &list, BootOption *option) {
  if (option == nullptr) return;
  if (option->BootOptionNumber != kUnnumbered) {
    CHAR16 name[16];
    BootVariableName(option->BootOptionNumber, name);
    gRT->SetVariable(name, &kEfiGlobalVariableGuid, 0, 0, nullptr);
    if (option->LowerCaseName != 0) {
      LowerCaseBootVariableName(option->BootOptionNumber, name);
      gRT->SetVariable(name, &kEfiGlobalVariableGuid, 0, 0, nullptr);
    }
  }
  FreeBootOption(list, option);
}

void FreeBootOptionList(BootOptionList &list) {
  while (list.First != nullptr) FreeBootOption(list, list.First);
  list = BootOptionList{};
}

bool IsLegacyOption(const BootOption &option) {
  if (option.FilePathList == nullptr || option.FilePathListLength == 0) return option.BbsEntry != nullptr;
  PathNode first;
  return FirstNode({option.FilePathList, option.FilePathListLength}, first) && first.type == BBS_DEVICE_PATH;
}

INTN CompareByGroup(const BootOption &a, const BootOption &b) {
  if (INTN order = Order(a.FboTag, b.FboTag); order != 0) return order;
  if (INTN order = Order(b.GroupHeader != 0, a.GroupHeader != 0); order != 0) return order;
  return Order(a.Priority, b.Priority);
}

INTN CompareByPriority(const BootOption &a, const BootOption &b) {
  if (INTN order = Order(a.Priority, b.Priority); order != 0) return order;
  if (INTN order = Order(a.BootOptionNumber, b.BootOptionNumber); order != 0) return order;
  return Order(b.GroupHeader != 0, a.GroupHeader != 0);
}

INTN CompareByGroupAndBbsIndex(const BootOption &a, const BootOption &b) {
  if (INTN order = Order(a.FboTag, b.FboTag); order != 0) return order;
  return Order(a.BbsIndex, b.BbsIndex);
}

void SortBootOptions(BootOptionList &list, CompareBootOptions compare) {
  if (list.Count < 2) return;
  BootOption *head = list.First;
  // Bottom-up over the runs already in order: each pass merges neighbouring runs pairwise until a
  // pass finds one run. A list the boot sorts again by the same key is one run or two (an option
  // moved since), so it costs a walk or two instead of a merge per power of two; the runs end
  // only where an option sorts strictly before the one ahead of it, so ties keep their order.
  auto runLength = [compare](const BootOption *start) {
    UINTN n = 0;
    for (const BootOption *option = start; option != nullptr; option = option->Next) {
      ++n;
      if (option->Next == nullptr || compare(*option, *option->Next) > 0) break;
    }
    return n;
  };
  for (;;) {
    BootOption *rest = head;
    BootOption *newHead = nullptr;
    BootOption *tail = nullptr;
    UINTN merges = 0;
    while (rest != nullptr) {
      ++merges;
      BootOption *left = rest;
      const UINTN leftSize = runLength(left);
      BootOption *right = left;
      for (UINTN i = 0; i < leftSize; ++i) right = right->Next;
      const UINTN rightSize = runLength(right);
      BootOption *mergedTail = nullptr;
      BootOption *merged = Merge(left, leftSize, right, rightSize, compare, &mergedTail);
      if (tail != nullptr)
        tail->Next = merged;
      else
        newHead = merged;
      tail = mergedTail;
      rest = tail->Next;
    }
    head = newHead;
    if (merges < 2) break;
  }
  // The chain is singly linked now: the back links, First and Last are made again.
  BootOption *previous = nullptr;
  for (BootOption *option = head; option != nullptr; option = option->Next) {
    option->Prev = previous;
    previous = option;
  }
  list.First = head;
  list.Last = previous;
}

namespace {

// A stable radix sort of order[0..count) by a 16-bit number, low byte first (scratch holds count
// entries); the two passes leave the result in order.
template <typename NumberOf>
void SortByNumber(UINT32 *order, UINT32 *scratch, UINTN count, NumberOf numberOf) {
  UINT32 *from = order, *to = scratch;
  for (UINTN shift = 0; shift < 16; shift += 8) {
    UINTN start[257] = {};
    for (UINTN k = 0; k < count; ++k) ++start[((numberOf(from[k]) >> shift) & 0xFF) + 1];
    for (UINTN b = 0; b < 256; ++b) start[b + 1] += start[b];
    for (UINTN k = 0; k < count; ++k) to[start[(numberOf(from[k]) >> shift) & 0xFF]++] = from[k];
    UINT32 *swap = from;
    from = to;
    to = swap;
  }
}

// The first place in a sorted order whose number is not below the given one.
template <typename NumberOf>
UINTN LowerBoundByNumber(const UINT32 *order, UINTN count, UINT16 number, NumberOf numberOf) {
  UINTN low = 0, high = count;
  while (low < high) {
    const UINTN middle = low + (high - low) / 2;
    if (numberOf(order[middle]) < number)
      low = middle + 1;
    else
      high = middle;
  }
  return low;
}

}  // namespace

OptionsByNumber::OptionsByNumber(const BootOptionList &list) : list_(list) {
  UINTN count = 0;
  for (const BootOption *option = list.First; option != nullptr; option = option->Next) ++count;
  if (count > 0xFFFFFFFF) return;
  PoolPtr<BootOption *> options(static_cast<BootOption **>(AllocatePool((count + 1) * sizeof(BootOption *))));
  PoolPtr<UINT32> sorted(static_cast<UINT32 *>(AllocatePool((count + 1) * sizeof(UINT32))));
  PoolPtr<UINT32> scratch(static_cast<UINT32 *>(AllocatePool((count + 1) * sizeof(UINT32))));
  if (!options || !sorted || !scratch) return;
  UINTN i = 0;
  for (BootOption *option = list.First; option != nullptr; option = option->Next, ++i) {
    options.Get()[i] = option;
    sorted.Get()[i] = static_cast<UINT32>(i);
  }
  // Equal numbers keep their list order.
  SortByNumber(sorted.Get(), scratch.Get(), count, [&](UINT32 position) { return options.Get()[position]->BootOptionNumber; });
  options_ = options.Release();
  sorted_ = sorted.Release();
  count_ = count;
}

OptionsByNumber::~OptionsByNumber() {
  FreePool(options_);
  FreePool(sorted_);
}

UINTN OptionsByNumber::LowerBound(UINT16 number) const {
  return LowerBoundByNumber(sorted_, count_, number, [&](UINT32 position) { return options_[position]->BootOptionNumber; });
}

NumberPlaces::~NumberPlaces() {
  FreePool(numbers_);
  FreePool(places_);
  FreePool(order_);
  FreePool(scratch_);
  FreePool(taken_);
}

bool NumberPlaces::Reserve(UINTN capacity) {
  for (void *buffer : {static_cast<void *>(numbers_), static_cast<void *>(places_), static_cast<void *>(order_), static_cast<void *>(scratch_),
                       static_cast<void *>(taken_)})
    FreePool(buffer);
  numbers_ = nullptr;
  places_ = order_ = scratch_ = taken_ = nullptr;
  capacity_ = count_ = 0;
  if (capacity > 0xFFFFFFFF) return false;
  numbers_ = static_cast<UINT16 *>(AllocatePool((capacity + 1) * sizeof(UINT16)));
  places_ = static_cast<UINT32 *>(AllocatePool((capacity + 1) * sizeof(UINT32)));
  order_ = static_cast<UINT32 *>(AllocatePool((capacity + 1) * sizeof(UINT32)));
  scratch_ = static_cast<UINT32 *>(AllocatePool((capacity + 1) * sizeof(UINT32)));
  taken_ = static_cast<UINT32 *>(AllocatePool((capacity + 1) * sizeof(UINT32)));
  if (numbers_ == nullptr || places_ == nullptr || order_ == nullptr || scratch_ == nullptr || taken_ == nullptr) return false;
  capacity_ = capacity;
  return true;
}

bool NumberPlaces::Add(UINT16 number, UINT32 place) {
  if (count_ >= capacity_) return false;
  numbers_[count_] = number;
  places_[count_++] = place;
  return true;
}

void NumberPlaces::Sort() {
  for (UINTN k = 0; k < count_; ++k) order_[k] = static_cast<UINT32>(k);
  // A number's places keep their order.
  SortByNumber(order_, scratch_, count_, [&](UINT32 k) { return numbers_[k]; });
  SetMem(taken_, count_ * sizeof(UINT32), 0);
}

bool NumberPlaces::TakeFirst(UINT16 number, UINT32 *place) {
  const UINTN low = LowerBoundByNumber(order_, count_, number, [&](UINT32 k) { return numbers_[k]; });
  if (low >= count_ || numbers_[order_[low]] != number) return false;
  const UINTN next = low + taken_[low];
  if (next >= count_ || numbers_[order_[next]] != number) return false;
  ++taken_[low];
  *place = places_[order_[next]];
  return true;
}

BootDevice *AddBootDevice(BootDeviceList &list, EFI_HANDLE handle, UINT16 bbsIndex, BBS_TABLE *bbsEntry) {
  void *memory = AllocatePool(sizeof(BootDevice));
  if (memory == nullptr) return nullptr;
  auto *device = new (memory) BootDevice{};
  device->DeviceHandle = handle;
  device->BbsIndex = bbsIndex;
  device->BbsEntry = bbsEntry;
  Append(list, device);
  return device;
}

void RemoveBootDevice(BootDeviceList &list, BootDevice *device) {
  if (device == nullptr) return;
  Unlink(list, device);
  FreePool(device);
}

void FreeBootDeviceList(BootDeviceList &list) {
  while (list.First != nullptr) RemoveBootDevice(list, list.First);
  list = BootDeviceList{};
}

}  // namespace boot
