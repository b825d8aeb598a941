// CryptoHeap: the crypto library's private memory. One block (64 KiB in every image) taken from a
// pool once, carved into 128-byte units, wiped back to empty around every service call. Parsing
// hostile certificates and signatures never touches the platform pools, every call starts from the
// same state, and dropping everything a call built is one reset.
//
// Block layout (kept exactly, other images' copies and tests read it):
//   0   five UINT64: data start, data size, top descriptor, end descriptor, high-water mark
//   40  data, growing upwards in 128-byte units
//   ... descriptors of 16 bytes {UINT64 block; UINT8 units; UINT8 in use; 6 spare}, growing
//       downwards from the last 16 bytes of the block
#pragma once

#include "uefi/system_table.h"

namespace crypto {

inline constexpr UINTN kCryptoHeapSize = 65536;
inline constexpr UINTN kCryptoHeapUnit = 128;
inline constexpr UINTN kCryptoHeapMaxUnits = 255;  // one block is at most 32640 bytes
inline constexpr UINTN kCryptoHeapHeaderSize = 40;
inline constexpr UINTN kCryptoHeapDescriptorSize = 16;
inline constexpr UINTN kCryptoHeapMinimumSize = kCryptoHeapHeaderSize + kCryptoHeapDescriptorSize;

struct CryptoHeapHeader {
  UINT64 dataStart;
  UINT64 dataSize;
  UINT64 topDescriptor;  // 0 until the first allocation or free resets the heap
  UINT64 endDescriptor;
  UINT64 highWater;
};
static_assert(sizeof(CryptoHeapHeader) == kCryptoHeapHeaderSize);

struct CryptoHeapDescriptor {
  UINT64 block;
  UINT8 units;
  UINT8 inUse;
  UINT8 reserved[6];
};
static_assert(sizeof(CryptoHeapDescriptor) == kCryptoHeapDescriptorSize);

// The image's heap: where its block is and whether a service call is using it.
struct CryptoHeap {
  UINT8 *block = nullptr;
  UINTN size = 0;
  bool inSession = false;
};
CryptoHeap &ImageCryptoHeap();

using CryptoAllocatePool = EFI_STATUS(EFIAPI *)(EFI_MEMORY_TYPE poolType, UINTN size, void **buffer);

// The driver's constructor: takes the 64 KiB block as run-time services data from the given pool
// service (boot services or SMM). On failure no heap exists and every allocation returns null.
EFI_STATUS CryptoHeapConstruct(CryptoAllocatePool allocatePool);

// Places the heap in a block the caller owns (tests, fuzzers, and the run-time copy after the
// virtual-address change). A block below 56 bytes sets nothing up.
void CryptoHeapAttach(void *block, UINTN size);
void CryptoHeapDetach();

void *CryptoHeapAlloc(UINTN size);
void CryptoHeapFree(void *p);
void ResetCryptoHeap();

// What is live in the heap right now; tests use it to prove a call gave everything back.
struct CryptoHeapStats {
  UINTN liveBlocks;
  UINTN liveBytes;
  UINTN descriptors;
  UINT64 highWater;
};
CryptoHeapStats GetCryptoHeapStats();

// One service call's use of the heap: resets it on entry and on exit. A call that arrives while
// another is still using the heap (a notification that interrupts a DXE parse) is refused with
// EFI_ACCESS_DENIED and leaves the running call's records alone.
class CryptoHeapSession {
 public:
  CryptoHeapSession();
  ~CryptoHeapSession();
  CryptoHeapSession(const CryptoHeapSession &) = delete;
  CryptoHeapSession &operator=(const CryptoHeapSession &) = delete;
  EFI_STATUS Status() const { return status_; }

 private:
  EFI_STATUS status_;
};

// Frees a heap block when it goes out of scope.
class CryptoHeapBuffer {
 public:
  explicit CryptoHeapBuffer(UINTN size) : p_(static_cast<UINT8 *>(CryptoHeapAlloc(size))) {}
  ~CryptoHeapBuffer() { CryptoHeapFree(p_); }
  CryptoHeapBuffer(const CryptoHeapBuffer &) = delete;
  CryptoHeapBuffer &operator=(const CryptoHeapBuffer &) = delete;
  UINT8 *get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  UINT8 *p_;
};

}  // namespace crypto

// The C allocator that LibTomMath is linked against: its malloc, realloc, calloc and free are
// renamed to these at build time, so every big-integer record lives in the image's crypto heap.
extern "C" {
void *CryptoHeapMalloc(size_t size);
void *CryptoHeapRealloc(void *p, size_t size);
void *CryptoHeapCalloc(size_t count, size_t size);
void CryptoHeapRelease(void *p);
}
