// The crypto heap: its exact layout, first-fit reuse, exhaustion, and the session guard.
#include <set>

#if defined(FW_SANITIZE)
#include <sanitizer/asan_interface.h>
#endif

#include "crypto/crypto_heap.h"
#include "test_support.h"

namespace crypto {
namespace {

// Drives the crypto heap through its public calls and checks the outcome in the returned
// addresses, in the header and descriptors read straight from the block's memory, and in the
// live-block count. The fixture's helpers cast the start of the block to the header type and
// pointers to integers, so that expectations can be written as byte arithmetic. The calls take no
// heap argument: they act on one shared heap, and the order of calls within a test matters.
class CryptoHeapTest : public test::HeapTest {
 protected:
  const CryptoHeapHeader &Header() const { return *reinterpret_cast<const CryptoHeapHeader *>(Block()); }
  UINT64 Address(const void *p) const { return reinterpret_cast<UINT64>(p); }
};

TEST_F(CryptoHeapTest, AttachLaysOutTheHeader) {
  CryptoHeapAttach(Block(), kCryptoHeapSize);  // fresh, as after the constructor
  const UINT64 base = Address(Block());
  // The header takes 40 bytes, so data starts at offset 40, and dataSize counts what follows with
  // the descriptors included. topDescriptor stays 0 until the first allocation moves it to
  // endDescriptor, the last 16 bytes of the block.
  EXPECT_EQ(Header().dataStart, base + 40);
  EXPECT_EQ(Header().dataSize, kCryptoHeapSize - 40);
  EXPECT_EQ(Header().topDescriptor, 0u);
  EXPECT_EQ(Header().endDescriptor, base + kCryptoHeapSize - 16);
  EXPECT_EQ(Header().highWater, base + 40);
  // The first allocation resets the heap and takes the data start.
  void *p = CryptoHeapAlloc(0);
  EXPECT_EQ(Address(p), base + 40);
  EXPECT_EQ(Header().topDescriptor, Header().endDescriptor);
  const auto &end = *reinterpret_cast<const CryptoHeapDescriptor *>(Header().endDescriptor);
  EXPECT_EQ(end.block, base + 40);
  EXPECT_EQ(end.units, 1);
  EXPECT_EQ(end.inUse, 1);
}

// A unit is 128 bytes: 128 bytes take one unit and 129 take two, so d lies 256 bytes after c. The
// first of the four descriptors sits at endDescriptor itself, which puts the top one three
// descriptors lower.
TEST_F(CryptoHeapTest, BlocksFollowEachOtherInUnits) {
  void *a = CryptoHeapAlloc(128);
  void *b = CryptoHeapAlloc(128);
  void *c = CryptoHeapAlloc(129);
  void *d = CryptoHeapAlloc(1);
  EXPECT_EQ(Address(a), DataStart());
  EXPECT_EQ(Address(b), Address(a) + 128);
  EXPECT_EQ(Address(c), Address(b) + 128);
  EXPECT_EQ(Address(d), Address(c) + 256);
  EXPECT_EQ(Header().highWater, Address(d) + 128);
  // Descriptors grow downwards from the end, one per block.
  EXPECT_EQ(Header().topDescriptor, Header().endDescriptor - 3 * kCryptoHeapDescriptorSize);
}

TEST_F(CryptoHeapTest, ZeroByteRequestsNeverShareAnAddress) {
  std::set<void *> seen;
  for (int i = 0; i < 10; ++i) {
    void *p = CryptoHeapAlloc(0);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(seen.insert(p).second) << "zero-byte block " << i << " handed out twice";
  }
  // A std::set orders pointers by address, so begin() is the lowest block, and that has to be the
  // very start of the data.
  EXPECT_EQ(*seen.begin(), reinterpret_cast<void *>(DataStart()));
}

// A block keeps its unit count for life. The freed 3-unit block serves the 2-unit request whole
// and is still 3 units when freed again, so the 4-unit request passes it over and goes behind the
// block after it, at data start + 384 + 128.
TEST_F(CryptoHeapTest, FreedBlocksAreReusedFirstFitWithoutSplitting) {
  void *three = CryptoHeapAlloc(3 * 128);
  void *after = CryptoHeapAlloc(128);
  CryptoHeapFree(three);
  void *two = CryptoHeapAlloc(2 * 128);
  EXPECT_EQ(two, three) << "a 2-unit request takes the free 3-unit block";
  CryptoHeapFree(two);
  void *four = CryptoHeapAlloc(4 * 128);
  EXPECT_EQ(Address(four), Address(after) + 128) << "a 4-unit request gets a new block";
}

// A free takes effect when the pointer equals the start of a live block. A stack address, an
// address one byte inside the block and null leave the count at 1 and the contents as written.
TEST_F(CryptoHeapTest, FreeWipesTheBlockAndIgnoresStrangers) {
  auto *p = static_cast<UINT8 *>(CryptoHeapAlloc(200));
  std::memset(p, 0x5A, 200);
  int local = 0;
  CryptoHeapFree(&local);
  CryptoHeapFree(p + 1);
  CryptoHeapFree(nullptr);
  EXPECT_EQ(GetCryptoHeapStats().liveBlocks, 1u);
  EXPECT_EQ(p[0], 0x5A);
  CryptoHeapFree(p);
  EXPECT_EQ(GetCryptoHeapStats().liveBlocks, 0u);
  // 200 bytes occupy two units, so the wipe is checked over all 256 bytes, past what was asked
  // for. RawByte does the reading because a freed block is poisoned in a sanitizer build, where
  // p[i] would be reported.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(test::RawByte(p + i), 0) << i;
  CryptoHeapFree(p);  // twice: already free, nothing happens
}

// The largest block is 255 units, 255 x 128 = 32640 bytes; one byte more rounds up to 256 units
// and is refused. For SIZE_MAX, adding 127 to round up would wrap to 126 and give 0 units.
TEST_F(CryptoHeapTest, BlockSizeLimits) {
  EXPECT_EQ(CryptoHeapAlloc(32641), nullptr);
  EXPECT_EQ(CryptoHeapAlloc(SIZE_MAX), nullptr) << "unit count must not wrap";
  EXPECT_NE(CryptoHeapAlloc(32640), nullptr);
}

TEST_F(CryptoHeapTest, ExhaustionStopsBeforeTheDescriptors) {
  std::vector<UINT8 *> blocks;
  for (;;) {
    auto *p = static_cast<UINT8 *>(CryptoHeapAlloc(1024));
    if (p == nullptr) break;
    blocks.push_back(p);
  }
  // 8 units plus a 16-byte descriptor each: 65496 / 1040 gives 62 blocks (about 63 KB).
  EXPECT_EQ(blocks.size(), 62u);
  // Data grows up and descriptors grow down, so topDescriptor is the lowest address the
  // descriptors reach. A block may end exactly there, hence EXPECT_LE.
  const UINT64 lowestDescriptor = Header().topDescriptor;
  for (UINT8 *p : blocks) EXPECT_LE(Address(p) + 1024, lowestDescriptor);
  // Writing every block in full leaves the descriptors intact.
  for (UINT8 *p : blocks) std::memset(p, 0xEE, 1024);
  EXPECT_EQ(GetCryptoHeapStats().liveBlocks, blocks.size());
  // One-unit blocks still fit in the 1016 bytes left (128 + 16 each); then the heap fails cleanly.
  int small = 0;
  // Seven one-unit blocks use 7 x 144 = 1008 of the 1016 bytes; an eighth would need 1152.
  while (auto *p = static_cast<UINT8 *>(CryptoHeapAlloc(0))) {
    EXPECT_LE(Address(p) + 128, Header().topDescriptor);
    ++small;
  }
  EXPECT_EQ(small, 7);
}

TEST_F(CryptoHeapTest, ResetEmptiesEverything) {
  auto *p = static_cast<UINT8 *>(CryptoHeapAlloc(500));
  std::memset(p, 1, 500);
  ResetCryptoHeap();
  EXPECT_EQ(GetCryptoHeapStats().liveBlocks, 0u);
  EXPECT_EQ(Header().highWater, DataStart());
  // The wipe is checked from the end of the header up to the end descriptor, whose 16 bytes are
  // left out of the range.
  for (UINTN i = kCryptoHeapHeaderSize; i < kCryptoHeapSize - kCryptoHeapDescriptorSize; ++i)
    ASSERT_EQ(test::RawByte(Block() + i), 0) << i;
  EXPECT_EQ(CryptoHeapAlloc(1), p);
}

TEST_F(CryptoHeapTest, NoHeapMeansNoMemory) {
  // One byte below the minimum leaves no usable heap: allocation gives null, and free and reset
  // have to return with nothing to work on.
  CryptoHeapAttach(Block(), kCryptoHeapMinimumSize - 1);
  EXPECT_EQ(CryptoHeapAlloc(1), nullptr);
  CryptoHeapFree(Block());
  ResetCryptoHeap();
  CryptoHeapDetach();
  EXPECT_EQ(CryptoHeapAlloc(1), nullptr);
  // The smallest heap holds its empty descriptor and nothing else.
  CryptoHeapAttach(Block(), kCryptoHeapMinimumSize);
  EXPECT_EQ(CryptoHeapAlloc(1), nullptr);
}

TEST_F(CryptoHeapTest, ConstructTakesRunTimeDataFromThePool) {
  // The lambdas capture nothing, which lets them convert to plain function pointers, so what they
  // record has to live in statics. An array of UINT64 gives the pool block 8-byte alignment.
  static UINT64 pool[kCryptoHeapSize / 8];
  static EFI_MEMORY_TYPE askedType;
  static UINTN askedSize;
  auto grant = [](EFI_MEMORY_TYPE type, UINTN size, void **buffer) -> EFI_STATUS {
    askedType = type;
    askedSize = size;
    *buffer = pool;
    return EFI_SUCCESS;
  };
  auto refuse = [](EFI_MEMORY_TYPE, UINTN, void **) -> EFI_STATUS { return EFI_OUT_OF_RESOURCES; };
  ASSERT_EQ(CryptoHeapConstruct(grant), EFI_SUCCESS);
  EXPECT_EQ(askedType, EfiRuntimeServicesData);
  EXPECT_EQ(askedSize, kCryptoHeapSize);
  EXPECT_EQ(Address(CryptoHeapAlloc(1)), Address(pool) + 40);
  // A construct that gets no memory also drops the heap attached before it: the next allocation
  // fails instead of using the old pool.
  EXPECT_EQ(CryptoHeapConstruct(refuse), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(CryptoHeapAlloc(1), nullptr);
}

TEST_F(CryptoHeapTest, SessionResetsAroundACallAndRefusesNesting) {
  void *leftover = CryptoHeapAlloc(64);
  ASSERT_NE(leftover, nullptr);
  {
    CryptoHeapSession outer;
    ASSERT_EQ(outer.Status(), EFI_SUCCESS);
    EXPECT_EQ(GetCryptoHeapStats().liveBlocks, 0u) << "a call starts from an empty heap";
    auto *record = static_cast<UINT8 *>(CryptoHeapAlloc(300));
    std::memset(record, 0x77, 300);
    {
      // A notification arriving in the middle of the parse must not wipe it.
      CryptoHeapSession nested;
      // The refused session is destroyed at the next brace and must not reset the heap there,
      // because the outer session still owns it: the record and the count of 1 have to survive.
      EXPECT_EQ(nested.Status(), EFI_ACCESS_DENIED);
    }
    EXPECT_EQ(GetCryptoHeapStats().liveBlocks, 1u);
    EXPECT_EQ(record[299], 0x77);
  }
  EXPECT_EQ(GetCryptoHeapStats().liveBlocks, 0u) << "and ends with one";
  // This succeeds only if the outer session gave the guard back at the end of its scope.
  CryptoHeapSession next;
  EXPECT_EQ(next.Status(), EFI_SUCCESS);
}

TEST_F(CryptoHeapTest, CAllocatorShims) {
  auto *p = static_cast<UINT8 *>(CryptoHeapCalloc(10, 20));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(p[i], 0);
  EXPECT_EQ(CryptoHeapCalloc(SIZE_MAX / 2, 3), nullptr) << "count x size must not wrap";
  std::memset(p, 0x42, 200);
  EXPECT_EQ(CryptoHeapRealloc(p, 256), p) << "fits the block's two units";
  EXPECT_EQ(CryptoHeapRealloc(p, 10), p);
  auto *q = static_cast<UINT8 *>(CryptoHeapRealloc(p, 1000));
  ASSERT_NE(q, nullptr);
  EXPECT_NE(q, p);
  // The move carries more than the 10 bytes last asked for: byte 199 of the original 200 has to
  // arrive in the new eight-unit block as well.
  EXPECT_EQ(q[199], 0x42) << "contents move with the block";
  EXPECT_EQ(test::RawByte(p), 0) << "the old block was freed and wiped";
  int local;
  EXPECT_EQ(CryptoHeapRealloc(&local, 8), nullptr) << "a pointer the heap never gave";
  CryptoHeapRelease(q);
  EXPECT_NE(CryptoHeapRealloc(nullptr, 5), nullptr);
  EXPECT_EQ(GetCryptoHeapStats().liveBlocks, 1u);
}

#if defined(FW_SANITIZE)
// Under the sanitizers only what live blocks asked for is open: a parser reading past a heap
// record is reported where it reads, as it would be past a pool buffer.
TEST_F(CryptoHeapTest, OnlyWhatLiveBlocksAskedForIsOpen) {
  auto poisoned = [](const void *p) { return __asan_address_is_poisoned(p) != 0; };
  auto *p = static_cast<UINT8 *>(CryptoHeapAlloc(200));
  auto *zero = static_cast<UINT8 *>(CryptoHeapAlloc(0));
  EXPECT_FALSE(poisoned(p));
  EXPECT_FALSE(poisoned(p + 199));
  EXPECT_TRUE(poisoned(p + 200)) << "the rest of the block's last unit";
  EXPECT_TRUE(poisoned(p + 255));
  EXPECT_TRUE(poisoned(zero)) << "a zero-byte block has nothing to read";
  EXPECT_TRUE(poisoned(reinterpret_cast<void *>(Header().highWater))) << "free space";
  EXPECT_TRUE(poisoned(reinterpret_cast<void *>(Header().topDescriptor - 1)));
  EXPECT_FALSE(poisoned(Block())) << "the header";
  EXPECT_FALSE(poisoned(reinterpret_cast<void *>(Header().topDescriptor))) << "the descriptors";
  CryptoHeapFree(p);
  EXPECT_TRUE(poisoned(p)) << "a freed block";
  // The block keeps two units while the request goes from 200 to 100, 20 and 250 bytes, so the
  // address stays the same and just the open range changes.
  auto *again = static_cast<UINT8 *>(CryptoHeapAlloc(100));
  ASSERT_EQ(again, p) << "first fit";
  EXPECT_FALSE(poisoned(p + 99));
  EXPECT_TRUE(poisoned(p + 100)) << "reuse opens what the new request asked for";
  EXPECT_EQ(CryptoHeapRealloc(again, 20), again);
  EXPECT_TRUE(poisoned(p + 20)) << "a shrunk block";
  EXPECT_EQ(CryptoHeapRealloc(again, 250), again);
  EXPECT_FALSE(poisoned(p + 249)) << "a grown block";
  ResetCryptoHeap();
  EXPECT_TRUE(poisoned(p));
  EXPECT_FALSE(poisoned(reinterpret_cast<void *>(Header().endDescriptor)));
  CryptoHeapDetach();
  EXPECT_FALSE(poisoned(p)) << "the block goes back to its owner as plain memory";
}

TEST_F(CryptoHeapTest, AReadPastARecordIsReported) {
  // volatile keeps the compiler from dropping the access. Byte 40 lies within the block's own
  // 128-byte unit, so the report depends on the unrequested tail being poisoned.
  auto *record = static_cast<volatile UINT8 *>(CryptoHeapAlloc(40));
  ASSERT_NE(record, nullptr);
  EXPECT_DEATH(record[40] = record[40] + 1, "use-after-poison");
}
#endif

}  // namespace
}  // namespace crypto
