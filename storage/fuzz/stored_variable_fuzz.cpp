// Any bytes as the stored erase variable and a disk's serial number: only a variable of exactly
// 7000 bytes is taken, a slot matches only its exact serial, and every field is read within its
// 33 characters whether it ends or not.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/base_lib.h"
#include "storage/ata_security.h"
#include "storage/security_erase/security_erase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 21) return 0;
  storage::SecurityDeviceRecord record{};
  record.Kind = data[0] % 3;
  std::memcpy(record.SerialNumber, data + 1, 20);
  record.SerialNumber[20] = 0;
  HvxSecurityEraseSetupVar stored{};
  std::vector<UINT8> bytes(data + 21, data + size);
  if (bytes.size() < sizeof(stored)) bytes.resize(size % 2 == 0 ? sizeof(stored) : bytes.size(), 0);
  if (!storage::StoredEraseVariableFrom(bytes.data(), bytes.size(), &stored)) {
    if (bytes.size() == sizeof(stored)) std::abort();
    return 0;
  }
  for (UINTN slot = 0; slot < kSecurityEraseSlots + 2; ++slot) {
    const BOOLEAN match = storage::StoredSlotMatches(record, stored, slot);
    if (match && (slot >= kSecurityEraseSlots || record.Kind == storage::kSecurityDeviceNone)) std::abort();
    if (slot >= kSecurityEraseSlots) continue;
    CHAR16 field[kSecurityErasePasswordChars];
    storage::CopyStoredField(field, stored.Password[slot], kSecurityErasePasswordChars);
    if (field[kSecurityErasePasswordChars - 1] != 0) std::abort();
    UINT8 ascii[kSecurityErasePasswordChars];
    storage::AtaPasswordFromField(field, ascii);
    if (ascii[32] != 0) std::abort();
  }
  return 0;
}
