// The fix-up pass's readers of outside data: the power-supply rebuild over a fuzzed FRU image and
// a fuzzed type-39 record, and the memory-device builder over fuzzed memory data at a fuzzed
// position and store version. A rebuilt record must stay one measured record below 256 bytes
// inside its buffer; a built type-17 record must be one the store takes whole.
//
// Input: u8 target. Target 0: 128 image bytes, then the record (up to 255 bytes). Target 1: u8
// socket, u8 channel, u8 slot, u8 major, u8 minor, then the memory data (zeros past the input).
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/platform.h"
#include "lib/uefi_lib.h"
#include "smbios/board_fixups.h"
#include "smbios/memory_smbios.h"
#include "smbios/records.h"
#include "uefi/protocol/amd_mem_smbios.h"

namespace {

struct Rig {
  host::HostPlatform platform;
  EFI_HANDLE image;
  Rig() : image(platform.CreateTestImage("MemorySmbiosDxe")) {
    if (PlatformLibInit(image, platform.SystemTable()) != EFI_SUCCESS) __builtin_trap();
  }
};

EFI_STATUS EFIAPI CheckedAdd(const EFI_SMBIOS_PROTOCOL *, EFI_HANDLE, EFI_SMBIOS_HANDLE *handle, EFI_SMBIOS_TABLE_HEADER *record) {
  // The builder's buffer: Length, then 149 bytes of strings at most.
  const auto *bytes = reinterpret_cast<const UINT8 *>(record);
  const UINTN size = smbios::RecordSize({bytes, UINTN(record->Length) + 149});
  if (size == 0 || !smbios::RecordWellFormed({bytes, size})) __builtin_trap();
  *handle = 0x40;
  return EFI_SUCCESS;
}

void PowerSupply(const uint8_t *data, size_t size) {
  if (size < smbios::kPowerSupplyImageSize) return;
  std::array<UINT8, smbios::kPowerSupplyImageSize> image;
  std::memcpy(image.data(), data, image.size());
  data += image.size(), size -= image.size();
  if (size > 255) size = 255;
  std::vector<UINT8> buffer(size + smbios::kFixupSpare, 0xA5);
  std::memcpy(buffer.data(), data, size);
  // The pass hands over measured records only.
  const UINTN measured = smbios::RecordSize({buffer.data(), size});
  if (measured == 0) return;
  (void)smbios::PowerSupplyImageGood(image);
  UINT16 recordSize = UINT16(measured);
  const std::vector<UINT8> before(buffer.begin(), buffer.begin() + std::ptrdiff_t(measured));
  const EFI_STATUS status = smbios::ApplyPowerSupplyImage(image, buffer, &recordSize);
  if (EFI_ERROR(status)) {
    if (recordSize != measured || std::memcmp(before.data(), buffer.data(), measured) != 0) __builtin_trap();
    return;
  }
  if (recordSize >= 256 || smbios::RecordSize({buffer.data(), recordSize}) != recordSize) __builtin_trap();
  if (smbios::StringCount({buffer.data(), recordSize}) < 7) __builtin_trap();
}

void MemoryDevice(const uint8_t *data, size_t size) {
  static Rig rig;
  if (size < 5) return;
  std::vector<UINT8> memory(amd_mem::kDataSize, 0);
  std::memcpy(memory.data(), data + 5, std::min(size - 5, memory.size()));
  EFI_SMBIOS_PROTOCOL smbios{CheckedAdd, nullptr, nullptr, nullptr, data[3], data[4]};
  UINT16 handle = 0;
  (void)smbios::AddSmbiosType17(&smbios, memory.data(), data[0], data[1], data[2], 0x10, &handle);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  if (data[0] == 0) PowerSupply(data + 1, size - 1);
  else if (data[0] == 1) MemoryDevice(data + 1, size - 1);
  return 0;
}
