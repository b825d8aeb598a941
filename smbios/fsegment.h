// Write access to the F segment's shadow RAM (0xF0000-0xFFFFF) through the processor's fixed
// MTRRs, for code that must change a byte there with no legacy-region protocol to ask. The
// SMBIOS store uses it at ready-to-boot; SmbiosSmm links it too.
#pragma once

#include "uefi/base.h"

namespace smbios {

inline constexpr UINT32 kMsrSyscfg = 0xC0010010;
// SYSCFG bits 18 and 19: the fixed MTRRs' RdDram/WrDram bits take effect, and may be changed.
inline constexpr UINT64 kSyscfgMtrrFixDramEnable = 1ull << 18;
inline constexpr UINT64 kSyscfgMtrrFixDramModifyEnable = 1ull << 19;
inline constexpr UINT32 kMsrMtrrFix4kF0000 = 0x26E;
inline constexpr UINT32 kMsrMtrrFix4kF8000 = 0x26F;
// Every 4 KiB of the range read from and written to DRAM (uncached).
inline constexpr UINT64 kFixedMtrrReadWriteDram = 0x1818181818181818ull;

// What an open saves for the restore.
struct FSegmentShadow {
  UINT64 fixedMtrr[2] = {};
};

// open: the two fixed MTRRs of the F segment are saved into *shadow and set to read and write
// DRAM; otherwise the values in *shadow go back. Either way SYSCFG allows the change for the
// duration and ends as it was found.
void SetFSegmentShadowWrite(bool open, FSegmentShadow *shadow);

}  // namespace smbios
