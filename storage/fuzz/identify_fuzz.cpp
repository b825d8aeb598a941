// Arbitrary bytes as a drive's IDENTIFY answer. Every accessor of the reader answers without
// reading outside the 512 bytes; the text it gives is terminated inside the buffer, never longer
// than the words it came from and (for the serial) free of blanks; a sector size it accepts lies
// in 512-65536 bytes, and a refused one leaves 512.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "storage/ata_identify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const storage::AtaIdentify id(std::span<const UINT8>(data, size));
  if (id.Valid() != (size == storage::kIdentifySize)) std::abort();
  CHAR8 text[64];
  for (const UINTN cap : {UINTN{1}, UINTN{8}, UINTN{21}, UINTN{41}, sizeof text}) {
    std::memset(text, 'Z', sizeof text);
    const UINTN model = id.Model(text, cap);
    if (model >= cap || text[model] != '\0' || model > 40) std::abort();
    if (model != 0 && text[model - 1] == ' ') std::abort();
    const UINTN serial = id.Serial(text, cap);
    if (serial >= cap || text[serial] != '\0' || serial > 20 || std::memchr(text, ' ', serial) != nullptr) std::abort();
    if (cap < sizeof text && text[cap] != 'Z') std::abort();
  }
  // Ranges that leave the IDENTIFY words, and a window running off their end.
  if (id.Text(256, 1, text, sizeof text) != 0 || id.Text(250, 10, text, sizeof text) != 0) std::abort();
  UINT32 bytes = 0;
  const EFI_STATUS status = id.LogicalSectorSize(&bytes);
  if (status == EFI_SUCCESS ? (bytes < 512 || bytes > 65536) : bytes != 512) std::abort();
  const UINT32 sectors = id.MaxSectorCount();
  if (sectors != 0x100 && sectors != 0x10000) std::abort();
  if (id.EraseTimeMinutes() > 0x7FFF * 2 || id.EnhancedEraseTimeMinutes() > 0x7FFF * 2) std::abort();
  UINT16 revision = 0;
  if (id.MasterPasswordRevision(&revision) && (revision == 0 || revision == 0xFFFF)) std::abort();
  if (id.TrustedComputingSupported() && (id.Word(48) & 0xC001) != 0x4001) std::abort();
  (void)id.Capacity();
  (void)id.SspEnabled();
  return 0;
}
