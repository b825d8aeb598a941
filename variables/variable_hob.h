// Variables handed over by the pre-DXE phase in HOBs: the EDK II variable store of a GUID HOB
// (read by the front end for variables not yet on flash, committed by SMM) and the PEI variable
// HOBs, one variable each. Both are outside input: every field is read through the bounded
// reader and checked as a size before anything is trusted.
#pragma once

#include <span>

#include "uefi/base.h"
#include "uefi/system_table.h"
#include "uefi/variable.h"
#include "variables/byte_reader.h"

namespace variables {

// The data of the first GUID HOB of that name in the HOB list of the system table's
// configuration; empty when there is none or its length cannot hold its own header.
std::span<const UINT8> GuidHobData(const EFI_SYSTEM_TABLE *systemTable, const EFI_GUID &guid);

inline constexpr UINT32 kVariableStoreHeaderSize = 28;
inline constexpr UINT8 kVariableStoreFormatted = 0x5A;
inline constexpr UINT8 kVariableStoreHealthy = 0xFE;
inline constexpr UINT16 kHobVariableStartId = 0x55AA;
inline constexpr UINT8 kHobVariableAdded = 0x3F;
inline constexpr UINT32 kAuthenticatedHobHeaderSize = 60;
inline constexpr UINT32 kPlainHobHeaderSize = 32;

// The store of a variable HOB, header included, and the header form its variables use.
struct VariableHobStore {
  std::span<const UINT8> bytes;
  UINT32 variableHeaderSize = 0;
};

// One variable of the store; name is UCS-2 with its terminator.
struct HobVariable {
  UINT8 state = 0;
  UINT32 attributes = 0;
  EFI_GUID guid{};
  std::span<const UINT8> name;
  std::span<const UINT8> data;
};

// A healthy header (known signature, formatted, healthy state, a size that covers the header and
// lies inside the HOB) or EFI_INVALID_PARAMETER.
EFI_STATUS ParseVariableHobStore(std::span<const UINT8> hobData, VariableHobStore &out);

// Visits the variables in store order while they start with 0x55AA and lie wholly inside the
// store; stop by returning false.
template <class Visit>
void ForEachHobVariable(const VariableHobStore &store, Visit &&visit);

// The first variable of that name and GUID, whatever its state.
bool FindHobVariable(const VariableHobStore &store, const CHAR16 *name, const EFI_GUID &guid, HobVariable &out);

// GetVariable on the store: EFI_INVALID_PARAMETER for an unhealthy store, EFI_NOT_FOUND, or the
// attributes and data (EFI_BUFFER_TOO_SMALL with the size needed).
EFI_STATUS GetHobVariable(std::span<const UINT8> hobData, const CHAR16 *name, const EFI_GUID &guid, UINT32 *attributes, UINTN *dataSize,
                          void *data);

// A PEI variable HOB: {u16 L, GUID, UCS-2 name with terminator, data}, L the bytes of name and data.
struct PeiVariableRecord {
  std::span<const UINT8> record;  // 18 + L bytes, as they are copied into QelPeiVarStr
  EFI_GUID guid{};
  std::span<const UINT8> name;    // terminator included
  std::span<const UINT8> data;
};
inline constexpr UINT32 kPeiVariableRecordHeader = 18;

// EFI_INVALID_PARAMETER unless the record lies inside the HOB, its name ends with a zero unit
// inside the L bytes, and the data size (L less the name) does not underflow.
EFI_STATUS ParsePeiVariableHob(std::span<const UINT8> hobData, PeiVariableRecord &out);

// Both names as UCS-2 bytes with terminator: the same name.
bool SameUcs2Name(std::span<const UINT8> a, std::span<const UINT8> b);

// ---- Template body ----------------------------------------------------------------------------

bool ReadHobVariable(const VariableHobStore &store, UINT64 offset, HobVariable &out, UINT64 &next);

template <class Visit>
void ForEachHobVariable(const VariableHobStore &store, Visit &&visit) {
  UINT64 offset = kVariableStoreHeaderSize;
  HobVariable variable;
  UINT64 next = 0;
  while (ReadHobVariable(store, offset, variable, next)) {
    if (!visit(variable)) return;
    offset = next;
  }
}

}  // namespace variables
