// Firmware memory: one memfd mapped at a fixed address, carved into page allocations by memory
// type, with pools living inside pages of their own type so the memory map stays exact.
#include "host/memory/physical_memory.h"

#include "host/memory/max_tree.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace host {
namespace {

constexpr UINT64 kPageSize = EFI_PAGE_SIZE;
constexpr UINT64 kPageMask = kPageSize - 1;

// Every pool block starts with this header; the caller's data follows it. The header is poisoned
// like a red zone, so an underrun into it faults under ASan; without ASan the magic and the check
// word catch the damage at FreePool.
struct PoolHeader {
  UINT32 magic;
  UINT32 type;
  UINT64 size;
  UINT64 owner;
  UINT64 check;
};
static_assert(sizeof(PoolHeader) == 32);
constexpr UINT32 kPoolMagic = 0x4C4F4F50;   // "POOL"
constexpr UINT32 kFreedMagic = 0x45455246;  // "FREE"
constexpr UINT64 kBlockAlign = 16;
constexpr UINT64 kMinRedZone = 16;
// The bytes between the end of the caller's data and the end of its block hold this value, so an
// overrun is caught at FreePool even where ASan is not built in.
constexpr UINT8 kRedZoneByte = 0xFD;
// Small pools share chunks of this many pages; larger ones get pages of their own.
constexpr UINT64 kChunkPages = 16;
constexpr UINT64 kSharedBlockLimit = kChunkPages * kPageSize / 4;
// Freed blocks stay poisoned for a while before their memory is reused, so a use after free
// still faults rather than reading somebody else's fresh data.
constexpr UINT64 kQuarantineBytes = 1 << 20;

constexpr UINT64 kCacheAttributes = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;

[[noreturn]] void Fatal(const std::string &name, const char *format, ...) {
  std::fprintf(stderr, "PhysicalMemory %s: ", name.c_str());
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

void *Ptr(UINT64 address) { return reinterpret_cast<void *>(static_cast<uintptr_t>(address)); }

void Poison(UINT64 address, UINT64 size) {
  if (size != 0) ASAN_POISON_MEMORY_REGION(Ptr(address), size);
}
void Unpoison(UINT64 address, UINT64 size) {
  if (size != 0) ASAN_UNPOISON_MEMORY_REGION(Ptr(address), size);
}

UINT64 HeaderCheck(const PoolHeader &h) { return ~(UINT64(h.magic) * 0x9E3779B97F4A7C15ull ^ h.type ^ (h.size << 7) ^ h.owner); }

// Types a caller may ask for: the UEFI types except free, persistent and unaccepted memory, plus
// the ranges UEFI leaves to OEMs and operating-system loaders.
bool AllocatableType(UINT32 type) {
  if (type >= 0x70000000u) return true;
  return type < EfiMaxMemoryType && type != EfiConventionalMemory && type != EfiPersistentMemory && type != EfiUnacceptedMemoryType;
}

UINT64 AlignUp(UINT64 value, UINT64 align) { return (value + align - 1) & ~(align - 1); }

// The memory of a platform that went away stays mapped for the next one of the same range, its
// used pages zeroed where they are: every boot in a process (a test binary's, a benchmark's) would
// otherwise fault each page it touches in again, and have the kernel zero it on the way. Only the
// pages that hold data are visited, so the cost follows what the last boot used.
// A forked child (a death test) never takes its parent's: the pages are shared, and what the
// child wrote would greet the parent's next boot.
struct KeptMemory {
  UINT64 base, size;
  int fd;
  pid_t owner;
};
struct Kept {
  std::mutex lock;
  std::vector<KeptMemory> ranges;
};
// Never destroyed: a platform that outlives the others (a static one) still finds it at exit.
Kept &KeptRanges() {
  static Kept *kept = new Kept;
  return *kept;
}

// Zeroes [base, base + size) of a mapping of fd through its data ranges; false if the file
// cannot say where they are.
bool ZeroInPlace(int fd, UINT64 base, UINT64 size) {
  off_t at = lseek(fd, 0, SEEK_DATA);
  while (at >= 0 && UINT64(at) < size) {
    off_t end = lseek(fd, at, SEEK_HOLE);
    if (end < 0) return false;
    if (UINT64(end) > size) end = static_cast<off_t>(size);
    Unpoison(base + at, end - at);
    std::memset(Ptr(base + at), 0, end - at);
    at = lseek(fd, end, SEEK_DATA);
  }
  return at >= 0 || errno == ENXIO;  // no data past the last range
}

}  // namespace

struct PhysicalMemory::Impl {
  std::string name;
  int fd = -1;
  UINT64 base = 0, size = 0;
  pid_t creator = getpid();  // a forked child tearing this down leaves the shared pages alone

  struct Region {
    UINT64 pages;
    UINT32 type;
    EFI_HANDLE owner;
    bool pool;  // pages that hold pool chunks, not a caller's page allocation
  };
  std::map<UINT64, Region> regions;  // allocated ranges by start; free memory is the gaps
  // The gaps again, by start (bytes), and indexed by their first page with their length in pages,
  // so the top-down search finds the highest one that fits without walking the allocations.
  std::map<UINT64, UINT64> gaps;
  MaxTree<UINT64> gapIndex{1};
  // Pages in use by each UEFI memory type (free pages under EfiConventionalMemory), as the memory
  // map would add them up.
  UINT64 typePages[EfiMaxMemoryType] = {};

