/*
 * Asks at the console whether the fTPM data is to be erased and passes the answer to SMM through a
 * buffer whose address and size come from two PCDs. The prompt counts seconds while polling for a
 * key; Y or the time-out sends the erase answer and resets cold, N sends the keep answer and lets
 * the boot go on. Before the sender writes to the buffer, it checks the address and size against
 * the current memory map.
 */
#include "boot/ftpm_prompt.h"

#include "boot/boot_manager.h"
#include "boot/platform_config.h"
#include "boot/steps.h"
#include "lib/base_lib.h"
#include "lib/debug.h"
#include "lib/io.h"
#include "lib/memory_lib.h"
#include "lib/print.h"
#include "lib/uefi_lib.h"
#include "uefi/protocol/post_manager.h"
#include "uefi/protocol/psp_nv.h"
#include "uefi/smm.h"

namespace boot {

namespace {

constexpr UINTN kOneSecondUs = 1000000;

// The earlier phases' buffer must be pool memory of the boot: a whole range of a boot-services or
// run-time data descriptor of the memory map. Anything else (SMRAM, a device, nothing) is not
// written to, sent or freed.
bool PoolMemory(UINT64 address, UINT64 size) {
  PoolPtr<UINT8> map;
  UINTN mapSize = 0, descriptorSize = 0;
  if (!ReadMemoryMap(map, mapSize, descriptorSize)) return false;
  // Steps by the descriptor size the firmware reports, which may be larger than the structure;
  // only the known leading part is copied out.
  for (UINTN at = 0; at + descriptorSize <= mapSize; at += descriptorSize) {
    EFI_MEMORY_DESCRIPTOR d;
    CopyMem(&d, map.Get() + at, sizeof d);
    if (d.Type != EfiBootServicesData && d.Type != EfiRuntimeServicesData) continue;
    // A page count that would overflow when shifted into bytes is skipped, and an address below
    // the start would make the subtraction underneath wrap.
    if (d.NumberOfPages > (~UINT64(0) >> EFI_PAGE_SHIFT) || address < d.PhysicalStart) continue;
    const UINT64 length = d.NumberOfPages << EFI_PAGE_SHIFT;
    // Comparing with the space left avoids the overflow of address + size. With a 0x2000-byte
    // range and an address 0x1F00 into it, a size of 0x100 fits and 0x101 does not.
    if (address - d.PhysicalStart < length && size <= length - (address - d.PhysicalStart)) return true;
  }
  return false;
}

[[noreturn]] void ResetCold() {
  gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  // Keeps the noreturn promise should the reset call come back.
  CpuDeadLoop();
}

}  // namespace

EFI_STATUS SendPspNvEraseRequest(UINT8 answer) {
  const UINT32 address = PcdGet32Ex(kAmdPspTokenSpaceGuid, kPcdPspNvEraseBuffer);
  UINTN size = PcdGet32Ex(kAmdPspTokenSpaceGuid, kPcdPspNvEraseBufferSize);
  if (address == 0) return EFI_NOT_FOUND;
  if (size < kPspNvEraseRequestSize) return EFI_BAD_BUFFER_SIZE;
  if (!PoolMemory(address, size)) return EFI_INVALID_PARAMETER;
  auto *buffer = reinterpret_cast<UINT8 *>(static_cast<UINTN>(address));
  // The message length is 1 because it counts the answer byte alone, not the header before it.
  EFI_MM_COMMUNICATE_HEADER header{kPspNvEraseRequestGuid, 1};
  CopyMem(buffer, &header, sizeof header);
  buffer[sizeof header] = answer;
  EFI_SMM_COMMUNICATION_PROTOCOL *communication = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kEfiSmmCommunicationProtocolGuid, nullptr, reinterpret_cast<void **>(&communication))) || communication == nullptr) {
    FreePool(buffer);
    return EFI_NOT_FOUND;
  }
  const EFI_STATUS status = communication->Communicate(communication, buffer, &size);
  if (!EFI_ERROR(status)) FreePool(buffer);
  DEBUG((DEBUG_INFO, "BDS: fTPM answer %d sent: %r\n", answer, status));
  return status;
}

EFI_STATUS FtpmResetPrompt() {
  if (PcdGet32Ex(kAmdPspTokenSpaceGuid, kPcdPspNvEraseBuffer) == 0) return EFI_SUCCESS;
  QelPostManager *screen = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kQelPostManagerGuid, nullptr, reinterpret_cast<void **>(&screen))) || screen == nullptr ||
      screen->PrepareScreen == nullptr || screen->DisplayString == nullptr || screen->GetCursor == nullptr || screen->SetCursor == nullptr)
    return EFI_NOT_FOUND;
  screen->PrepareScreen();
  for (const CHAR16 *text : kFtpmPromptTexts) screen->DisplayString(text);
  for (UINTN seconds = 0;;) {
    EFI_INPUT_KEY key{};
    // Without a console input nothing is ever pressed, so the countdown runs to its end.
    const bool pressed = gST->ConIn != nullptr && !EFI_ERROR(gST->ConIn->ReadKeyStroke(gST->ConIn, &key));
    gBS->Stall(kOneSecondUs);
    ++seconds;
    // The time is up before a key read in the last second is looked at.
    if (seconds == kFtpmPromptSeconds) {
      SendPspNvEraseRequest(kPspNvEraseAnswerErase);
      ResetCold();
    }
    UINTN column = 0, row = 0;
    screen->GetCursor(&column, &row);
    CHAR16 counter[12];
    UnicodeSPrint(counter, sizeof counter, u"%d", static_cast<int>(seconds));
    screen->DisplayString(counter);
    // Putting the cursor back makes the next number overwrite this one; the count only grows, so
    // no old digit stays behind.
    screen->SetCursor(column, row);
    if (!pressed) continue;
    if (key.UnicodeChar == u'Y' || key.UnicodeChar == u'y') {
      SendPspNvEraseRequest(kPspNvEraseAnswerErase);
      ResetCold();
    }
    if (key.UnicodeChar == u'N' || key.UnicodeChar == u'n') {
      SendPspNvEraseRequest(kPspNvEraseAnswerKeep);
      return EFI_SUCCESS;
    }
  }
}

}  // namespace boot
