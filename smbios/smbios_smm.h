// SmbiosSmm: the PnP SMBIOS functions 50h-53h in SMM. A tool outside SMM (a DMI utility of the
// operating system) leaves its request in the software-SMI mailbox's caller block and raises
// software SMI 0x50-0x53; the handler reads the table information or a record, or changes the
// live table, recording each change as a DMI edit so that the next start replays it.
//
// Everything the tool hands in is outside input, and so is the live table (the operating system
// can write it): each SMI works on an SMRAM copy of the table, walked and changed only within the
// capacity the firmware published, and writes the result back whole. The table's place and size
// come from the variables SmbiosCoreDxe wrote this boot, taken once at the SMM lock (when only the
// platform's firmware has run); until then every request answers 0x84.
#pragma once

#include <span>

#include "uefi/base.h"
#include "uefi/protocol/qel_smm_communication.h"
#include "uefi/protocol/smm_buffer_check.h"
#include "uefi/smbios_pnp.h"
#include "uefi/smm.h"
#include "uefi/system_table.h"

namespace smbios {

inline constexpr UINTN kPaddingRecordOverhead = 7;  // header, string number, the string's two zero bytes
inline constexpr UINT32 kLegacyTableLimit = 0xF0000;

struct SmbiosSmmView {
  bool taken = false;
  UINT64 entryPoint2 = 0, entryPoint2Copy = 0, entryPoint3 = 0, scratch = 0;
  UINT16 capacity = 0;
  UINT64 table = 0;
  UINTN cachedLength = 0;
};

// Everything SmbiosSmm keeps, in SMRAM; one per image (tests build their own).
struct SmbiosSmm {
  EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;
  EFI_RUNTIME_SERVICES *rt = nullptr;  // the SMM run-time table, for variables
  const SmmBufferCheck *check = nullptr;
  SmbiosSmmView view;
  UINT8 *work = nullptr;   // the table's SMRAM copy, capacity bytes
  UINT8 *build = nullptr;  // where a change is put together, capacity bytes
  UINT8 selectedOemString = 0;
  EFI_HANDLE swHandles[4] = {};
  void *readyToLockRegistration = nullptr;
};

SmbiosSmm &SmmState();

// The image's start: the SMM run-time table (or the UEFI one), the buffer check, `WriteOnceStatus`,
// the stale address variables of an earlier boot removed when the table is not published yet, the
// view armed for the SMM lock, and the handler for software SMIs 0x50-0x53.
EFI_STATUS SmbiosSmmEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable);

// Reads the five variables and checks every address they give; the view is taken only when all
// pass. Called at the SMM lock (and by tests).
EFI_STATUS TakeTableView(SmbiosSmm &s);

// The dispatch function of software SMIs 0x50-0x53: `commBuffer` is the dispatcher's 16-byte
// context, which must lie in SMRAM; the answer goes back through the caller block.
EFI_STATUS EFIAPI SmbiosSwSmiHandler(EFI_HANDLE dispatchHandle, const void *context, void *commBuffer, UINTN *commBufferSize);

// The work of one request, for the handler and for tests: `swValue` 0x50-0x53 with the parameter
// block at `block`; the status as the caller block carries it.
UINT16 ServePnpRequest(SmbiosSmm &s, UINT8 swValue, UINT64 block);

// Set Structure (52h and 53h 'Z') on the SMRAM copy of a table of `length` bytes: `request` is the
// SMRAM copy of the whole DmiDataBuffer. On success the changed table is in s.build and *newLength
// its length; nothing of the live table or the variables changes here unless Control bit 0 is set
// and the result stands.
UINT16 SetSmbiosStructure(SmbiosSmm &s, std::span<const UINT8> request, UINT8 control, UINTN length, UINTN *newLength);

// The padding record (type 199, the first by handle) of the table in `table` absorbs a change of
// the table's length: shrink by `delta` bytes when the table grew, grow when it shrank. False when
// a padding record exists and cannot absorb the change; true also when there is none.
bool ResizePaddingRecord(std::span<UINT8> table, UINTN *length, bool shrink, UINTN delta);

}  // namespace smbios
