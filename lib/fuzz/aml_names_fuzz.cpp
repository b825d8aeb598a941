// The integer Name patcher on hostile AML: the input is a DSDT body. Every Name the BMC's and the
// root bridges' drivers write, at every width: a refused write leaves the body byte for byte as it
// was, a done one changes only the integer's bytes, and a Name found lies whole inside the body.
#include <cstring>
#include <vector>

#include "lib/acpi_aml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const char *const kNames[] = {"SRVV", "KCSD", "BTID", "SSIS", "PEBS", "_UID", "ZRO_", "QWRD", "STRG"};
  UINT64 value = 0x0200;
  if (size > 8) std::memcpy(&value, data + size - 8, 8);
  for (const char *name : kNames) {
    for (UINT64 v : {value, UINT64{1}, UINT64{0}}) {
      std::vector<UINT8> body(data, data + size);
      const std::vector<UINT8> before = body;
      UINTN at = 0;
      const EFI_STATUS found = FindAmlNameObject(body, MakeAmlNameSeg(name), &at);
      if (found == EFI_SUCCESS && (at < 5 || at >= body.size())) __builtin_trap();
      const EFI_STATUS status = SetAmlNameInteger(body, MakeAmlNameSeg(name), v);
      if ((status == EFI_NOT_FOUND) != (found == EFI_NOT_FOUND)) __builtin_trap();
      size_t changed = 0;
      for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == before[i]) continue;
        ++changed;
        if (i < at || i > at + 8) __builtin_trap();
      }
      if (status != EFI_SUCCESS && changed != 0) __builtin_trap();
    }
  }
  std::vector<UINT8> table(data, data + size);
  FixAcpiChecksum(table);
  return 0;
}
