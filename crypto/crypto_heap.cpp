// CryptoHeap: first-fit allocation over 128-byte units, descriptors growing down from the end.
#include "crypto/crypto_heap.h"

#include <cstring>

#if defined(FW_SANITIZE)
#include <sanitizer/asan_interface.h>
#endif

namespace crypto {
namespace {

// The heap is one pool block, so AddressSanitizer sees none of its blocks' ends. Under the
// sanitizer builds every byte no live block asked for is poisoned: the free space, freed blocks,
// and the part of a block's last unit past what its allocation asked for. An overrun of a heap
// record then reports where it happens.
void Poison(UINT64 address, UINT64 size) {
#if defined(FW_SANITIZE)
  if (size != 0) ASAN_POISON_MEMORY_REGION(reinterpret_cast<void *>(address), size);
#else
  (void)address;
  (void)size;
#endif
}

void Unpoison(UINT64 address, UINT64 size) {
#if defined(FW_SANITIZE)
  if (size != 0) ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(address), size);
#else
  (void)address;
  (void)size;
#endif
}

UINT64 Address(const void *p) { return reinterpret_cast<UINT64>(p); }

CryptoHeapHeader *Header(const CryptoHeap &heap) { return reinterpret_cast<CryptoHeapHeader *>(heap.block); }

CryptoHeapDescriptor *Descriptor(UINT64 address) { return reinterpret_cast<CryptoHeapDescriptor *>(address); }

bool Exists(const CryptoHeap &heap) { return heap.block != nullptr; }

// The first allocation or free after construction starts from an empty heap.
void EnsureReset(CryptoHeap &heap) {
  if (Header(heap)->topDescriptor == 0) ResetCryptoHeap();
}

}  // namespace

CryptoHeap &ImageCryptoHeap() {
  static CryptoHeap heap;
  return heap;
}

EFI_STATUS CryptoHeapConstruct(CryptoAllocatePool allocatePool) {
  if (allocatePool == nullptr) return EFI_INVALID_PARAMETER;
  void *block = nullptr;
  const EFI_STATUS status = allocatePool(EfiRuntimeServicesData, kCryptoHeapSize, &block);
  if (EFI_ERROR(status) || block == nullptr) {
    CryptoHeapDetach();
    return EFI_ERROR(status) ? status : EFI_OUT_OF_RESOURCES;
  }
  CryptoHeapAttach(block, kCryptoHeapSize);
  return EFI_SUCCESS;
}

void CryptoHeapAttach(void *block, UINTN size) {
  CryptoHeapDetach();
  CryptoHeap &heap = ImageCryptoHeap();
  if (block == nullptr || size < kCryptoHeapMinimumSize) return;
  heap.block = static_cast<UINT8 *>(block);
  heap.size = size;
  const UINT64 base = reinterpret_cast<UINT64>(block);
  Unpoison(base, size);
  CryptoHeapHeader *h = Header(heap);
  h->dataStart = base + kCryptoHeapHeaderSize;
  h->dataSize = size - kCryptoHeapHeaderSize;
  h->topDescriptor = 0;
  h->endDescriptor = base + size - kCryptoHeapDescriptorSize;
  h->highWater = h->dataStart;
  // Nothing is handed out yet; the first allocation resets the heap and opens what it takes.
  Poison(h->dataStart, h->dataSize);
}

void CryptoHeapDetach() {
  CryptoHeap &heap = ImageCryptoHeap();
  // The block goes back to its owner as plain memory.
  if (heap.block != nullptr) Unpoison(Address(heap.block), heap.size);
  heap = CryptoHeap{};
}

void ResetCryptoHeap() {
  CryptoHeap &heap = ImageCryptoHeap();
  if (!Exists(heap)) return;
  CryptoHeapHeader *h = Header(heap);
  Unpoison(h->dataStart, h->dataSize);
  if (h->topDescriptor == 0 || h->topDescriptor > h->endDescriptor || h->highWater < h->dataStart ||
      h->highWater > h->topDescriptor) {
    std::memset(reinterpret_cast<void *>(h->dataStart), 0, h->dataSize);
  } else {
    // Since the last reset only blocks below the high-water mark and descriptors from the top one
    // down to the end have been written (a free wipes its block); the rest is still zero. Wiping
    // just those leaves the same all-zero data area at a fraction of the cost per service call.
    std::memset(reinterpret_cast<void *>(h->dataStart), 0, h->highWater - h->dataStart);
    std::memset(reinterpret_cast<void *>(h->topDescriptor), 0,
                h->endDescriptor + kCryptoHeapDescriptorSize - h->topDescriptor);
  }
  h->topDescriptor = h->endDescriptor;
  CryptoHeapDescriptor *end = Descriptor(h->endDescriptor);
  end->block = h->dataStart;
  end->units = 0;
  end->inUse = 0;
  h->highWater = h->dataStart;
  // Everything but the one descriptor is free space again.
  Poison(h->dataStart, h->endDescriptor - h->dataStart);
}