  struct Chunk {
    UINT64 size;
    UINT32 type;
    std::map<UINT64, UINT64> free;  // free ranges inside the chunk: start -> length
    UINTN blocks = 0;               // live and quarantined blocks
    // No free range is longer (it may overstate: a walk that finds nothing sets it right), so a
    // request skips the chunks that cannot hold it without walking their free ranges.
    UINT64 largestFree = 0;
    bool shared = true;  // kChunkPages holding small pools, not one large pool
  };
  std::map<UINT64, Chunk> chunks;
  // The shared chunk that starts in each kChunkPages stretch, by the stretch's number: a request
  // that the index below sends to a stretch finds its chunk at once.
  std::unordered_map<UINT64, std::map<UINT64, Chunk>::iterator> sharedChunkAt;
  // For each pool type, its shared chunks' largestFree by the chunk's first page over kChunkPages
  // (two shared chunks never start in one such stretch, and the order stays the address order):
  // first fit finds the lowest chunk that may hold a request at once. Chunks of one large pool
  // never have room, and stay out.
  std::unordered_map<UINT32, MaxTree<UINT32>> chunkIndex;

  struct Block {
    UINT64 chunk;
    UINT64 start;   // header address
    UINT64 length;  // header, data and red zone
    UINTN size;     // what the caller asked for
    UINT32 type;
    EFI_HANDLE owner;
  };
  // Live blocks by data address; looked up on every FreePool, so hashed (a walk by address goes
  // through the chunks instead).
  std::unordered_map<UINT64, Block> blocks;
  std::deque<Block> quarantine;
  UINT64 quarantined = 0;

  UINTN mapKey = 1;
  UINTN injectSkip = 0, injectFail = 0;

  struct Translation {
    UINT64 physical, virt, length;
  };
  std::vector<Translation> translations;
  bool virtualMapSet = false;
  struct Closed {
    UINT64 start, length;
    bool runtimePhysical;  // the physical view of run-time memory, which SMM still uses
    // Shut by runtimeKey rather than by its pages' protection, which stays open: entering and
    // leaving SMM (twice for every run-time SMI) then changes one register, not the page tables.
    bool keyed = false;
  };
  std::vector<Closed> closed;  // ranges kept PROT_NONE whatever SetAccessible says
  std::vector<Range> smmNotPresent;  // closed while in SMM, clipped to the range
  bool smmView = false;
  bool bootServicesGone = false;
  // Protection keys, where the processor and the kernel offer them: SetAccessible's range and the
  // SMM not-present ranges each carry a key of their own, so that closing and opening them (twice
  // for every SMI) changes one register instead of the page tables of every page in use, a cost
  // that grew with the boot's footprint. The pages' own protection (the closed ranges) stays
  // mprotect's. kNoKeyYet: not tried; -1: none to be had, mprotect does it all as before.
  static constexpr int kNoKeyYet = -2;
  int accessKey = kNoKeyYet;
  int smmKey = kNoKeyYet;
  int runtimeKey = kNoKeyYet;  // the physical view of run-time memory, open only in SMM

  // Whether the host can read [start, start + length) now (the range is open in this view).
  bool Readable(UINT64 start, UINT64 length, bool accessible) const {
    if (!accessible) return false;
    for (const auto &c : closed)
      if (start < c.start + c.length && c.start < start + length && !(c.runtimePhysical && smmView)) return false;
    if (smmView)
      for (const auto &r : smmNotPresent)
        if (start < r.start + r.length && r.start < start + length) return false;
    return true;
  }

  // A new key for [start, start + length), which gives the range prot on the way (the caller
  // closes again what must stay closed); -1 when there is none.
  int TagWithNewKey(UINT64 start, UINT64 length, int prot) {
    const int key = pkey_alloc(0, 0);
    if (key < 0) return -1;
    if (pkey_mprotect(Ptr(start), length, prot, key) != 0) {
      pkey_free(key);
      return -1;
    }
    return key;
  }
  void Tag(UINT64 start, UINT64 length, int prot, int key) {
    if (pkey_mprotect(Ptr(start), length, prot, key) != 0)
      Fatal(name, "pkey_mprotect(%#llx, %#llx) failed: %s", (unsigned long long)start, (unsigned long long)length, std::strerror(errno));
  }
  // Closes again the closed ranges that overlap [start, start + length) after it was opened.
  void Reclose(UINT64 start, UINT64 length) {
    for (const auto &c : closed)
      if (!c.keyed && start < c.start + c.length && c.start < start + length && !(c.runtimePhysical && smmView)) Protect(c.start, c.length, PROT_NONE);
  }
  static void Allow(int key, bool allowed) {
    if (key >= 0) pkey_set(key, allowed ? 0 : PKEY_DISABLE_ACCESS);
  }

  // Closes or reopens the SMM not-present ranges; reopening keeps closed what is closed anyway.
  void ApplySmmNotPresent(bool closedNow) {
    if (smmKey >= 0) {
      Allow(smmKey, !closedNow);
      return;
    }
    for (const auto &r : smmNotPresent) {
      if (!closedNow) {
        Protect(r.start, r.length, PROT_READ | PROT_WRITE);
        for (const auto &c : closed)
          if (!c.keyed && r.start < c.start + c.length && c.start < r.start + r.length && !(c.runtimePhysical && smmView)) Protect(c.start, c.length, PROT_NONE);
      } else {
        Protect(r.start, r.length, PROT_NONE);
      }
    }
  }

  UINT64 End() const { return base + size; }
  bool OverlapsSmmNotPresent(UINT64 start, UINT64 length) const {
    for (const auto &r : smmNotPresent)
      if (start < r.start + r.length && r.start < start + length) return true;
    return false;
  }
  size_t SlotOf(UINT64 address) const { return static_cast<size_t>((address - base) / kPageSize); }

