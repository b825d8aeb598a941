// Both timing queries under hostile messages. The first input bytes say how many records there are
// (the array grows past 20), which query, where the message lies in the shared page and where its
// destination points (inside, across or outside the shared memory, into the stand-in SMRAM, or
// over the message itself, so the handler's own copy rewrites the fields it took); the rest is the
// message. Shared memory is one heap block the buffer check accepts; anything the handler writes
// outside it, or any record it copies from outside the array, is caught by AddressSanitizer.
#include <cstdlib>
#include <cstring>

#include "smm/fuzz/fuzz_input.h"
#include "smm/smm_core_services.h"

namespace {

constexpr UINTN kShared = 0x4000, kSmram = 0x1000;

struct Fixture {
  EFI_SMM_SYSTEM_TABLE2 smst{};
  UINT8 *shared = nullptr, *smram = nullptr;
  smm::SmmRange sharedRange{}, smramRange{};
  Fixture() {
    shared = static_cast<UINT8 *>(std::aligned_alloc(4096, kShared));
    smram = static_cast<UINT8 *>(std::aligned_alloc(4096, kSmram));
    sharedRange = {reinterpret_cast<UINT64>(shared), kShared};
    smramRange = {reinterpret_cast<UINT64>(smram), kSmram};
    smmfuzz::HeapPool(smst);
  }
};

Fixture &F() {
  static Fixture f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  Fixture &f = F();
  smm::State() = smm::SmmCoreServices{};
  smm::State().smst = &f.smst;
  smm::BufferCheckState &check = smm::State().check;
  check.smram = smm::RangeList{&f.smramRange, 1};
  check.memoryMap = smm::RangeList{&f.sharedRange, 1};
  check.locked = true;
  smm::TimingState &timing = smm::State().timing;
  timing.capacity = 0;

  const UINT8 records = data[0] % 46, query = data[1], place = data[2], aim = data[3];
  data += 4;
  size -= 4;
  for (UINT8 i = 0; i < records; ++i) {
    char name[8] = {'r', char('a' + i % 26), char('a' + i / 26), 0};
    SmmTimingRecord *r = nullptr;
    if (smm::AddTimingRecord(reinterpret_cast<void *>(UINTN(i) + 1), name, &r) != EFI_SUCCESS) std::abort();
    smm::StartTiming(r, 10 + i);
    smm::StopTiming(r, 5 + i);
  }
  // The message: at a place in the shared block, as long as the input says (within the block).
  std::memset(f.shared, 0, kShared);
  const UINTN at = (place * 64) % kShared;
  UINT8 *message = f.shared + at;
  const UINTN room = kShared - at;
  const UINTN length = size < room ? size : room;
  std::memcpy(message, data, length);
  // The destination field, aimed by the input's fourth byte when the message has one.
  const UINTN destinationAt = (query & 1) ? 16 : 32;
  if (length >= destinationAt + 8) {
    UINT64 destination = 0;
    std::memcpy(&destination, message + destinationAt, 8);
    switch (aim % 5) {
      case 0: destination = f.sharedRange.Base + destination % (2 * kShared); break;  // inside or past the end
      case 1: destination = f.smramRange.Base + destination % kSmram; break;           // into SMRAM
      case 2: destination = reinterpret_cast<UINT64>(message); break;                  // over the message
      case 3: destination = f.sharedRange.Base - destination % 4096; break;            // running into the block
      default: break;                                                                  // as given
    }
    std::memcpy(message + destinationAt, &destination, 8);
  }
  UINTN messageSize = (query & 2) ? length : smmfuzz::Take<UINT64>(data, size) % (room + 1);
  if (query & 1)
    smm::TimingQueryAllHandler(nullptr, nullptr, message, &messageSize);
  else
    smm::TimingQueryPagedHandler(nullptr, nullptr, message, &messageSize);
  smm::TimingServiceStop();
  check.smram = smm::RangeList{};
  check.memoryMap = smm::RangeList{};
  return 0;
}
