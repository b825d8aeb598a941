// TEST-ONLY STAND-IN, to be deleted when the real firmware memory lands on main: a bare
// PhysicalMemory over an anonymous mapping at the arena's fixed address, good enough for the
// core's own tests (pages and pools by type, a memory map with a key, per-owner accounting).
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <vector>

#include "host/memory/physical_memory.h"

namespace host {

// Holds the allocations by start address. They never overlap, and whatever lies between them is
// free, so no separate free list is kept.
struct PhysicalMemory::Impl {
  struct Range {
    UINTN pages;
    EFI_MEMORY_TYPE type;
    EFI_HANDLE owner;
    // Set when the range starts with a PoolHeader; such a range must go back through FreePool, and
    // FreePages refuses it.
    bool pool;
  };
  std::map<UINT64, Range> ranges;
  // Rises with each allocation and each free, so a key from an earlier memory map can be
  // recognised as stale.
  UINTN mapKey = 1;
  UINTN failAfter = 0, failCount = 0;
  bool inject = false;
  // Lets failAfter calls pass, fails the next failCount, then switches itself off. With 2 and 1,
  // the third call fails and the fourth succeeds. Only requests that passed the argument checks
  // are counted, and pool requests count too because they go through AllocatePages.
  bool Fail() {
    if (!inject) return false;
    if (failAfter > 0) {
      --failAfter;
      return false;
    }
    if (failCount > 0) {
      --failCount;
      if (failCount == 0) inject = false;
      return true;
    }
    inject = false;
    return false;
  }
};

namespace {
// Marks a live pool header; FreePool checks it and then clears it.
constexpr UINT64 kPoolMagic = 0x4C4F4F50444E5453ull;
// Four 8-byte fields make 32 bytes, so a pool buffer starts 32 bytes into its first page. FreePool
// relies on that offset.
struct PoolHeader {
  UINT64 magic;
  UINT64 size;
  UINT64 pages;
  UINT64 reserved;
};
}  // namespace

PhysicalMemory::PhysicalMemory(UINT64 base, UINT64 size, const char *name) : impl_(new Impl), base_(base), size_(size) {
  // The arena has to lie at this exact address, and the flags ask for failure rather than
  // replacing a mapping already there. Comparing the result covers both a failed call and a kernel
  // that chose another place.
  void *p = mmap(reinterpret_cast<void *>(base), size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (p != reinterpret_cast<void *>(base)) {
    std::fprintf(stderr, "host: cannot map %s at 0x%llx\n", name, static_cast<unsigned long long>(base));
    std::abort();
  }
}

PhysicalMemory::~PhysicalMemory() {
  munmap(reinterpret_cast<void *>(base_), size_);
  delete impl_;
}

EFI_STATUS PhysicalMemory::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages, EFI_PHYSICAL_ADDRESS *memory) {
  if (memory == nullptr || pages == 0 || type >= MaxAllocateType || memoryType >= EfiMaxMemoryType) return EFI_INVALID_PARAMETER;
  // Limiting the page count first keeps the multiplication below from overflowing.
  if (pages > size_ / EFI_PAGE_SIZE) return EFI_OUT_OF_RESOURCES;
  if (impl_->Fail()) return EFI_OUT_OF_RESOURCES;
  const UINT64 bytes = pages * EFI_PAGE_SIZE;
  // Only two neighbours need checking, since the ranges do not overlap: the next one must start at
  // or after the end, and the one before, or at the same start, must end at or before it.
  auto fits = [&](UINT64 at) {
    if (at < base_ || at + bytes > base_ + size_) return false;
    auto it = impl_->ranges.upper_bound(at);
    if (it != impl_->ranges.end() && it->first < at + bytes) return false;
    if (it != impl_->ranges.begin()) {
      --it;
      if (it->first + it->second.pages * EFI_PAGE_SIZE > at) return false;
    }
    return true;
  };
  UINT64 at = 0;
  if (type == AllocateAddress) {
    at = *memory;
    if ((at & (EFI_PAGE_SIZE - 1)) != 0 || !fits(at)) return EFI_NOT_FOUND;
  } else {
    UINT64 top = base_ + size_;
    // The limit names the last usable byte, so one is added before rounding down to a page. A
    // limit of 0x2FFF allows memory up to 0x3000, and so does 0x3800.
    if (type == AllocateMaxAddress && *memory + 1 < top) top = (*memory + 1) & ~(EFI_PAGE_SIZE - 1);
    // Top-down first fit over the gaps between allocations.
    std::vector<std::pair<UINT64, UINT64>> gaps;
    UINT64 cursor = base_;
    for (const auto &[start, range] : impl_->ranges) {
      if (start > cursor) gaps.emplace_back(cursor, start);
      cursor = start + range.pages * EFI_PAGE_SIZE;
    }
    if (cursor < base_ + size_) gaps.emplace_back(cursor, base_ + size_);
    bool found = false;
    for (auto it = gaps.rbegin(); it != gaps.rend() && !found; ++it) {
      const UINT64 end = std::min(it->second, top);
      // The first test guards the unsigned subtraction, for a limit can end below the start of a
      // gap.
      if (end > it->first && end - it->first >= bytes) {
        at = end - bytes;
        found = true;
      }
    }
    if (!found) return EFI_OUT_OF_RESOURCES;
  }
  // The owner is whoever is current at this moment, and OutstandingFor later counts by it.
  impl_->ranges[at] = {pages, memoryType, owner_, false};
  ++impl_->mapKey;
  *memory = at;
  return EFI_SUCCESS;
}

EFI_STATUS PhysicalMemory::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  auto it = impl_->ranges.find(memory);
  if (it == impl_->ranges.end() || it->second.pool) return EFI_NOT_FOUND;
  // An allocation is freed whole or not at all: the address must be its start and the count its
  // full size.
  if (it->second.pages != pages) return EFI_INVALID_PARAMETER;
  impl_->ranges.erase(it);
  ++impl_->mapKey;
  return EFI_SUCCESS;
}

