// Arbitrary HOB data as the two variable HOB readers meet it: as an EDK II variable store (header,
// every variable walked and its bytes read, a lookup by name) and as a PEI variable record. Every
// span handed out must lie inside the input.
#include <cstdint>
#include <vector>

#include "variables/variable_hob.h"

using namespace variables;

namespace {

void Touch(std::span<const UINT8> bytes, const std::vector<UINT8> &input, UINT32 &sum) {
  if (!bytes.empty() && (bytes.data() < input.data() || bytes.data() + bytes.size() > input.data() + input.size())) __builtin_trap();
  for (UINT8 b : bytes) sum += b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 0x10000) return 0;
  const std::vector<UINT8> input(data, data + size);
  UINT32 sum = 0;
  VariableHobStore store;
  if (!EFI_ERROR(ParseVariableHobStore(input, store))) {
    ForEachHobVariable(store, [&](const HobVariable &v) {
      Touch(v.name, input, sum);
      Touch(v.data, input, sum);
      return true;
    });
    UINT8 buffer[64];
    UINTN bufferSize = sizeof buffer;
    const EFI_GUID guid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
    GetHobVariable(input, u"Timeout", guid, nullptr, &bufferSize, buffer);
  }
  PeiVariableRecord record;
  if (!EFI_ERROR(ParsePeiVariableHob(input, record))) {
    Touch(record.record, input, sum);
    Touch(record.name, input, sum);
    Touch(record.data, input, sum);
    if (record.name.size() < 2 || record.name[record.name.size() - 1] != 0 || record.name[record.name.size() - 2] != 0) __builtin_trap();
  }
  return sum == 0xFFFFFFFF ? 1 : 0;
}
