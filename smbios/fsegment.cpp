/*
 * Opens the F segment's shadow RAM for writing and closes it again, in pairs that share one
 * FSegmentShadow.
 */
#include "smbios/fsegment.h"

#include "lib/io.h"

namespace smbios {

void SetFSegmentShadowWrite(bool open, FSegmentShadow *shadow) {
  const UINT64 syscfg = AsmReadMsr64(kMsrSyscfg);
  AsmWriteMsr64(kMsrSyscfg, syscfg | kSyscfgMtrrFixDramEnable | kSyscfgMtrrFixDramModifyEnable);
  if (open) {
    shadow->fixedMtrr[0] = AsmReadMsr64(kMsrMtrrFix4kF0000);
    shadow->fixedMtrr[1] = AsmReadMsr64(kMsrMtrrFix4kF8000);
    AsmWriteMsr64(kMsrMtrrFix4kF0000, kFixedMtrrReadWriteDram);
    AsmWriteMsr64(kMsrMtrrFix4kF8000, kFixedMtrrReadWriteDram);
  } else {
    // `shadow` must come from an earlier open: a fresh one would put zeros into both MTRRs.
    AsmWriteMsr64(kMsrMtrrFix4kF0000, shadow->fixedMtrr[0]);
    AsmWriteMsr64(kMsrMtrrFix4kF8000, shadow->fixedMtrr[1]);
  }
  AsmWriteMsr64(kMsrSyscfg, syscfg);
}

}  // namespace smbios