EFI_STATUS PhysicalMemory::AllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, void **buffer) {
  if (buffer == nullptr || poolType >= EfiMaxMemoryType) return EFI_INVALID_PARAMETER;
  // Bounding the size keeps the sum with the header from overflowing.
  if (size > size_) return EFI_OUT_OF_RESOURCES;
  // Every pool buffer gets pages of its own, and even a size of zero takes one page for the
  // header.
  const UINTN pages = EFI_SIZE_TO_PAGES(size + sizeof(PoolHeader));
  EFI_PHYSICAL_ADDRESS at = 0;
  EFI_STATUS status = AllocatePages(AllocateAnyPages, poolType, pages, &at);
  if (EFI_ERROR(status)) return status;
  // AllocatePages records plain pages, so the range is marked as pool afterwards.
  impl_->ranges[at].pool = true;
  auto *header = reinterpret_cast<PoolHeader *>(at);
  *header = {kPoolMagic, size, pages, 0};
  *buffer = header + 1;
  return EFI_SUCCESS;
}

EFI_STATUS PhysicalMemory::FreePool(void *buffer) {
  const auto address = reinterpret_cast<UINT64>(buffer);
  if (buffer == nullptr || (address & (EFI_PAGE_SIZE - 1)) != sizeof(PoolHeader)) return EFI_INVALID_PARAMETER;
  // The range is looked up before the header is read, so a stray pointer is refused without
  // touching memory behind it.
  auto it = impl_->ranges.find(address - sizeof(PoolHeader));
  if (it == impl_->ranges.end() || !it->second.pool) return EFI_INVALID_PARAMETER;
  auto *header = reinterpret_cast<PoolHeader *>(address - sizeof(PoolHeader));
  if (header->magic != kPoolMagic) return EFI_INVALID_PARAMETER;
  header->magic = 0;
  impl_->ranges.erase(it);
  ++impl_->mapKey;
  return EFI_SUCCESS;
}