  void CountPages(UINT32 type, UINT64 pages, bool add) {
    if (type >= EfiMaxMemoryType) return;
    typePages[type] = add ? typePages[type] + pages : typePages[type] - pages;
  }
  void SetGap(UINT64 start, UINT64 length) {
    gaps[start] = length;
    gapIndex.Set(SlotOf(start), length / kPageSize);
  }
  void DropGap(std::map<UINT64, UINT64>::iterator it) {
    gapIndex.Set(SlotOf(it->first), 0);
    gaps.erase(it);
  }
  // Records an allocation of [start, start + pages) (free before) and takes it out of its gap.
  void AddRegion(UINT64 start, const Region &region) {
    const UINT64 length = region.pages * kPageSize;
    auto it = std::prev(gaps.upper_bound(start));
    const UINT64 gapStart = it->first, gapEnd = it->first + it->second;
    if (start > gapStart) SetGap(gapStart, start - gapStart);
    else DropGap(it);
    if (start + length < gapEnd) SetGap(start + length, gapEnd - (start + length));
    regions.emplace(start, region);
    CountPages(region.type, region.pages, true);
    CountPages(EfiConventionalMemory, region.pages, false);
  }
  // Forgets an allocation; its pages join the gaps on either side.
  void RemoveRegion(std::map<UINT64, Region>::iterator region) {
    UINT64 start = region->first, end = start + region->second.pages * kPageSize;
    CountPages(region->second.type, region->second.pages, false);
    CountPages(EfiConventionalMemory, region->second.pages, true);
    regions.erase(region);
    auto next = gaps.lower_bound(start);
    if (next != gaps.end() && next->first == end) {
      end += next->second;
      auto gone = next++;
      DropGap(gone);
    }
    if (next != gaps.begin()) {
      auto prev = std::prev(next);
      if (prev->first + prev->second == start) start = prev->first;
    }
    SetGap(start, end - start);
  }
  static_assert(kChunkPages * kPageSize <= ~UINT32(0));
  size_t ChunkSlotOf(UINT64 start) const { return SlotOf(start) / kChunkPages; }
  void SetLargestFree(UINT64 start, Chunk &chunk, UINT64 largest) {
    chunk.largestFree = largest;
    if (!chunk.shared) return;
    auto it = chunkIndex.find(chunk.type);
    if (it == chunkIndex.end()) {
      if (largest == 0) return;
      it = chunkIndex.emplace(chunk.type, MaxTree<UINT32>(size / kPageSize / kChunkPages + 1)).first;
    }
    it->second.Set(ChunkSlotOf(start), static_cast<UINT32>(largest));
  }

  bool InjectedFailure() {
    if (injectSkip == 0 && injectFail > 0) {
      --injectFail;
      return true;
    }
    return false;
  }
  void CountSuccess() {
    if (injectSkip > 0) --injectSkip;
  }

  // [start, start + length) lies in the range and touches no allocation.
  bool RangeFree(UINT64 start, UINT64 length) const {
    if (start < base || length > size || start - base > size - length) return false;
    auto it = regions.lower_bound(start);
    if (it != regions.end() && it->first < start + length) return false;
    if (it != regions.begin()) {
      --it;
      if (it->first + it->second.pages * kPageSize > start) return false;
    }
    return true;
  }

  // The highest free run of `length` bytes that ends at or below limitEnd: in the highest gap that
  // starts below limitEnd (cut there), or else in the highest whole gap below that one.
  bool FindTopDown(UINT64 limitEnd, UINT64 length, UINT64 *start) const {
    auto it = gaps.lower_bound(limitEnd);
    if (it == gaps.begin()) return false;
    --it;
    const UINT64 end = std::min(it->first + it->second, limitEnd);
    if (end - it->first >= length) {
      *start = end - length;
      return true;
    }
    const size_t slot = gapIndex.FindLastBelow(SlotOf(it->first), length / kPageSize);
    if (slot == MaxTree<UINT64>::kNone) return false;
    const UINT64 gapStart = base + slot * kPageSize;
    *start = gapStart + gaps.at(gapStart) - length;
    return true;
  }

  const Region *RegionAt(UINT64 address, UINT64 *regionStart) const {
    auto it = regions.upper_bound(address);
    if (it == regions.begin()) return nullptr;
    --it;
    if (address - it->first >= it->second.pages * kPageSize) return nullptr;
    if (regionStart) *regionStart = it->first;
    return &it->second;
  }

  // Poisons the chunks `view` picks as they stand: everything but the data of their live blocks.
  // view(chunk start, type) tells whether a chunk is picked, and by how much to move the work (to
  // another view of the same pages). One walk of the blocks serves every chunk.
  template <typename View>
  void ApplyChunkPoison(View view) {
    if constexpr (!kAddressSanitized) return;
    UINT64 delta = 0;
    for (const auto &[start, chunk] : chunks)
      if (view(start, chunk.type, delta)) Poison(start + delta, chunk.size);
    for (const auto &[data, block] : blocks)
      if (view(block.chunk, block.type, delta)) Unpoison(data + delta, block.size);
  }

  EFI_STATUS NewChunk(UINT32 type, UINT64 pages, bool shared, UINT64 *start) {
    if (!FindTopDown(End(), pages * kPageSize, start)) return EFI_OUT_OF_RESOURCES;
    AddRegion(*start, Region{pages, type, nullptr, true});
    Chunk chunk{pages * kPageSize, type, {}, 0, 0, shared};
    chunk.free[*start] = chunk.size;
    Poison(*start, chunk.size);
    auto placed = chunks.emplace(*start, std::move(chunk)).first;
    if (shared) sharedChunkAt[ChunkSlotOf(*start)] = placed;
    SetLargestFree(*start, placed->second, pages * kPageSize);
    return EFI_SUCCESS;
  }

