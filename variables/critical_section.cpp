/*
 * Silences interrupt sources around a variable service call and puts them back afterwards.
 * InitCriticalSection has to run first, because entering and leaving both refuse an object without
 * the signature. Entry samples the hardware before altering it: the PIC masks and the SMI enable
 * state go into the shared object, the SMI source and HPET values into the CriticalSection.
 * Leaving restores the masks unconditionally, but SMI and HPET only where entry flagged a change.
 */
#include "variables/critical_section.h"

#include "lib/io.h"

namespace variables {

void InitCriticalSection(CriticalSection &section, NvramCriticalSection *object, bool stopHpet) {
  // The reset also returns acpiMmio and hpet to their default bases, so other addresses must be
  // set after this call.
  section = CriticalSection{};
  section.object = object;
  section.stopHpet = stopHpet;
  if (object) *object = NvramCriticalSection{kCriticalSectionSignature, 0, 0, 0, 0};
}

EFI_STATUS EnterCriticalSection(CriticalSection &section, const SectionConditions &conditions) {
  NvramCriticalSection *cs = section.object;
  if (!cs || cs->Signature != kCriticalSectionSignature) return EFI_INVALID_PARAMETER;
  if (cs->Busy) return EFI_ACCESS_DENIED;

  const UINT8 master = IoRead8(kPicMasterMaskPort);
  const UINT8 slave = IoRead8(kPicSlaveMaskPort);
  const bool touchSmi = !conditions.smmReady;
  bool smiWasEnabled = false;
  // The bit means "off", hence the inverted test: a control byte of 0x80 records SMIs as disabled,
  // and leaving then keeps them disabled.
  if (touchSmi) smiWasEnabled = (MmioRead8(section.acpiMmio + kSmiControlOffset) & kSmiDisableBit) == 0;

  IoWrite8(kPicMasterMaskPort, 0xFF);
  IoWrite8(kPicSlaveMaskPort, 0xFF);

  section.smiChanged = touchSmi;
  if (touchSmi) {
    section.savedSmiSource = MmioRead8(section.acpiMmio + kSmiSourceOffset);
    if (section.savedSmiSource & kSmiSourceBit)
      MmioWrite8(section.acpiMmio + kSmiSourceOffset, UINT8(section.savedSmiSource & ~kSmiSourceBit));
    MmioWrite8(section.acpiMmio + kSmiControlOffset, UINT8(MmioRead8(section.acpiMmio + kSmiControlOffset) | kSmiDisableBit));
  }

  section.hpetChanged = section.stopHpet && conditions.hpetToStop;
  if (section.hpetChanged) {
    section.savedHpetConfig = MmioRead64(section.hpet + kHpetGeneralConfigOffset);
    if (section.savedHpetConfig & 1) MmioWrite64(section.hpet + kHpetGeneralConfigOffset, section.savedHpetConfig & ~UINT64(1));
  }

  cs->Busy = 1;
  cs->SavedMasterMask = master;
  cs->SavedSlaveMask = slave;
  if (touchSmi) cs->SmiWasEnabled = smiWasEnabled ? 1 : 0;
  return EFI_SUCCESS;
}

EFI_STATUS LeaveCriticalSection(CriticalSection &section) {
  NvramCriticalSection *cs = section.object;
  if (!cs || cs->Signature != kCriticalSectionSignature) return EFI_INVALID_PARAMETER;
  if (!cs->Busy) return EFI_NOT_STARTED;
  cs->Busy = 0;

  if (section.smiChanged) {
    // The source is given back whenever the entry silenced it, also when SMIs were already off
    // at entry: otherwise that bit would stay cleared after the section.
    if (section.savedSmiSource & kSmiSourceBit)
      MmioWrite8(section.acpiMmio + kSmiSourceOffset, UINT8(MmioRead8(section.acpiMmio + kSmiSourceOffset) | kSmiSourceBit));
    if (cs->SmiWasEnabled)
      MmioWrite8(section.acpiMmio + kSmiControlOffset, UINT8(MmioRead8(section.acpiMmio + kSmiControlOffset) & ~kSmiDisableBit));
    section.smiChanged = false;
  }

  if (section.hpetChanged) {
    const UINT64 now = MmioRead64(section.hpet + kHpetGeneralConfigOffset);
    // Bit 0 alone comes from the saved value, so other bits changed meanwhile survive: saved 0x1
    // and now 0x2 give 0x3.
    if ((now & 1) != (section.savedHpetConfig & 1)) MmioWrite64(section.hpet + kHpetGeneralConfigOffset, (now & ~UINT64(1)) | (section.savedHpetConfig & 1));
    section.hpetChanged = false;
  }

  // Legacy interrupts are unmasked last, once SMI and HPET are back.
  IoWrite8(kPicMasterMaskPort, cs->SavedMasterMask);
  IoWrite8(kPicSlaveMaskPort, cs->SavedSlaveMask);
  return EFI_SUCCESS;
}

}  // namespace variables
