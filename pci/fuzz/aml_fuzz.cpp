// The DSDT Name patcher on hostile AML: every Device and Name the root bridges use, at every
// width. A refused patch leaves the table byte for byte as it was; a done one changes only the
// integer's bytes.
#include <cstring>
#include <vector>

#include "lib/acpi_aml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const char *const kDevices[] = {"PCI0", "PCI1", "PCI2", "PCI3", "", "DEV0", "INNR"};
  static const char *const kNames[] = {"BRB_", "BRL_", "MAB_", "_UID", "CPRB", "STAV", "PEBS", "BYTE", "QWRD", "DEEP"};
  if (size < 1) return 0;
  UINT64 value = 0x1234;
  if (size > 8) std::memcpy(&value, data + size - 8, 8);
  for (const char *device : kDevices) {
    for (const char *name : kNames) {
      std::vector<UINT8> table(data, data + size);
      const std::vector<UINT8> before = table;
      const EFI_STATUS status = SetAmlDeviceName(table, device, name, value);
      size_t changed = 0;
      for (size_t i = 0; i < table.size(); ++i) changed += table[i] != before[i];
      if (status != EFI_SUCCESS && changed != 0) __builtin_trap();
      if (changed > 8) __builtin_trap();
    }
  }
  std::vector<UINT8> table(data, data + size);
  FixAcpiChecksum(table);
  return 0;
}