  void ReleaseChunk(UINT64 start) {
    auto it = chunks.find(start);
    Unpoison(start, it->second.size);
    SetLargestFree(start, it->second, 0);
    if (it->second.shared) sharedChunkAt.erase(ChunkSlotOf(start));
    chunks.erase(it);
    RemoveRegion(regions.find(start));
  }

  // Gives a block's memory back to its chunk, and the chunk's pages back when it empties.
  void ReleaseBlock(const Block &block) {
    Chunk &chunk = chunks.at(block.chunk);
    UINT64 start = block.start, length = block.length;
    auto next = chunk.free.lower_bound(start);
    if (next != chunk.free.end() && next->first == start + length) {
      length += next->second;
      next = chunk.free.erase(next);
    }
    if (next != chunk.free.begin()) {
      auto prev = std::prev(next);
      if (prev->first + prev->second == start) {
        start = prev->first;
        length += prev->second;
        chunk.free.erase(prev);
      }
    }
    chunk.free[start] = length;
    if (length > chunk.largestFree) SetLargestFree(block.chunk, chunk, length);
    if (--chunk.blocks == 0) ReleaseChunk(block.chunk);
  }

  void DrainQuarantine(UINT64 keep) {
    while (!quarantine.empty() && quarantined > keep) {
      Block block = quarantine.front();
      quarantine.pop_front();
      quarantined -= block.length;
      ReleaseBlock(block);
    }
  }

  // First fit: the lowest chunk of the type with a free range that holds the request, its lowest
  // such range. A chunk whose largestFree overstated its room learns its true largest on the way.
  bool Carve(UINT32 type, UINT64 length, UINT64 *chunkStart, UINT64 *blockStart) {
    auto index = chunkIndex.find(type);
    if (index == chunkIndex.end()) return false;
    for (;;) {
      const size_t slot = index->second.FindFirst(static_cast<UINT32>(length));
      if (slot == MaxTree<UINT32>::kNone) return false;
      // The one shared chunk that starts in the slot's stretch.
      auto found = sharedChunkAt.at(slot);
      const UINT64 start = found->first;
      Chunk &chunk = found->second;
      UINT64 largest = 0;
      for (auto &[freeStart, freeLength] : chunk.free) {
        largest = std::max(largest, freeLength);
        if (freeLength < length) continue;
        *chunkStart = start;
        *blockStart = freeStart;
        const UINT64 rest = freeLength - length, restStart = freeStart + length;
        chunk.free.erase(freeStart);
        if (rest != 0) chunk.free[restStart] = rest;
        ++chunk.blocks;
        return true;
      }
      SetLargestFree(start, chunk, largest);
    }
  }

  std::vector<EFI_MEMORY_DESCRIPTOR> BuildMap() const {
    std::vector<EFI_MEMORY_DESCRIPTOR> map;
    auto add = [&](UINT64 start, UINT64 length, UINT32 type) {
      const UINT64 attribute = kCacheAttributes | (IsRuntimeMemoryType(type) ? EFI_MEMORY_RUNTIME : 0);
      if (!map.empty()) {
        EFI_MEMORY_DESCRIPTOR &last = map.back();
        if (last.Type == type && last.Attribute == attribute && last.PhysicalStart + last.NumberOfPages * kPageSize == start) {
          last.NumberOfPages += length / kPageSize;
          return;
        }
      }
      map.push_back(EFI_MEMORY_DESCRIPTOR{type, start, 0, length / kPageSize, attribute});
    };
    UINT64 cursor = base;
    for (const auto &[start, region] : regions) {
      if (start > cursor) add(cursor, start - cursor, EfiConventionalMemory);
      add(start, region.pages * kPageSize, region.type);
      cursor = start + region.pages * kPageSize;
    }
    if (cursor < End()) add(cursor, End() - cursor, EfiConventionalMemory);
    return map;
  }