EFI_STATUS PhysicalMemory::GetMemoryMap(UINTN *memoryMapSize, EFI_MEMORY_DESCRIPTOR *memoryMap, UINTN *mapKey, UINTN *descriptorSize, UINT32 *descriptorVersion) {
  if (memoryMapSize == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_MEMORY_DESCRIPTOR> out;
  UINT64 cursor = base_;
  auto attr = [](UINT32 type) {
    return EFI_MEMORY_WB | ((type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData) ? EFI_MEMORY_RUNTIME : 0);
  };
  for (const auto &[at, range] : impl_->ranges) {
    // Each gap is reported as conventional memory. Neighbouring allocations stay separate entries
    // even when their types match.
    if (at > cursor) out.push_back({EfiConventionalMemory, cursor, 0, (at - cursor) / EFI_PAGE_SIZE, EFI_MEMORY_WB});
    out.push_back({range.type, at, 0, range.pages, attr(range.type)});
    cursor = at + range.pages * EFI_PAGE_SIZE;
  }
  if (cursor < base_ + size_) out.push_back({EfiConventionalMemory, cursor, 0, (base_ + size_ - cursor) / EFI_PAGE_SIZE, EFI_MEMORY_WB});
  const UINTN needed = out.size() * sizeof(EFI_MEMORY_DESCRIPTOR);
  // The descriptor size and version are given even when the buffer is too small, so the caller can
  // plan the next one. The key is given only with a complete map.
  if (descriptorSize) *descriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR);
  if (descriptorVersion) *descriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  if (*memoryMapSize < needed) {
    *memoryMapSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (memoryMap == nullptr || mapKey == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(memoryMap, out.data(), needed);
  *memoryMapSize = needed;
  *mapKey = impl_->mapKey;
  return EFI_SUCCESS;
}

bool PhysicalMemory::Contains(UINT64 address, UINT64 size) const {
  // Written with subtractions so that an address near the top of the number range cannot wrap; the
  // size test has to come before the last one.
  return address >= base_ && size <= size_ && address - base_ <= size_ - size;
}

bool PhysicalMemory::TypeOf(UINT64 address, UINT64 size, EFI_MEMORY_TYPE *type) const {
  // Finds the last allocation starting at or below the address. The whole span must lie inside
  // that one allocation; free memory, or a span over two allocations, gives false.
  auto it = impl_->ranges.upper_bound(address);
  if (it == impl_->ranges.begin()) return false;
  --it;
  const UINT64 end = it->first + it->second.pages * EFI_PAGE_SIZE;
  if (address + size > end) return false;
  if (type) *type = it->second.type;
  return true;
}

PhysicalMemory::Usage PhysicalMemory::OutstandingFor(EFI_HANDLE owner) const {
  Usage usage;
  for (const auto &[at, range] : impl_->ranges) {
    if (range.owner != owner) continue;
    if (range.pool) {
      ++usage.pools;
      // Counts the bytes asked for, not the pages used. The size is read from the header in the
      // arena, so the memory must be accessible here.
      usage.poolBytes += reinterpret_cast<const PoolHeader *>(at)->size;
    } else {
      usage.pages += range.pages;
    }
  }
  return usage;
}

void PhysicalMemory::InjectAllocationFailure(UINTN after, UINTN count) {
  impl_->inject = true;
  impl_->failAfter = after;
  impl_->failCount = count;
}

void PhysicalMemory::SetAccessible(bool accessible) {
  // Applies to the whole arena. With access off, any touch faults, including the header accesses
  // in AllocatePool, FreePool and OutstandingFor.
  mprotect(reinterpret_cast<void *>(base_), size_, accessible ? PROT_READ | PROT_WRITE : PROT_NONE);
}

}  // namespace host
