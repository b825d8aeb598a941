// Arbitrary store images (records and GUID table, no header): every record the walk accepts is
// read whole, its chain followed, and every variable copied into a fresh store, where it must read
// back the same. Byte 0 picks a header size; the record parser also runs at every offset.
#include <cstdint>
#include <cstring>
#include <vector>

#include "variables/fuzz/fuzz_common.h"
#include "variables/nvar_store.h"

using namespace variables;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 0x10000) return 0;
  const UINT32 header = data[0] % 4 == 0 ? 0 : data[0];
  std::vector<UINT8> image(data + 1, data + size);
  if (header > image.size()) return 0;
  NvarMemoryAccess access;
  InitMemoryAccess(access, header);
  NvarStore store;
  InitStore(store, image.data(), image.size(), header, kStoreNonVolatile, &access.ops);

  const ByteReader in(image);
  for (UINT64 at = 0; at < image.size(); ++at) {
    NvarRecordView v;
    ParseNvarRecord(in, at, image.size() - (at % 7), v);
  }
  TailIsClean(store);
  RecordFits(store, 100, true);
  RemainingSpace(store);

  std::vector<UINT8> copyImage(image.size(), 0xFF);
  std::memcpy(copyImage.data(), image.data(), header);
  NvarStore copy;
  InitStore(copy, copyImage.data(), copyImage.size(), header, kStoreNonVolatile, &access.ops);
  UINT32 sum = 0;
  ForEachRecord(store, [&](const NvarRecordView &r) {
    for (UINT8 b : RecordData(store, r)) sum += b;
    if (!r.Live() || r.DataOnly()) return true;
    NvarRecordView last;
    LastOfChain(store, r, last);
    NvarAuthFields auth;
    VariableAuthFields(store, r, last, auth);
    VariableAttributes(store, r);
    EFI_GUID guid;
    if (!RecordGuid(store, r, guid)) return true;
    NvarRecordView first;
    if (!FindInStore(store, r.name, guid, first) || first.offset != r.offset) return true;  // a duplicate
    if (CopyVariable(copy, store, r) != EFI_SUCCESS) return true;
    NvarRecordView copied, copiedLast;
    if (!FindInStore(copy, r.name, guid, copied)) nvramfuzz::Broken("copied variable missing");
    LastOfChain(copy, copied, copiedLast);
    const auto a = RecordData(store, last), b = RecordData(copy, copiedLast);
    if (a.size() != b.size() || std::memcmp(a.data(), b.data(), a.size()) != 0) nvramfuzz::Broken("copy differs");
    if (VariableAttributes(copy, copied) != VariableAttributes(store, r)) nvramfuzz::Broken("attributes differ");
    return true;
  });
  volatile UINT32 sink = sum;  // every data byte was read
  (void)sink;
  return 0;
}