  void Protect(UINT64 start, UINT64 length, int prot) {
    if (mprotect(Ptr(start), length, prot) != 0) Fatal(name, "mprotect(%#llx, %#llx) failed: %s", (unsigned long long)start, (unsigned long long)length, std::strerror(errno));
  }
};

PhysicalMemory::PhysicalMemory(UINT64 base, UINT64 size, const char *name) : impl_(new Impl), base_(base), size_(size) {
  impl_->name = name ? name : "memory";
  impl_->base = base;
  impl_->size = size;
  if (size == 0 || (base & kPageMask) != 0 || (size & kPageMask) != 0 || base + size < base)
    Fatal(impl_->name, "range [%#llx, +%#llx) is not a whole number of pages", (unsigned long long)base, (unsigned long long)size);
  impl_->gapIndex = MaxTree<UINT64>(size / kPageSize);
  impl_->SetGap(base, size);
  impl_->typePages[EfiConventionalMemory] = size / kPageSize;
  {
    Kept &k = KeptRanges();
    std::lock_guard<std::mutex> hold(k.lock);
    auto &kept = k.ranges;
    for (auto it = kept.begin(); it != kept.end();) {
      if (it->base == base && it->size == size && it->owner == getpid()) {
        impl_->fd = it->fd;
        kept.erase(it);
        return;
      }
      // Another range's memory in the way (or the parent's, in a child) goes for good, from this
      // process only.
      if (it->base < base + size && base < it->base + it->size) {
        munmap(Ptr(it->base), it->size);
        close(it->fd);
        it = kept.erase(it);
      } else {
        ++it;
      }
    }
  }
  impl_->fd = memfd_create(impl_->name.c_str(), MFD_CLOEXEC);
  if (impl_->fd < 0) Fatal(impl_->name, "memfd_create failed: %s", std::strerror(errno));
  if (ftruncate(impl_->fd, static_cast<off_t>(size)) != 0) Fatal(impl_->name, "ftruncate failed: %s", std::strerror(errno));
  void *at = mmap(Ptr(base), size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE | MAP_NORESERVE, impl_->fd, 0);
  if (at == MAP_FAILED || at != Ptr(base)) {
    const int error = errno;
    if (at != MAP_FAILED) munmap(at, size);
    Fatal(impl_->name, "cannot map [%#llx, %#llx): %s (is another platform alive in this process?)", (unsigned long long)base,
          (unsigned long long)(base + size), at == MAP_FAILED ? std::strerror(error) : "address taken");
  }
}

PhysicalMemory::~PhysicalMemory() {
  for (const auto &t : impl_->translations) {
    if (t.virt == t.physical) continue;
    Unpoison(t.virt, t.length);
    munmap(Ptr(t.virt), t.length);
  }
  for (const auto &[start, chunk] : impl_->chunks) Unpoison(start, chunk.size);
  // Open and without a key again, as a fresh mapping is, and zeroed: then kept for the next.
  const bool keyed = impl_->accessKey >= 0 || impl_->smmKey >= 0 || impl_->runtimeKey >= 0;
  const int reopened = keyed ? pkey_mprotect(Ptr(base_), size_, PROT_READ | PROT_WRITE, 0) : mprotect(Ptr(base_), size_, PROT_READ | PROT_WRITE);
  const bool keep = impl_->creator == getpid() && reopened == 0 && ZeroInPlace(impl_->fd, base_, size_);
  for (int key : {impl_->accessKey, impl_->smmKey, impl_->runtimeKey}) {
    if (key < 0) continue;
    Impl::Allow(key, true);  // a key handed out again starts open
    pkey_free(key);
  }
  if (keep) {
    Kept &k = KeptRanges();
    std::lock_guard<std::mutex> hold(k.lock);
    k.ranges.push_back({base_, size_, impl_->fd, getpid()});
  } else {
    munmap(Ptr(base_), size_);
    close(impl_->fd);
  }
  delete impl_;
}

EFI_STATUS PhysicalMemory::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages, EFI_PHYSICAL_ADDRESS *memory) {
  Impl &m = *impl_;
  if (memory == nullptr || type >= MaxAllocateType || !AllocatableType(memoryType) || pages == 0) return EFI_INVALID_PARAMETER;
  if (pages > size_ / kPageSize) return type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  const UINT64 length = pages * kPageSize;
  UINT64 start = 0;
  switch (type) {
    case AllocateAnyPages:
      if (m.InjectedFailure() || !m.FindTopDown(m.End(), length, &start)) return EFI_OUT_OF_RESOURCES;
      break;
    case AllocateMaxAddress: {
      // The whole allocation must lie at or below *memory.
      const UINT64 limit = *memory == ~0ull ? ~0ull & ~kPageMask : (*memory + 1) & ~kPageMask;
      if (m.InjectedFailure() || !m.FindTopDown(std::min(limit, m.End()), length, &start)) return EFI_OUT_OF_RESOURCES;
      break;
    }
    case AllocateAddress:
      start = *memory;
      if ((start & kPageMask) != 0 || !m.RangeFree(start, length)) return EFI_NOT_FOUND;
      if (m.InjectedFailure()) return EFI_OUT_OF_RESOURCES;
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  m.AddRegion(start, Impl::Region{pages, memoryType, owner_, false});
  ++m.mapKey;
  m.CountSuccess();
  *memory = start;
  return EFI_SUCCESS;
}

EFI_STATUS PhysicalMemory::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  Impl &m = *impl_;
  if ((memory & kPageMask) != 0 || pages == 0) return EFI_INVALID_PARAMETER;
  auto it = m.regions.find(memory);
  // Only a whole allocation made by AllocatePages can be given back: part of one, or the pages
  // under the pools, were never handed out as such.
  if (it == m.regions.end() || it->second.pool || it->second.pages != pages) return EFI_NOT_FOUND;
  m.RemoveRegion(it);
  ++m.mapKey;
  return EFI_SUCCESS;
}

