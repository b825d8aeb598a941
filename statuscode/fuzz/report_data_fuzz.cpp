// Fuzzes what a reporter hands the routers as data: the text builder of both routers and the copy
// into a lower-priority handler's queue and its drain. The first eight bytes are Type and Value;
// the rest is the data block. The harness keeps the block's own claim honest (HeaderSize + Size
// equals what the input holds) and points any string or argument slot at a valid string, because
// pointers inside a block are the reporter's to get right: the routers bound everything else.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "statuscode/rsc_router.h"
#include "statuscode/status_text.h"
#include "statuscode/tests/fake_boot_services.h"

namespace {

alignas(8) const CHAR8 kText[64] = "Fuzzed text %d %a %s %g\n";
alignas(8) const CHAR16 kWideText[32] = u"Wide fuzzed text";

EFI_STATUS EFIAPI Handler(EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE, UINT32, const EFI_GUID *, const EFI_STATUS_CODE_DATA *data) {
  // Touch everything the handler was promised, so an overrun shows under the sanitizers.
  if (data != nullptr) {
    volatile UINT8 sum = 0;
    const auto *bytes = reinterpret_cast<const UINT8 *>(data);
    for (UINTN i = 0; i < UINTN(data->HeaderSize) + data->Size; ++i) sum = UINT8(sum + bytes[i]);
  }
  return EFI_SUCCESS;
}

void PointAt(std::vector<UINT8> &block, UINTN offset, const void *pointer) {
  if (offset + sizeof(UINT64) > block.size()) return;
  const UINT64 value = UINT64(UINTN(pointer));
  std::memcpy(block.data() + offset, &value, sizeof(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  if (size < 8) return 0;
  UINT32 type, value;
  std::memcpy(&type, input, 4);
  std::memcpy(&value, input + 4, 4);
  const size_t length = size - 8 > 0xFFFF ? 0xFFFF : size - 8;
  std::vector<UINT8> block(input + 8, input + 8 + length);
  const EFI_STATUS_CODE_DATA *data = nullptr;
  if (block.size() >= 4) {
    UINT16 headerSize;
    std::memcpy(&headerSize, block.data(), 2);
    if (headerSize > block.size()) headerSize = UINT16(block.size());
    const UINT16 dataSize = UINT16(block.size() - headerSize);
    std::memcpy(block.data(), &headerSize, 2);
    std::memcpy(block.data() + 2, &dataSize, 2);
    if (block.size() >= sizeof(EFI_STATUS_CODE_DATA)) {
      EFI_GUID kind;
      std::memcpy(&kind, block.data() + 4, sizeof(kind));
      if (kind == kEfiStatusCodeDataTypeStringGuid) {
        UINT32 stringType = 0;
        if (block.size() >= 24) std::memcpy(&stringType, block.data() + 20, 4);
        PointAt(block, 24, stringType == EfiStringUnicode ? static_cast<const void *>(kWideText) : kText);
      } else if (kind == kEfiStatusCodeDataTypeDebugGuid) {
        for (UINTN slot = 0; slot < kDebugDataArgumentCount; ++slot) PointAt(block, kDebugDataArgumentsOffset + 8 * slot, kText);
      }
    }
    data = reinterpret_cast<const EFI_STATUS_CODE_DATA *>(block.data());
  }

  CHAR8 text[kDebugMessageTextSize];
  statuscode::StatusCodeToText(type, value, data, text, statuscode::kRuntimeErrorText);
  statuscode::StatusCodeToText(type, value, data, text, statuscode::kSmmErrorText);

  statuscode::testing::FakeBootServices fake;
  statuscode::RscRouter router;
  if (EFI_ERROR(statuscode::RouterInit(router, fake.Table()))) return 0;
  statuscode::RscRegister(router, Handler, TPL_CALLBACK);
  fake.At(TPL_NOTIFY, [&] { statuscode::RouteToHandlers(router, type, value, 0, nullptr, data); });
  statuscode::RscUnregister(router, Handler);
  fake.Table()->FreePool(router.table);
  return 0;
}
