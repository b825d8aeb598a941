// The variable services' critical section. It is not re-entrant: a second entry while it is held is
// refused, never waited for. While it is held the legacy interrupt controllers are masked; before
// SMM has adopted the stores the chip's SMI generation is off too, so no SMI handler reaches the
// flash while the front end programs it; and, when the platform asks for it, the HPET stands still
// while boot services run.
#pragma once

#include "uefi/base.h"

namespace variables {

inline constexpr UINT32 kCriticalSectionSignature = 0x5F53435F;  // "_CS_"

// The section's object, fields in this order.
struct NvramCriticalSection {
  UINT32 Signature;
  UINT8 Busy;
  UINT8 SmiWasEnabled;
  UINT8 SavedMasterMask;
  UINT8 SavedSlaveMask;
};
static_assert(sizeof(NvramCriticalSection) == 8);

inline constexpr UINT64 kPicMasterMaskPort = 0x21;
inline constexpr UINT64 kPicSlaveMaskPort = 0xA1;
inline constexpr UINT64 kAcpiMmioBase = 0xFED80000;
inline constexpr UINT64 kSmiControlOffset = 0x29B;  // bit 7: SMI generation off
inline constexpr UINT8 kSmiDisableBit = 0x80;
inline constexpr UINT64 kSmiSourceOffset = 0x2B2;   // bit 6: the SMI source the section silences
inline constexpr UINT8 kSmiSourceBit = 0x40;
inline constexpr UINT64 kHpetBase = 0xFED00000;
inline constexpr UINT64 kHpetGeneralConfigOffset = 0x10;  // bit 0: the counter runs

// What the state of the boot asks of one entry.
struct SectionConditions {
  bool smmReady = false;     // SMM has the stores: SMIs are left alone
  bool hpetToStop = false;   // the platform's setting, and boot services still running
};

struct CriticalSection {
  NvramCriticalSection *object = nullptr;  // the driver's "_CS_" object
  UINT64 acpiMmio = kAcpiMmioBase;
  UINT64 hpet = kHpetBase;
  UINT8 savedSmiSource = 0;
  UINT64 savedHpetConfig = 0;
  bool stopHpet = false;  // the platform's setting
  // What the current entry changed. Leaving undoes exactly that, even when SMM readiness or the
  // end of boot services arrives while the section is held.
  bool smiChanged = false;
  bool hpetChanged = false;
};

// Points the section at its object and arms it.
void InitCriticalSection(CriticalSection &section, NvramCriticalSection *object, bool stopHpet);

// EFI_INVALID_PARAMETER for a missing or damaged object, EFI_ACCESS_DENIED while it is held.
EFI_STATUS EnterCriticalSection(CriticalSection &section, const SectionConditions &conditions);
// EFI_INVALID_PARAMETER for a damaged object, EFI_NOT_STARTED when it is not held.
EFI_STATUS LeaveCriticalSection(CriticalSection &section);

}  // namespace variables