EFI_STATUS PhysicalMemory::AllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, void **buffer) {
  Impl &m = *impl_;
  if (buffer == nullptr || !AllocatableType(poolType)) return EFI_INVALID_PARAMETER;
  if (size > size_) return EFI_OUT_OF_RESOURCES;
  const UINT64 needed = sizeof(PoolHeader) + AlignUp(size, kBlockAlign) + kMinRedZone;
  if (m.InjectedFailure()) return EFI_OUT_OF_RESOURCES;

  UINT64 chunkStart = 0, blockStart = 0, length = needed;
  if (needed <= kSharedBlockLimit) {
    UINT64 fresh;
    auto carveOrGrow = [&] {
      return m.Carve(poolType, needed, &chunkStart, &blockStart) ||
             (m.NewChunk(poolType, kChunkPages, true, &fresh) == EFI_SUCCESS && m.Carve(poolType, needed, &chunkStart, &blockStart));
    };
    if (!carveOrGrow()) {
      m.DrainQuarantine(0);
      if (!carveOrGrow()) return EFI_OUT_OF_RESOURCES;
    }
  } else {
    const UINT64 pages = AlignUp(needed, kPageSize) / kPageSize;
    if (m.NewChunk(poolType, pages, false, &chunkStart) != EFI_SUCCESS) {
      m.DrainQuarantine(0);
      if (m.NewChunk(poolType, pages, false, &chunkStart) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
    }
    Impl::Chunk &chunk = m.chunks.at(chunkStart);
    chunk.free.clear();
    m.SetLargestFree(chunkStart, chunk, 0);
    chunk.blocks = 1;
    blockStart = chunkStart;
    length = chunk.size;
  }

  const UINT64 data = blockStart + sizeof(PoolHeader);
  Unpoison(blockStart, length);
  PoolHeader header{kPoolMagic, poolType, size, reinterpret_cast<UINT64>(owner_), 0};
  header.check = HeaderCheck(header);
  std::memcpy(Ptr(blockStart), &header, sizeof header);
  std::memset(Ptr(data), kFreshPoolByte, size);
  std::memset(Ptr(data + size), kRedZoneByte, blockStart + length - (data + size));
  Poison(blockStart, sizeof(PoolHeader));
  Poison(data + size, blockStart + length - (data + size));
  m.blocks[data] = Impl::Block{chunkStart, blockStart, length, size, poolType, owner_};
  ++m.mapKey;
  m.CountSuccess();
  *buffer = Ptr(data);
  return EFI_SUCCESS;
}

EFI_STATUS PhysicalMemory::FreePool(void *buffer) {
  Impl &m = *impl_;
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  // Judged by the host's own records, never by what the pointer points at: a junk pointer, a
  // pointer into the middle of a block and a second free are all refused without touching memory.
  auto it = m.blocks.find(reinterpret_cast<UINT64>(buffer));
  if (it == m.blocks.end()) return EFI_INVALID_PARAMETER;
  const Impl::Block block = it->second;
  const UINT64 data = it->first;

  // Memory the host itself killed (boot-services memory after ExitBootServices) or closed (the
  // physical view at run time) is released by the records alone: the host tearing a boot down
  // may still free there.
  const bool dead = m.bootServicesGone && (block.type == EfiBootServicesCode || block.type == EfiBootServicesData);
  if (!dead && m.Readable(block.start, block.length, accessible_)) {
    Unpoison(block.start, block.length);
    PoolHeader header;
    std::memcpy(&header, Ptr(block.start), sizeof header);
    if (header.magic != kPoolMagic || header.check != HeaderCheck(header) || header.size != block.size)
      Fatal(m.name, "pool header of the block at %#llx was overwritten (an underrun of the block before it?)", (unsigned long long)data);
    const UINT8 *tail = static_cast<const UINT8 *>(Ptr(data + block.size));
    const UINT64 tailLength = block.start + block.length - (data + block.size);
    for (UINT64 i = 0; i < tailLength; ++i)
      if (tail[i] != kRedZoneByte)
        Fatal(m.name, "pool block at %#llx (%llu bytes) was overrun: byte %llu past its end changed", (unsigned long long)data,
              (unsigned long long)block.size, (unsigned long long)i);
    header.magic = kFreedMagic;
    std::memcpy(Ptr(block.start), &header, sizeof header);
  }
  Poison(block.start, block.length);

  m.blocks.erase(it);
  if (block.length <= kQuarantineBytes / 4) {
    m.quarantine.push_back(block);
    m.quarantined += block.length;
    m.DrainQuarantine(kQuarantineBytes);
  } else {
    m.ReleaseBlock(block);
  }
  ++m.mapKey;
  return EFI_SUCCESS;
}

EFI_STATUS PhysicalMemory::GetMemoryMap(UINTN *memoryMapSize, EFI_MEMORY_DESCRIPTOR *memoryMap, UINTN *mapKey, UINTN *descriptorSize, UINT32 *descriptorVersion) {
  if (memoryMapSize == nullptr) return EFI_INVALID_PARAMETER;
  const std::vector<EFI_MEMORY_DESCRIPTOR> map = impl_->BuildMap();
  const UINTN needed = map.size() * kDescriptorSize;
  if (descriptorSize) *descriptorSize = kDescriptorSize;
  if (descriptorVersion) *descriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  if (*memoryMapSize < needed) {
    *memoryMapSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (memoryMap == nullptr) return EFI_INVALID_PARAMETER;
  auto *out = reinterpret_cast<UINT8 *>(memoryMap);
  for (size_t i = 0; i < map.size(); ++i) {
    std::memset(out + i * kDescriptorSize, 0, kDescriptorSize);
    std::memcpy(out + i * kDescriptorSize, &map[i], sizeof map[i]);
  }
  *memoryMapSize = needed;
  if (mapKey) *mapKey = impl_->mapKey;
  return EFI_SUCCESS;
}

std::vector<EFI_MEMORY_DESCRIPTOR> PhysicalMemory::MemoryMap() const { return impl_->BuildMap(); }
UINTN PhysicalMemory::MapKey() const { return impl_->mapKey; }
UINT64 PhysicalMemory::PagesOfType(UINT32 type) const { return type < EfiMaxMemoryType ? impl_->typePages[type] : 0; }

bool PhysicalMemory::Contains(UINT64 address, UINT64 size) const {
  return address >= base_ && size <= size_ && address - base_ <= size_ - size;
}

bool PhysicalMemory::TypeOf(UINT64 address, UINT64 size, EFI_MEMORY_TYPE *type) const {
  if (!Contains(address, size)) return false;
  UINT64 start;
  const Impl::Region *region = impl_->RegionAt(address, &start);
  if (region == nullptr || size > region->pages * kPageSize - (address - start)) return false;
  if (type) *type = static_cast<EFI_MEMORY_TYPE>(region->type);
  return true;
}

PhysicalMemory::Usage PhysicalMemory::OutstandingFor(EFI_HANDLE owner) const {
  Usage usage;
  for (const auto &[data, block] : impl_->blocks) {
    if (block.owner != owner) continue;
    ++usage.pools;
    usage.poolBytes += block.size;
  }
  for (const auto &[start, region] : impl_->regions)
    if (!region.pool && region.owner == owner) usage.pages += region.pages;
  return usage;
}

void PhysicalMemory::InjectAllocationFailure(UINTN after, UINTN count) {
  impl_->injectSkip = after;
  impl_->injectFail = count;
}

void PhysicalMemory::SetAccessible(bool accessible) {
  Impl &m = *impl_;
  // A key for the whole range, unless the SMM not-present ranges have theirs (a page carries one).
  if (m.accessKey == Impl::kNoKeyYet && m.smmKey < 0 && m.smmNotPresent.empty() && m.runtimeKey < 0) {
    // Tagging opens the range: the closed ranges close again, and the key shuts the rest.
    m.accessKey = m.TagWithNewKey(base_, size_, PROT_READ | PROT_WRITE);
    if (m.accessKey >= 0) {
      m.Reclose(base_, size_);
      Impl::Allow(m.accessKey, accessible_);
    }
  }
  if (m.accessKey >= 0) {
    Impl::Allow(m.accessKey, accessible);
    accessible_ = accessible;
    return;
  }
  m.Protect(base_, size_, accessible ? PROT_READ | PROT_WRITE : PROT_NONE);
  if (accessible)
    for (const auto &c : m.closed)
      if (!c.keyed && !(c.runtimePhysical && m.smmView)) m.Protect(c.start, c.length, PROT_NONE);
  accessible_ = accessible;
}

void PhysicalMemory::ExitBootServices(bool closeBootServicesMemory) {
  Impl &m = *impl_;
  m.bootServicesGone = true;
  if (!accessible_) return;
  auto bootServices = [](UINT32 type) { return type == EfiBootServicesCode || type == EfiBootServicesData; };
  for (const auto &[start, region] : m.regions) {
    if (!bootServices(region.type)) continue;
    const UINT64 length = region.pages * kPageSize;
    Unpoison(start, length);
    std::memset(Ptr(start), kBootServicesDeadByte, length);
    if (closeBootServicesMemory) {
      m.Protect(start, length, PROT_NONE);
      m.closed.push_back({start, length, false});
    }
  }
  // A chunk's type is its pool's, and so its region's.
  m.ApplyChunkPoison([&](UINT64, UINT32 type, UINT64 &delta) {
    delta = 0;
    return bootServices(type);
  });
}

EFI_STATUS PhysicalMemory::SetVirtualAddressMap(UINTN memoryMapSize, UINTN descriptorSize, UINT32 descriptorVersion, const EFI_MEMORY_DESCRIPTOR *virtualMap) {
  Impl &m = *impl_;
  if (m.virtualMapSet) return EFI_UNSUPPORTED;
  if (virtualMap == nullptr || descriptorVersion != EFI_MEMORY_DESCRIPTOR_VERSION || descriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR) || memoryMapSize % descriptorSize != 0)
    return EFI_INVALID_PARAMETER;

  std::vector<Impl::Translation> plan;
  const auto *bytes = reinterpret_cast<const UINT8 *>(virtualMap);
  for (UINTN offset = 0; offset < memoryMapSize; offset += descriptorSize) {
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, bytes + offset, sizeof d);
    if ((d.Attribute & EFI_MEMORY_RUNTIME) == 0 || d.NumberOfPages == 0) continue;
    if (d.NumberOfPages > (~0ull >> EFI_PAGE_SHIFT)) return EFI_INVALID_PARAMETER;
    const UINT64 length = d.NumberOfPages * kPageSize;
    if (d.PhysicalStart + length < d.PhysicalStart || d.VirtualStart + length < d.VirtualStart) return EFI_INVALID_PARAMETER;
    // Descriptors of other memory belong to whoever owns it.
    if (d.PhysicalStart + length <= base_ || d.PhysicalStart >= base_ + size_) continue;
    if (!Contains(d.PhysicalStart, length) || (d.PhysicalStart & kPageMask) != 0 || (d.VirtualStart & kPageMask) != 0) return EFI_INVALID_PARAMETER;
    for (UINT64 at = d.PhysicalStart; at < d.PhysicalStart + length;) {
      UINT64 start;
      const Impl::Region *region = m.RegionAt(at, &start);
      if (region == nullptr || !IsRuntimeMemoryType(region->type)) return EFI_NOT_FOUND;
      at = start + region->pages * kPageSize;
    }
    plan.push_back({d.PhysicalStart, d.VirtualStart, length});
  }
  std::sort(plan.begin(), plan.end(), [](const auto &a, const auto &b) { return a.physical < b.physical; });
  for (size_t i = 1; i < plan.size(); ++i)
    if (plan[i].physical < plan[i - 1].physical + plan[i - 1].length) return EFI_INVALID_PARAMETER;
  // Every run-time allocation needs a mapping, or firmware would be left without its memory.
  for (const auto &[start, region] : m.regions) {
    if (!IsRuntimeMemoryType(region.type)) continue;
    UINT64 at = start;
    const UINT64 end = start + region.pages * kPageSize;
    for (const auto &t : plan)
      if (t.physical <= at && at < t.physical + t.length) at = std::min(end, t.physical + t.length);
    if (at < end) return EFI_NO_MAPPING;
  }

  for (size_t i = 0; i < plan.size(); ++i) {
    const auto &t = plan[i];
    if (t.virt == t.physical) continue;
    void *at = mmap(Ptr(t.virt), t.length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE | MAP_NORESERVE, m.fd, static_cast<off_t>(t.physical - base_));
    if (at == MAP_FAILED || at != Ptr(t.virt)) {
      if (at != MAP_FAILED) munmap(at, t.length);
      for (size_t j = 0; j < i; ++j)
        if (plan[j].virt != plan[j].physical) munmap(Ptr(plan[j].virt), plan[j].length);
      return EFI_INVALID_PARAMETER;
    }
  }
  m.translations = std::move(plan);
  m.virtualMapSet = true;
  // The pool red zones follow the pages into their new view.
  m.ApplyChunkPoison([&](UINT64 start, UINT32, UINT64 &delta) {
    for (const auto &t : m.translations)
      if (t.virt != t.physical && start >= t.physical && start - t.physical < t.length) {
        delta = t.virt - t.physical;
        return true;
      }
    return false;
  });
  return EFI_SUCCESS;
}