void *CryptoHeapAlloc(UINTN size) {
  CryptoHeap &heap = ImageCryptoHeap();
  if (!Exists(heap)) return nullptr;
  EnsureReset(heap);
  CryptoHeapHeader *h = Header(heap);

  // A zero-byte request still takes a unit, so no two live blocks ever share an address.
  UINTN units = size / kCryptoHeapUnit + (size % kCryptoHeapUnit != 0 ? 1 : 0);
  if (units == 0) units = 1;
  if (units > kCryptoHeapMaxUnits) return nullptr;

  for (UINT64 d = h->topDescriptor; d <= h->endDescriptor; d += kCryptoHeapDescriptorSize) {
    CryptoHeapDescriptor *desc = Descriptor(d);
    if (desc->inUse == 0 && desc->units >= units) {
      desc->inUse = 1;
      Unpoison(desc->block, size);
      return reinterpret_cast<void *>(desc->block);
    }
  }

  const CryptoHeapDescriptor *top = Descriptor(h->topDescriptor);
  const UINT64 block = top->block + UINT64(top->units) * kCryptoHeapUnit;
  const UINT64 blockEnd = block + UINT64(units) * kCryptoHeapUnit;
  // Only the empty descriptor a reset leaves has no units; it is taken over in place.
  const UINT64 slot = top->units == 0 ? h->topDescriptor : h->topDescriptor - kCryptoHeapDescriptorSize;
  if (slot < h->dataStart || blockEnd > slot) return nullptr;
  Unpoison(slot, kCryptoHeapDescriptorSize);
  CryptoHeapDescriptor *desc = Descriptor(slot);
  desc->block = block;
  desc->units = UINT8(units);
  desc->inUse = 1;
  h->topDescriptor = slot;
  if (blockEnd > h->highWater) h->highWater = blockEnd;
  Unpoison(block, size);
  return reinterpret_cast<void *>(block);
}

void CryptoHeapFree(void *p) {
  CryptoHeap &heap = ImageCryptoHeap();
  if (!Exists(heap) || p == nullptr) return;
  EnsureReset(heap);
  CryptoHeapHeader *h = Header(heap);
  const UINT64 address = reinterpret_cast<UINT64>(p);
  for (UINT64 d = h->topDescriptor; d <= h->endDescriptor; d += kCryptoHeapDescriptorSize) {
    CryptoHeapDescriptor *desc = Descriptor(d);
    if (desc->inUse != 0 && desc->block == address) {
      const UINTN bytes = UINTN(desc->units) * kCryptoHeapUnit;
      desc->inUse = 0;
      Unpoison(address, bytes);
      std::memset(p, 0, bytes);
      Poison(address, bytes);
      return;
    }
  }
}

CryptoHeapStats GetCryptoHeapStats() {
  CryptoHeapStats stats{};
  CryptoHeap &heap = ImageCryptoHeap();
  if (!Exists(heap)) return stats;
  const CryptoHeapHeader *h = Header(heap);
  stats.highWater = h->highWater;
  if (h->topDescriptor == 0) return stats;
  for (UINT64 d = h->topDescriptor; d <= h->endDescriptor; d += kCryptoHeapDescriptorSize) {
    const CryptoHeapDescriptor *desc = Descriptor(d);
    if (desc->units == 0) continue;
    ++stats.descriptors;
    if (desc->inUse != 0) {
      ++stats.liveBlocks;
      stats.liveBytes += UINTN(desc->units) * kCryptoHeapUnit;
    }
  }
  return stats;
}

CryptoHeapSession::CryptoHeapSession() : status_(EFI_SUCCESS) {
  CryptoHeap &heap = ImageCryptoHeap();
  if (heap.inSession) {
    status_ = EFI_ACCESS_DENIED;
    return;
  }
  heap.inSession = true;
  ResetCryptoHeap();
}

CryptoHeapSession::~CryptoHeapSession() {
  if (EFI_ERROR(status_)) return;
  ResetCryptoHeap();
  ImageCryptoHeap().inSession = false;
}

}  // namespace crypto

namespace {

// The size LibTomMath asked for is not kept; a block's capacity is its whole units.
crypto::CryptoHeapDescriptor *LiveDescriptor(void *p) {
  crypto::CryptoHeap &heap = crypto::ImageCryptoHeap();
  if (heap.block == nullptr || p == nullptr) return nullptr;
  const auto *h = reinterpret_cast<const crypto::CryptoHeapHeader *>(heap.block);
  if (h->topDescriptor == 0) return nullptr;
  const UINT64 address = reinterpret_cast<UINT64>(p);
  for (UINT64 d = h->topDescriptor; d <= h->endDescriptor; d += crypto::kCryptoHeapDescriptorSize) {
    auto *desc = reinterpret_cast<crypto::CryptoHeapDescriptor *>(d);
    if (desc->inUse != 0 && desc->block == address) return desc;
  }
  return nullptr;
}

}  // namespace

extern "C" {

void *CryptoHeapMalloc(size_t size) { return crypto::CryptoHeapAlloc(size); }

void *CryptoHeapCalloc(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void *p = crypto::CryptoHeapAlloc(count * size);
  if (p != nullptr) std::memset(p, 0, count * size);
  return p;
}

void *CryptoHeapRealloc(void *p, size_t size) {
  if (p == nullptr) return crypto::CryptoHeapAlloc(size);
  crypto::CryptoHeapDescriptor *desc = LiveDescriptor(p);
  if (desc == nullptr) return nullptr;
  const UINTN capacity = UINTN(desc->units) * crypto::kCryptoHeapUnit;
  const UINT64 address = reinterpret_cast<UINT64>(p);
  if (size <= capacity) {
    // The block stays; what is open of it follows the new size.
    crypto::Poison(address, capacity);
    crypto::Unpoison(address, size);
    return p;
  }
  void *q = crypto::CryptoHeapAlloc(size);
  if (q == nullptr) return nullptr;
  // The old size is not kept, so the whole old block is copied, opened first.
  crypto::Unpoison(address, capacity);
  std::memcpy(q, p, capacity);
  crypto::CryptoHeapFree(p);
  return q;
}

void CryptoHeapRelease(void *p) { crypto::CryptoHeapFree(p); }

}  // extern "C"