void PhysicalMemory::CompleteVirtualAddressMap() {
  Impl &m = *impl_;
  if (!closePhysicalAtRuntime_) return;
  for (const auto &t : m.translations) {
    if (t.virt == t.physical) continue;
    // A page carries one key: a range the SMM not-present ranges (or the access key) already
    // claim is closed by its protection instead.
    bool keyed = false;
    if (m.accessKey < 0 && accessible_ && !m.OverlapsSmmNotPresent(t.physical, t.length)) {
      if (m.runtimeKey == Impl::kNoKeyYet) {
        m.runtimeKey = pkey_alloc(0, 0);
        if (m.runtimeKey < 0) m.runtimeKey = -1;
        Impl::Allow(m.runtimeKey, m.smmView);
      }
      if (m.runtimeKey >= 0) {
        m.Tag(t.physical, t.length, PROT_READ | PROT_WRITE, m.runtimeKey);
        m.Reclose(t.physical, t.length);
        keyed = true;
      }
    }
    if (!keyed && !m.smmView) m.Protect(t.physical, t.length, PROT_NONE);
    m.closed.push_back({t.physical, t.length, true, keyed});
  }
}

void PhysicalMemory::SetSmmView(bool inSmm) {
  Impl &m = *impl_;
  if (m.smmView == inSmm) return;
  m.smmView = inSmm;
  // The keys' rights follow the view whatever the pages' protection is.
  if (m.smmKey >= 0) Impl::Allow(m.smmKey, !inSmm);
  if (m.runtimeKey >= 0) Impl::Allow(m.runtimeKey, inSmm);
  if (!accessible_) return;
  for (const auto &c : m.closed)
    if (c.runtimePhysical && !c.keyed) m.Protect(c.start, c.length, inSmm ? PROT_READ | PROT_WRITE : PROT_NONE);
  m.ApplySmmNotPresent(inSmm);
}

void PhysicalMemory::SetSmmNotPresent(std::vector<Range> ranges) {
  Impl &m = *impl_;
  // A keyed run-time range that a new not-present range reaches goes back to being closed by its
  // protection (as it stands now), so the not-present range's key can take its pages.
  for (auto &c : m.closed) {
    if (!c.keyed) continue;
    for (const Range &r : ranges) {
      if (r.length == 0 || r.start + r.length < r.start || !(r.start < c.start + c.length && c.start < r.start + r.length)) continue;
      m.Tag(c.start, c.length, accessible_ && m.smmView ? PROT_READ | PROT_WRITE : PROT_NONE, 0);
      c.keyed = false;
      break;
    }
  }
  if (m.smmKey == Impl::kNoKeyYet && m.accessKey < 0) {
    m.smmKey = pkey_alloc(0, 0);
    if (m.smmKey < 0) m.smmKey = -1;
    Impl::Allow(m.smmKey, !m.smmView);
  }
  if (m.smmKey >= 0) {
    // The old ranges lose the key, the new ones take it; their pages keep what they were (open
    // while the memory is, but for the closed ranges in them).
    const int prot = accessible_ ? PROT_READ | PROT_WRITE : PROT_NONE;
    for (const Range &r : m.smmNotPresent) {
      m.Tag(r.start, r.length, prot, 0);
      if (accessible_) m.Reclose(r.start, r.length);
    }
    m.smmNotPresent.clear();
    for (const Range &r : ranges) {
      const UINT64 start = std::max(r.start, base_), end = std::min(r.start + r.length, base_ + size_);
      if (r.length == 0 || r.start + r.length < r.start || start >= end) continue;
      const UINT64 first = (start + kPageMask) & ~kPageMask, last = end & ~kPageMask;
      if (first >= last) continue;
      m.smmNotPresent.push_back({first, last - first});
      m.Tag(first, last - first, prot, m.smmKey);
      if (accessible_) m.Reclose(first, last - first);
    }
    return;
  }
  const bool applied = m.smmView && accessible_;
  if (applied) m.ApplySmmNotPresent(false);
  m.smmNotPresent.clear();
  for (const Range &r : ranges) {
    // Whole pages of this range only; the rest of the address space is not the host's memory.
    const UINT64 start = std::max(r.start, base_), end = std::min(r.start + r.length, base_ + size_);
    if (r.length == 0 || r.start + r.length < r.start || start >= end) continue;
    const UINT64 first = (start + kPageMask) & ~kPageMask, last = end & ~kPageMask;
    if (first < last) m.smmNotPresent.push_back({first, last - first});
  }
  if (applied) m.ApplySmmNotPresent(true);
}

bool PhysicalMemory::VirtualMode() const { return impl_->virtualMapSet; }

EFI_STATUS PhysicalMemory::ConvertPointer(UINTN debugDisposition, void **address) const {
  if (address == nullptr) return EFI_INVALID_PARAMETER;
  if (*address == nullptr) return (debugDisposition & EFI_OPTIONAL_PTR) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  const UINT64 p = reinterpret_cast<UINT64>(*address);
  for (const auto &t : impl_->translations) {
    if (p - t.physical < t.length) {
      *address = Ptr(p - t.physical + t.virt);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

}  // namespace host
